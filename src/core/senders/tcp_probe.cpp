/*
 * Checks whether a host accepts TCP connections by letting libcurl connect and stop there.
 * Failures read "dial tcp <address>: <cause>", and the handle's clean-up closes the connection on
 * return.
 */
#include "core/senders/tcp_probe.hpp"

#include "core/senders/curl_util.hpp"

namespace quillora::core {
namespace {
constexpr long kProbeTimeoutMs = 2000;
}

std::string JoinHostPort(std::string_view host, std::int64_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

Status TestTCPConnection(std::string_view host, std::int64_t port) {
  const std::string address = JoinHostPort(host, port);
  const std::string bracketed =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  // The scheme only gives libcurl a URL to take the host and port from; no HTTP request follows.
  auto url = BuildUrl("http", bracketed, port, "");
  if (!url) {
    return Fail("dial tcp " + address + ": " + url.error().Message());
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};  // outlives the handle
  CurlEasy curl;
  if (!curl) {
    return Fail("dial tcp " + address + ": unable to create a libcurl handle");
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  // Only the TCP connection: nothing is sent over it.
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // Overrides proxy settings from the environment; otherwise the probe could reach the proxy
  // instead of the host.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kProbeTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  // Blocks the calling thread, for up to kProbeTimeoutMs when the host does not answer.
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    return Fail("dial tcp " + address + ": " +
                (errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(code)));
  }
  return {};
}

}  // namespace quillora::core
