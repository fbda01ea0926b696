/*
 * Assembles a URL part by part through libcurl's URL API, which checks each part as it is set. The
 * first part refused ends the work with an error, and an empty path is left out.
 */
#include "core/senders/curl_util.hpp"

#include <memory>

namespace quillora::core {

Result<std::string> BuildUrl(std::string_view scheme, std::string_view host, std::int64_t port,
                             std::string_view path) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) {
    return Fail("unable to create a URL handle");
  }
  const std::string hostText(host);
  // The flag lets through a scheme that this libcurl was built without; by default the parser
  // would refuse it.
  if (hostText.empty() ||
      curl_url_set(url.get(), CURLUPART_SCHEME, std::string(scheme).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, hostText.c_str(), 0) != CURLUE_OK) {
    return Fail("invalid host \"" + hostText + "\"");
  }
  if (port < 1 || port > 65535 ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) != CURLUE_OK) {
    return Fail("invalid port " + std::to_string(port));
  }
  if (!path.empty() &&
      curl_url_set(url.get(), CURLUPART_PATH, std::string(path).c_str(), 0) != CURLUE_OK) {
    return Fail("invalid path \"" + std::string(path) + "\"");
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return Fail("invalid host \"" + hostText + "\"");
  }
  // libcurl allocated the text, so it is copied and then released with curl_free, not delete or
  // free.
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace quillora::core
