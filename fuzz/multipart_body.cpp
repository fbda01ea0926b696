// multipart/form-data bodies. The first input byte picks the mode:
//   even: the rest is a Content-Type line and a body, both as received; what parses must be made
//         of pieces of the body, and the request builder must agree with the parser;
//   odd:  the rest describes text fields, which are written as a well-formed body with a
//         boundary that none of them holds; the parser must give back exactly those fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"

namespace {

using namespace quillora;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Values groups by name, keeping the order within a name.
Fields Flatten(const http::Values& values) {
  Fields out;
  for (const auto& [name, list] : values) {
    for (const auto& v : list) {
      out.emplace_back(name, v);
    }
  }
  return out;
}

void ParseReceived(std::string_view input) {
  const std::size_t eol = input.find('\n');
  const std::string_view contentType = input.substr(0, eol);
  const std::string_view body =
      eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  const Result<http::Values> parsed = http::ParseMultipartForm(contentType, body);
  if (parsed) {
    // A value is the body between two delimiters, copied unchanged.
    for (const auto& [name, list] : *parsed) {
      for (const auto& value : list) {
        FUZZ_CHECK(body.find(value) != std::string_view::npos);
      }
    }
  }
  if (http::IsMultipartFormContentType(contentType)) {
    http::Headers headers;
    headers.Set("Content-Type", std::string(contentType));
    const Result<http::Request> request =
        http::MakeRequest("POST", "/account/profile", headers, std::string(body));
    FUZZ_CHECK(request.has_value() == parsed.has_value());
    if (request) {
      FUZZ_CHECK(Flatten(request->form) == Flatten(*parsed));
    }
  }
}

std::string QuoteParameter(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out + '"';
}

void RoundTrip(FuzzedDataProvider& provider) {
  const std::string boundary = "----fuzz" + provider.ConsumeRandomLengthString(40);
  Fields fields;
  Fields files;
  std::string body = provider.ConsumeBool() ? "preamble\r\n" : "";
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = provider.ConsumeRandomLengthString(32);
    std::string value = provider.ConsumeRandomLengthString(256);
    const bool isFile = provider.ConsumeBool();
    // A header line ends at CRLF: a name cannot hold one, and a field name is never empty.
    if (name.empty() || name.find_first_of("\r\n") != std::string::npos) {
      return;
    }
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=" + QuoteParameter(name);
    if (isFile) {
      body += "; filename=\"upload.bin\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + value + "\r\n";
    (isFile ? files : fields).emplace_back(std::move(name), std::move(value));
  }
  body += "--" + boundary + "--\r\n";
  for (const Fields* list : {&fields, &files}) {
    for (const auto& [name, value] : *list) {
      if (("\r\n" + value + "\r\n").find("\r\n--" + boundary) != std::string::npos) {
        return;  // the sender would have chosen another boundary
      }
    }
  }
  // RFC 2046 boundary characters only, so that the Content-Type needs no quoting.
  for (char c : boundary) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return;
    }
  }
  if (boundary.size() > 70) {
    return;
  }
  const std::string contentType = "multipart/form-data; boundary=" + boundary;
  const Result<http::Values> parsed = http::ParseMultipartForm(contentType, body);
  FUZZ_CHECK(parsed.has_value());

  http::Values expected;
  for (const auto& [name, value] : fields) {
    expected.Add(name, value);
  }
  FUZZ_CHECK(Flatten(*parsed) == Flatten(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::RunOneOf(data, size, {ParseReceived, fuzz::WithProvider<RoundTrip>});
}
