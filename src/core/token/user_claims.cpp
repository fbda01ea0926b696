/*
 * Fills a JSON claims object with what a user's record says about them, as far as the granted
 * scope allows. Both public functions write into the caller's object in place, test the scope for
 * one name at a time, and overwrite claims of the same name. One covers profile, email, address
 * and phone; the other covers groups and attributes, filtered by flags for the kind of token.
 */
#include "core/token/user_claims.hpp"

#include <chrono>
#include <map>
#include <string>

#include "common/text.hpp"
#include "core/token/scope_text.hpp"

namespace quillora::core {

namespace {

// A blank value adds no claim, so consumers see a missing member rather than an empty string.
void AddText(nlohmann::json& claims, const char* name, const std::string& value) {
  if (!IsBlank(value)) {
    claims[name] = value;
  }
}

}  // namespace

void AddStandardUserClaims(nlohmann::json& claims, const data::User& user, std::string_view scope,
                           std::string_view baseUrl) {
  if (scope_text::Contains(scope, "profile")) {
    AddText(claims, "name", user.GetFullName());
    AddText(claims, "given_name", user.GivenName);
    AddText(claims, "middle_name", user.MiddleName);
    AddText(claims, "family_name", user.FamilyName);
    AddText(claims, "nickname", user.Nickname);
    AddText(claims, "preferred_username", user.Username);
    claims["profile"] = std::string(baseUrl) + "/account/profile";
    AddText(claims, "website", user.Website);
    AddText(claims, "gender", user.Gender);
    if (user.BirthDate) {
      claims["birthdate"] = user.GetDateOfBirthFormatted();
    }
    AddText(claims, "zoneinfo", user.ZoneInfo);
    AddText(claims, "locale", user.Locale);
    // Rounded down to whole seconds: 12.9 s after the epoch gives the integer 12.
    claims["updated_at"] =
        std::chrono::floor<std::chrono::seconds>(user.UpdatedAt).time_since_epoch().count();
  }
  if (scope_text::Contains(scope, "email")) {
    AddText(claims, "email", user.Email);
    // Written even when the address is blank and no email claim was added.
    claims["email_verified"] = user.EmailVerified;
  }
  if (scope_text::Contains(scope, "address") && user.HasAddress()) {
    claims["address"] = user.GetAddressClaim();
  }
  if (scope_text::Contains(scope, "phone")) {
    AddText(claims, "phone_number", user.PhoneNumber);
    claims["phone_number_verified"] = user.PhoneNumberVerified;
  }
}

void AddGroupAndAttributeClaims(nlohmann::json& claims, const data::User& user,
                                std::string_view scope, ClaimsFor kind) {
  // Generic because groups, user attributes and group attributes each carry the same two flags;
  // any kind but AccessToken reads IncludeInIdToken.
  const auto included = [kind](const auto& record) {
    return kind == ClaimsFor::AccessToken ? record.IncludeInAccessToken : record.IncludeInIdToken;
  };
  if (scope_text::Contains(scope, "groups")) {
    nlohmann::json groups = nlohmann::json::array();
    for (const data::Group& group : user.Groups) {
      if (included(group)) {
        groups.push_back(group.GroupIdentifier);
      }
    }
    if (!groups.empty()) {
      claims["groups"] = std::move(groups);
    }
  }
  if (scope_text::Contains(scope, "attributes")) {
    std::map<std::string, std::string> attributes;
    for (const data::UserAttribute& attribute : user.Attributes) {
      if (included(attribute)) {
        attributes[attribute.Key] = attribute.Value;
      }
    }
    // Runs after the user's own attributes, so on an equal key the group's value wins, and a later
    // group beats an earlier one. Only the attribute's flag counts here, not the group's.
    for (const data::Group& group : user.Groups) {
      for (const data::GroupAttribute& attribute : group.Attributes) {
        if (included(attribute)) {
          attributes[attribute.Key] = attribute.Value;
        }
      }
    }
    if (!attributes.empty()) {
      claims["attributes"] = attributes;
    }
  }
}

}  // namespace quillora::core
