/*
 * Turns the outcome of an authorization request into what is sent back to the client. The error
 * and code builders assemble a parameter list, derive the mode from the request's text and hand
 * both to BuildClientResponse, which fills either a redirect location or a form's action and
 * fields. In query mode the redirect URI's own query is decoded, joined with the new parameters
 * and encoded again as one list. The functions share no state and report no errors.
 */
#include "core/auth/client_response.hpp"

#include <algorithm>

#include "common/percent_encoding.hpp"
#include "core/auth/scopes.hpp"

namespace quillora::core {

ResponseMode ResponseModeFromString(std::string_view responseMode) {
  if (responseMode == "fragment") {
    return ResponseMode::Fragment;
  }
  if (responseMode == "form_post") {
    return ResponseMode::FormPost;
  }
  return ResponseMode::Query;
}

bool IsSupportedResponseMode(std::string_view responseMode) {
  return responseMode.empty() || responseMode == "query" || responseMode == "fragment" ||
         responseMode == "form_post";
}

bool IsSafeFormPostAction(std::string_view uri) {
  // A text without a colon, such as "/cb", has no scheme; "/cb?t=a:b" has a colon but fails below
  // on its first character.
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Anything else (blanks, tabs and line feeds included, which browsers strip) means that
    // this is not a plain scheme.
    if (!letter && (i == 0 || !other)) {
      return false;
    }
    // Setting bit 0x20 lowers an ASCII letter, so "JavaScript:" is compared as "javascript" and
    // cannot slip past the list by its case.
    scheme += static_cast<char>(letter ? (c | 0x20) : c);
  }
  return scheme != "javascript" && scheme != "data" && scheme != "vbscript" && scheme != "blob";
}

std::string FormEncode(const ResponseParams& params) {
  // Sorts a copy, leaving the caller's order alone: b=2, a=1, b=1 becomes "a=1&b=2&b=1".
  ResponseParams sorted = params;
  // Stable, so that the values of one name keep their order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    // Each pair adds at least "=", so an empty text can only mean the first pair, even when names
    // are empty.
    if (!out.empty()) {
      out += '&';
    }
    AppendQueryEscaped(out, name);
    out += '=';
    AppendQueryEscaped(out, value);
  }
  return out;
}

ResponseParams ParseQuery(std::string_view query) {
  ResponseParams params;
  for (std::string_view piece : SplitOn(query, '&')) {
    if (piece.empty()) {
      continue;
    }
    // Only the first "=" separates: "a=b=c" gives the value "b=c". Decoding comes after splitting,
    // so an encoded "&" or "=" stays inside its value.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(PercentDecodeLenient(piece, true), "");
    } else {
      params.emplace_back(PercentDecodeLenient(piece.substr(0, eq), true),
                          PercentDecodeLenient(piece.substr(eq + 1), true));
    }
  }
  return params;
}

ClientResponse BuildClientResponse(std::string_view redirectURI, ResponseMode mode,
                                   const ResponseParams& params) {
  ClientResponse response;
  response.Mode = mode;
  if (mode == ResponseMode::FormPost) {
    response.FormAction = std::string(redirectURI);
    response.FormFields = params;
    return response;
  }
  const auto hash = redirectURI.find('#');
  // Without a "#" the position is npos, and substr then takes the whole URI.
  const std::string_view withoutFragment = redirectURI.substr(0, hash);
  if (mode == ResponseMode::Fragment) {
    response.Location = std::string(withoutFragment) + "#" + FormEncode(params);
    return response;
  }
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : redirectURI.substr(hash);
  const auto question = withoutFragment.find('?');
  const std::string_view base = withoutFragment.substr(0, question);
  ResponseParams query;
  if (question != std::string_view::npos) {
    query = ParseQuery(withoutFragment.substr(question + 1));
  }
  query.insert(query.end(), params.begin(), params.end());
  // For example "/cb?x=1#f" with code=c becomes "/cb?code=c&x=1#f".
  response.Location = std::string(base) + "?" + FormEncode(query) + std::string(fragment);
  return response;
}

ClientResponse ErrorResponseForClient(std::string_view redirectURI, std::string_view responseMode,
                                      std::string_view code, std::string_view description,
                                      std::string_view state, std::string_view issuer) {
  const ResponseMode mode = ResponseModeFromString(responseMode);
  ResponseParams params = {{"error", std::string(code)},
                           {"error_description", std::string(description)}};
  const bool withState = !IsBlank(state);
  // A form post lists a state field even when the state is blank, with an empty value; the
  // redirect modes leave it out.
  if (withState || mode == ResponseMode::FormPost) {
    params.emplace_back("state", withState ? std::string(state) : std::string());
  }
  params.emplace_back("iss", std::string(issuer));
  return BuildClientResponse(redirectURI, mode, params);
}

ClientResponse CodeResponseForClient(std::string_view redirectURI, std::string_view responseMode,
                                     std::string_view code, std::string_view state,
                                     std::string_view issuer) {
  // RFC 6749 section 4.1.2: state goes back only when the request carried one.
  ResponseParams params = {{"code", std::string(code)}};
  if (!IsBlank(state)) {
    params.emplace_back("state", std::string(state));
  }
  params.emplace_back("iss", std::string(issuer));
  return BuildClientResponse(redirectURI, ResponseModeFromString(responseMode), params);
}

}  // namespace quillora::core
