// Cookies: the Set-Cookie form (RFC 6265) and the pairs of a Cookie request header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace quillora::http {

enum class SameSite { Unset, Lax, Strict, None };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<TimePoint> expires;
  // 0 writes no Max-Age attribute; a negative value writes "Max-Age=0" (delete now).
  int maxAge = 0;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Unset;
};

// The value of a Set-Cookie header. Characters a cookie value may not hold are dropped.
std::string SerializeCookie(const Cookie& cookie);

// The name/value pairs of a Cookie request header, in order; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);

}  // namespace quillora::http
