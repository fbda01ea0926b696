// A parsed token with its verification flags and typed claim getters, and a parsed token
// response.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "core/token/token_response.hpp"
#include "data/enums.hpp"

namespace quillora::core {

// The getters read only Claims: an expired token (whose Claims are absent) answers like a token
// without claims, and none of them looks at the two flags.
struct JwtToken {
  std::string TokenBase64;  // the token text as received
  bool SignatureIsValid = false;
  bool IsExpired = false;
  // The decoded payload, a JSON object; absent for an empty token text or an expired token.
  std::optional<nlohmann::json> Claims;

  // The claim's text; empty when it is absent or not a text.
  std::string GetStringClaim(std::string_view name) const;
  // A numeric claim as the instant that many seconds (fraction dropped) after the Unix epoch;
  // no value when it is absent, not a number, or beyond the range of a time point.
  std::optional<TimePoint> GetTimeClaim(std::string_view name) const;
  // No value when the claim is absent or not a boolean.
  std::optional<bool> GetBoolClaim(std::string_view name) const;
  // "aud" as a list: an array of texts in order, or one text; empty for anything else.
  std::vector<std::string> GetAudience() const;
  // "address" when it is an object whose members are all texts; empty otherwise.
  std::map<std::string, std::string> GetAddressClaim() const;
  // True when "scope" is a text whose blank-separated elements include scope exactly.
  bool HasScope(std::string_view scope) const;
  // "acr" when it is one of the three level texts.
  std::optional<data::AcrLevel> GetAcrLevel() const;
  // The console sends the SHA-256 hex digest of its nonce, so the claim is compared with the
  // digest of nonce; the empty nonce never matches.
  bool IsNonceValid(std::string_view nonce) const;

 private:
  const nlohmann::json* Find(std::string_view name) const;
};

// A token response with its three tokens parsed; a token the response lacks stays absent.
struct JwtInfo {
  core::TokenResponse TokenResponse;
  std::optional<JwtToken> AccessToken;
  std::optional<JwtToken> IdToken;
  std::optional<JwtToken> RefreshToken;
};

}  // namespace quillora::core
