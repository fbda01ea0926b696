/*
 * Converts a TokenResponse to and from JSON. Writing goes through ToJson, which drops empty texts
 * and zero numbers. Reading first requires an object, then fills the fields through ReadText and
 * ReadInteger and stops at the first error. An absent member leaves its field at the default, so
 * what writing leaves out is restored on reading.
 */
#include "core/token/token_response.hpp"

#include <limits>

namespace quillora::core {

namespace {

template <class Json>
Json ToJson(const TokenResponse& r) {
  Json j = Json::object();
  const auto text = [&j](const char* name, const std::string& value) {
    if (!value.empty()) {
      j[name] = value;
    }
  };
  const auto number = [&j](const char* name, std::int64_t value) {
    if (value != 0) {
      j[name] = value;
    }
  };
  text("access_token", r.AccessToken);
  text("id_token", r.IdToken);
  text("token_type", r.TokenType);
  number("expires_in", r.ExpiresIn);
  text("refresh_token", r.RefreshToken);
  number("refresh_expires_in", r.RefreshExpiresIn);
  text("scope", r.Scope);
  return j;
}

// Leaves out untouched when the member is absent. A member that is present but null is not a
// string, so it fails.
Status ReadText(const nlohmann::json& j, const char* name, std::string& out) {
  const auto it = j.find(name);
  if (it == j.end()) {
    return {};
  }
  if (!it->is_string()) {
    return Fail(std::string("unable to read token response: ") + name + " is not a text");
  }
  out = it->get<std::string>();
  return {};
}

Status ReadInteger(const nlohmann::json& j, const char* name, std::int64_t& out) {
  const auto it = j.find(name);
  if (it == j.end()) {
    return {};
  }
  // nlohmann holds a parsed non-negative integer as unsigned 64-bit, so 9223372036854775808 would
  // turn negative in the conversion below; the upper bound stops it. A fraction such as 3600.5
  // already fails is_number_integer.
  const bool fits = it->is_number_integer() &&
                    (!it->is_number_unsigned() ||
                     it->get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) {
    return Fail(std::string("unable to read token response: ") + name + " is not a 64-bit integer");
  }
  out = it->get<std::int64_t>();
  return {};
}

}  // namespace

nlohmann::ordered_json TokenResponseToJson(const TokenResponse& response) {
  return ToJson<nlohmann::ordered_json>(response);
}

Result<TokenResponse> TokenResponseFromJson(const nlohmann::json& json) {
  if (!json.is_object()) {
    return Fail("unable to read token response: not a JSON object");
  }
  TokenResponse r;
  Status s;
  // The assignments keep the failing status in s, and the short circuit skips the later reads.
  if (!(s = ReadText(json, "access_token", r.AccessToken)) ||
      !(s = ReadText(json, "id_token", r.IdToken)) ||
      !(s = ReadText(json, "token_type", r.TokenType)) ||
      !(s = ReadInteger(json, "expires_in", r.ExpiresIn)) ||
      !(s = ReadText(json, "refresh_token", r.RefreshToken)) ||
      !(s = ReadInteger(json, "refresh_expires_in", r.RefreshExpiresIn)) ||
      !(s = ReadText(json, "scope", r.Scope))) {
    return Fail(s.error());
  }
  return r;
}

}  // namespace quillora::core
