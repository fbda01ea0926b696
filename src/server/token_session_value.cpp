/*
 * Stores a token response in the session as a tagged record of JSON fields and reads it back; both
 * directions must agree on the tag.
 */
#include "server/token_session_value.hpp"

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace quillora::server {

session::Value ToSessionValue(const core::TokenResponse& response) {
  return session::Record{std::string(kTokenResponseRecordType),
                         nlohmann::json(core::TokenResponseToJson(response))};
}

std::optional<core::TokenResponse> TokenResponseFromSessionValue(const session::Value& value) {
  const auto* record = std::get_if<session::Record>(&value);
  if (record == nullptr || record->type != kTokenResponseRecordType) {
    return std::nullopt;
  }
  Result<core::TokenResponse> r = core::TokenResponseFromJson(record->fields);
  // Unparsable fields give the same nullopt as a wrong type, so callers cannot tell them apart.
  if (!r) {
    return std::nullopt;
  }
  return *r;
}

}  // namespace quillora::server
