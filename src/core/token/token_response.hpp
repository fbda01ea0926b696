// The token endpoint's JSON answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/errors.hpp"

namespace quillora::core {

struct TokenResponse {
  std::string AccessToken;
  std::string IdToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;  // seconds
  std::string RefreshToken;
  std::int64_t RefreshExpiresIn = 0;  // seconds
  std::string Scope;

  bool operator==(const TokenResponse&) const = default;
};

// Members in field order (access_token, id_token, token_type, expires_in, refresh_token,
// refresh_expires_in, scope); empty texts and zero numbers are left out.
nlohmann::ordered_json TokenResponseToJson(const TokenResponse& response);
// Absent members stay empty; a member of the wrong JSON type is an error.
Result<TokenResponse> TokenResponseFromJson(const nlohmann::json& json);

}  // namespace quillora::core
