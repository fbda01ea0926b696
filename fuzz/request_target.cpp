// The request line's target, percent-decoding and the header helpers. The first input byte
// (modulo 4) picks the mode:
//   0: the rest is a request-target; a request that is built has a path that is the decoded
//      path of the target and a query that is the parsed query of the target;
//   1: the rest is an HTTP date (If-Modified-Since); a date that is read writes as a date that
//      reads as the same instant;
//   2: the rest is a header name; its canonical form is stable, equal to it but for letter
//      case, and finds the field under any spelling;
//   3: the rest is text to escape; both escapes decode back to it.
#include <string>
#include <utility>
#include <vector>

#include "common/percent_encoding.hpp"
#include "fuzz_check.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/url.hpp"

namespace {

using namespace quillora;

std::vector<std::pair<std::string, std::vector<std::string>>> Flatten(const http::Values& values) {
  return {values.begin(), values.end()};
}

void BuildRequest(std::string_view target) {
  const Result<http::Request> request = http::MakeRequest("GET", std::string(target));
  if (!request) {
    return;
  }
  FUZZ_CHECK(request->target == target);
  FUZZ_CHECK(request->path == "*" || request->path.starts_with('/'));
  FUZZ_CHECK(request->routePath == request->path);
  FUZZ_CHECK(target.ends_with(request->rawQuery));
  const Result<http::Values> query = http::ParseQuery(request->rawQuery);
  FUZZ_CHECK(query && Flatten(*query) == Flatten(request->query));
  for (const auto& [key, list] : request->query) {
    FUZZ_CHECK(request->FormValue(key) == list.front());
  }
}

void ReadDate(std::string_view text) {
  const std::optional<TimePoint> date = http::ParseHttpDate(text);
  if (!date) {
    return;
  }
  const std::string written = http::FormatHttpDate(*date);
  FUZZ_CHECK(written.size() == 29);
  const std::optional<TimePoint> again = http::ParseHttpDate(written);
  FUZZ_CHECK(again && *again == *date);
  FUZZ_CHECK(http::FormatHttpDate(*again) == written);
}

void CanonicalName(std::string_view name) {
  const std::string canonical = http::CanonicalHeaderKey(name);
  FUZZ_CHECK(http::EqualsIgnoreCase(canonical, name));
  FUZZ_CHECK(http::CanonicalHeaderKey(canonical) == canonical);
  http::Headers headers;
  headers.Add(name, "value");
  FUZZ_CHECK(headers.Get(canonical) == "value");
  std::string upper(name);
  for (char& c : upper) {
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  FUZZ_CHECK(headers.Has(upper));
  headers.Del(upper);
  FUZZ_CHECK(headers.empty());
}

void Escape(std::string_view text) {
  const Result<std::string> query = PercentDecode(QueryEscape(text), true);
  FUZZ_CHECK(query && *query == text);
  const std::string path = PathEscape(text);
  FUZZ_CHECK(path.find_first_of("/?# ") == std::string::npos);
  const Result<std::string> decodedPath = PercentDecode(path, false);
  FUZZ_CHECK(decodedPath && *decodedPath == text);
  const Result<std::string> decoded = PercentDecode(text, false);
  FUZZ_CHECK(!decoded || decoded->size() <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest = fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      BuildRequest(rest);
      break;
    case 1:
      ReadDate(rest);
      break;
    case 2:
      CanonicalName(rest);
      break;
    default:
      Escape(rest);
      break;
  }
  return 0;
}
