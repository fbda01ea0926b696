// application/x-www-form-urlencoded bodies (and query strings, which share the parser): what
// parses re-encodes to text that parses to the same values, and the request builder agrees with
// the parser on every body.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "http/request.hpp"
#include "http/url.hpp"

namespace {

using namespace quillora;

std::vector<std::pair<std::string, std::vector<std::string>>> Flatten(const http::Values& values) {
  return {values.begin(), values.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);

  const Result<http::Values> parsed = http::ParseQuery(body);

  http::Headers headers;
  headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  const Result<http::Request> request =
      http::MakeRequest("POST", "/oauth2/token", headers, std::string(body));
  FUZZ_CHECK(parsed.has_value() == request.has_value());
  if (!parsed) {
    return 0;
  }
  FUZZ_CHECK(Flatten(request->form) == Flatten(*parsed));
  for (const auto& [key, list] : *parsed) {
    FUZZ_CHECK(!list.empty());
    FUZZ_CHECK(parsed->Get(key) == list.front());
    FUZZ_CHECK(request->FormValue(key) == list.front());
  }

  const std::string encoded = parsed->Encode();
  const Result<http::Values> again = http::ParseQuery(encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(Flatten(*again) == Flatten(*parsed));
  FUZZ_CHECK(again->Encode() == encoded);
  return 0;
}
