// Liveness probe and the request echo used to check proxy set-ups.
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/headers.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kMaskedValue = "***";

}  // namespace

Status Server::handleHealthCheckGet(http::Request&, http::Response& res) {
  res.Header().Set("Cache-Control", "no-store");
  res.Header().Set("Pragma", "no-cache");
  res.Send(200, "text/plain; charset=utf-8", "healthy");
  return {};
}

Status Server::handleRequestTestGet(http::Request& req, http::Response& res) {
  // "host:port", "[v6]:port", or a bare address put in by the real-client-address step.
  std::string ip = req.remoteAddr;
  if (const auto colon = ip.rfind(':'); colon != std::string::npos) {
    if (ip.front() == '[' && colon > 0 && ip[colon - 1] == ']') {
      ip = ip.substr(1, colon - 2);
    } else if (ip.find(':') == colon) {
      ip = ip.substr(0, colon);
    }
  }
  nlohmann::json body = nlohmann::json::object();
  body["RemoteAddr"] = req.remoteAddr;
  body["RequestURI"] = req.target;
  body["ipWithoutPort"] = ip;
  for (const auto& [name, value] : req.headers) {
    // The echo is for checking proxy headers; credentials stay out of it, so that a script
    // that can read this page cannot read the session cookie or a bearer token through it.
    const bool secret =
        http::EqualsIgnoreCase(name, "Cookie") || http::EqualsIgnoreCase(name, "Authorization");
    body[name] = secret ? std::string(kMaskedValue) : value;  // later fields of a name win
  }
  res.Header().Set("Cache-Control", "no-store");
  res.Header().Set("Pragma", "no-cache");
  SendJson(res, body);
  return {};
}

}  // namespace quillora::server
