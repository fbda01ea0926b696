// Owning wrappers of libcurl handles and the URL builder shared by the outbound senders.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::core {

class CurlEasy {
 public:
  CurlEasy() : h_(curl_easy_init()) {}
  ~CurlEasy() {
    if (h_ != nullptr) {
      curl_easy_cleanup(h_);
    }
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CURL* get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  CURL* h_;
};

class CurlList {
 public:
  CurlList() = default;
  ~CurlList() { curl_slist_free_all(list_); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  void Append(const std::string& item) { list_ = curl_slist_append(list_, item.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// "<scheme>://<host>:<port><path>" through libcurl's URL parser, which refuses a host that is
// not a host name or an address (IPv6 in brackets), so that no other part of a URL can come in
// with it.
Result<std::string> BuildUrl(std::string_view scheme, std::string_view host, std::int64_t port,
                             std::string_view path);

}  // namespace quillora::core
