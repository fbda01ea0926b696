// The request metrics step.
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "common/metrics.hpp"
#include "server/middleware.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kMethods[] = {"GET", "POST",   "HEAD",  "OPTIONS",
                                         "PUT", "DELETE", "PATCH", "other"};

// Methods outside the list are counted as "other", so that a client cannot add labels.
std::uint8_t MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i + 1 < std::size(kMethods); ++i) {
    if (method == kMethods[i]) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return static_cast<std::uint8_t>(std::size(kMethods) - 1);
}

struct SeriesKey {
  const std::string* route;
  std::uint8_t method;
  std::uint8_t statusClass;
  bool operator==(const SeriesKey&) const = default;
};

struct SeriesKeyHash {
  std::size_t operator()(const SeriesKey& k) const {
    return std::hash<const void*>()(k.route) ^ (std::size_t{k.method} << 3) ^
           (std::size_t{k.statusClass} << 7);
  }
};

struct Series {
  metrics::Counter* requests;
  metrics::Histogram* duration;
};

// Each thread keeps the series it has used, so that counting takes no lock after the first
// answer of each kind.
Series& SeriesFor(const SeriesKey& key, int status) {
  thread_local std::unordered_map<SeriesKey, Series, SeriesKeyHash> cache;
  auto it = cache.find(key);
  if (it == cache.end()) {
    const std::string_view route = key.route ? std::string_view(*key.route) : "unmatched";
    const std::string_view method = kMethods[key.method];
    const std::string_view statusClass = metrics::StatusClass(status);
    const auto& std = metrics::Std();
    it = cache
             .emplace(key, Series{&std.httpRequests.With({route, method, statusClass}),
                                  &std.httpDuration.With({route, method, statusClass})})
             .first;
  }
  return it->second;
}

}  // namespace

http::Middleware MetricsMiddleware(const http::Router& router) {
  return [&router](http::Request& req, http::Response& res, const http::Handler& next) {
    const auto start = std::chrono::steady_clock::now();
    next(req, res);
    const auto took = std::chrono::steady_clock::now() - start;
    // Answered before routing (a preflight, a CSRF refusal): the route the path would reach.
    const std::string* route =
        req.routePattern ? req.routePattern : router.PatternOf(req.routePath);
    const int status = res.Status();
    Series& series = SeriesFor(
        SeriesKey{route, MethodIndex(req.method), static_cast<std::uint8_t>(status / 100)}, status);
    series.requests->Inc();
    series.duration->Observe(took);
  };
}

}  // namespace quillora::server
