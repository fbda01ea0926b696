// Cookie request headers and the Set-Cookie values the server writes. The first input byte picks
// the mode:
//   even: the rest is a Cookie header as received; every pair read holds only characters a cookie
//         may hold, writing the pairs again reads back the same pairs, and the request's cookie
//         lookup finds the first value of a name;
//   odd:  the rest describes a cookie to write; the Set-Cookie value must hold no control
//         character (no header splitting), carry exactly the attributes asked for, and its
//         name=value part must read back as the cookie (for names and values a browser sends
//         back unchanged).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "http/cookie.hpp"
#include "http/request.hpp"

namespace {

using namespace quillora;
using Pairs = std::vector<std::pair<std::string, std::string>>;

bool IsCookieOctet(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

void ParseReceived(std::string_view header) {
  const Pairs pairs = http::ParseCookieHeader(header);
  std::string written;
  for (const auto& [name, value] : pairs) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(std::all_of(name.begin(), name.end(), IsTokenChar));
    FUZZ_CHECK(std::all_of(value.begin(), value.end(), IsCookieOctet));
    written += (written.empty() ? "" : "; ") + name + "=" + value;
  }
  FUZZ_CHECK(http::ParseCookieHeader(written) == pairs);

  http::Headers headers;
  headers.Add("Cookie", std::string(header));
  const Result<http::Request> request = http::MakeRequest("GET", "/", headers);
  FUZZ_CHECK(request.has_value());
  for (const auto& [name, value] : pairs) {
    const auto first = std::find_if(pairs.begin(), pairs.end(),
                                    [&name = name](const auto& p) { return p.first == name; });
    const std::optional<std::string> found = request->CookieValue(name);
    FUZZ_CHECK(found && *found == first->second);
  }
}

void WriteCookie(FuzzedDataProvider& provider) {
  http::Cookie cookie;
  cookie.name = provider.ConsumeRandomLengthString(64);
  cookie.value = provider.ConsumeRandomLengthString(256);
  cookie.path = provider.ConsumeRandomLengthString(64);
  cookie.domain = provider.ConsumeRandomLengthString(64);
  if (provider.ConsumeBool()) {
    cookie.expires = TimePoint(std::chrono::seconds(
        provider.ConsumeIntegralInRange<std::int64_t>(-9000000000, 9000000000)));
  }
  cookie.maxAge = provider.ConsumeIntegral<int>();
  cookie.httpOnly = provider.ConsumeBool();
  cookie.secure = provider.ConsumeBool();
  cookie.sameSite = provider.PickValueInArray(
      {http::SameSite::Unset, http::SameSite::Lax, http::SameSite::Strict, http::SameSite::None});

  const std::string written = http::SerializeCookie(cookie);
  for (unsigned char c : written) {
    FUZZ_CHECK(c >= 0x20 && c < 0x7f);
  }
  const std::size_t attributes = (!cookie.path.empty() ? 1 : 0) + (!cookie.domain.empty() ? 1 : 0) +
                                 (cookie.expires ? 1 : 0) + (cookie.maxAge != 0 ? 1 : 0) +
                                 (cookie.httpOnly ? 1 : 0) + (cookie.secure ? 1 : 0) +
                                 (cookie.sameSite != http::SameSite::Unset ? 1 : 0);
  FUZZ_CHECK(static_cast<std::size_t>(std::count(written.begin(), written.end(), ';')) ==
             attributes);

  const std::string_view pair = std::string_view(written).substr(0, written.find(';'));
  const bool plainName =
      !cookie.name.empty() && std::all_of(cookie.name.begin(), cookie.name.end(), IsTokenChar);
  const bool plainValue = std::all_of(cookie.value.begin(), cookie.value.end(), IsCookieOctet);
  if (plainName && plainValue) {
    FUZZ_CHECK(http::ParseCookieHeader(pair) == (Pairs{{cookie.name, cookie.value}}));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::RunOneOf(data, size, {ParseReceived, fuzz::WithProvider<WriteCookie>});
}
