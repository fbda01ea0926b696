/*
 * Reads typed values out of a token's decoded payload. Each getter looks its claim up through Find
 * and checks the JSON type before converting, so a claim of the wrong type gives the same answer
 * as a missing one instead of an nlohmann type exception.
 */
#include "core/token/jwt_token.hpp"

#include <cmath>

#include "security/crypto.hpp"

namespace quillora::core {

namespace {

// Whole seconds a time point can hold without overflowing its nanosecond count.
constexpr double kMaxTimeSeconds = 9.2e9;

}  // namespace

// The pointer refers into Claims, so it must not be used after Claims is changed or destroyed. A
// claim that is present as JSON null still gives a non-null pointer; the callers' type checks turn
// it down.
const nlohmann::json* JwtToken::Find(std::string_view name) const {
  if (!Claims || !Claims->is_object()) {
    return nullptr;
  }
  const auto it = Claims->find(name);
  return it == Claims->end() ? nullptr : &*it;
}

std::string JwtToken::GetStringClaim(std::string_view name) const {
  const nlohmann::json* claim = Find(name);
  if (claim == nullptr || !claim->is_string()) {
    return {};
  }
  return claim->get<std::string>();
}

std::optional<TimePoint> JwtToken::GetTimeClaim(std::string_view name) const {
  const nlohmann::json* claim = Find(name);
  if (claim == nullptr || !claim->is_number()) {
    return std::nullopt;
  }
  const double seconds = std::trunc(claim->get<double>());
  // Has to run before the cast and the conversion to nanoseconds, which could overflow. The
  // negated form also refuses NaN, for which every less-than is false.
  if (!(std::fabs(seconds) < kMaxTimeSeconds)) {
    return std::nullopt;
  }
  return TimePoint(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

std::optional<bool> JwtToken::GetBoolClaim(std::string_view name) const {
  const nlohmann::json* claim = Find(name);
  if (claim == nullptr || !claim->is_boolean()) {
    return std::nullopt;
  }
  return claim->get<bool>();
}

std::vector<std::string> JwtToken::GetAudience() const {
  const nlohmann::json* aud = Find("aud");
  if (aud == nullptr) {
    return {};
  }
  if (aud->is_string()) {
    return {aud->get<std::string>()};
  }
  if (!aud->is_array()) {
    return {};
  }
  std::vector<std::string> list;
  list.reserve(aud->size());
  for (const nlohmann::json& item : *aud) {
    // One element that is not a text voids the whole list: ["a", 5] gives an empty list, not "a"
    // alone.
    if (!item.is_string()) {
      return {};
    }
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::map<std::string, std::string> JwtToken::GetAddressClaim() const {
  const nlohmann::json* address = Find("address");
  if (address == nullptr || !address->is_object()) {
    return {};
  }
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : address->items()) {
    if (!value.is_string()) {
      return {};
    }
    map.emplace(key, value.get<std::string>());
  }
  return map;
}

bool JwtToken::HasScope(std::string_view scope) const {
  const nlohmann::json* claim = Find("scope");
  if (claim == nullptr || !claim->is_string()) {
    return false;
  }
  std::string_view rest = claim->get_ref<const std::string&>();
  while (true) {
    const std::size_t blank = rest.find(' ');
    // With no blank left, substr(0, npos) takes all of the rest, so the last element is compared
    // before the loop gives up. In "openid email", a search for "mail" compares both whole
    // elements and fails.
    if (rest.substr(0, blank) == scope) {
      return true;
    }
    if (blank == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(blank + 1);
  }
}

std::optional<data::AcrLevel> JwtToken::GetAcrLevel() const {
  const nlohmann::json* claim = Find("acr");
  if (claim == nullptr || !claim->is_string()) {
    return std::nullopt;
  }
  Result<data::AcrLevel> level = data::AcrLevelFromString(claim->get_ref<const std::string&>());
  if (!level) {
    return std::nullopt;
  }
  return *level;
}

bool JwtToken::IsNonceValid(std::string_view nonce) const {
  if (nonce.empty()) {
    return false;
  }
  const nlohmann::json* claim = Find("nonce");
  if (claim == nullptr || !claim->is_string()) {
    return false;
  }
  // A failed hash counts as a mismatch. The constant-time comparison keeps its duration from
  // telling how much of the digest agreed.
  Result<std::string> hash = security::HashString(nonce);
  return hash && security::ConstantTimeEquals(*hash, claim->get_ref<const std::string&>());
}

}  // namespace quillora::core
