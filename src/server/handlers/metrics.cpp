// Readiness and the metrics page: what operators' probes and scrapers read.
#include "common/metrics.hpp"
#include "core/ops/readiness.hpp"
#include "server/server.hpp"

namespace quillora::server {

Status Server::handleHealthReadyGet(http::Request&, http::Response& res) {
  res.Header().Set("Cache-Control", "no-store");
  res.Header().Set("Pragma", "no-cache");
  // A server without a readiness check counts as ready. Otherwise each request asks it anew, and
  // the 503 lets a probe decide by the status alone.
  if (readiness_ && !readiness_->Ready()) {
    res.Send(503, "text/plain; charset=utf-8", "not ready");
  } else {
    res.Send(200, "text/plain; charset=utf-8", "ready");
  }
  return {};
}

Status Server::handleMetricsGet(http::Request&, http::Response& res) {
  // The text is written out anew for each request, so a cached copy would give a scraper old
  // numbers.
  res.Header().Set("Cache-Control", "no-store");
  res.Send(200, std::string(metrics::kContentType), metrics::Default().WriteText());
  return {};
}

}  // namespace quillora::server
