// The OpenID Connect claims about a user (OpenID Connect Core 1.0 section 5.1), built once for
// the access and id tokens and the userinfo endpoint.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "data/entities.hpp"

namespace quillora::core {

// Which per-token flag of groups and attributes applies; userinfo answers what an id token would.
enum class ClaimsFor { AccessToken, IdToken };

// The claims of the scopes "profile", "email", "address" and "phone" that `scope` (blank-separated
// elements) holds. Blank texts are left out, others go out as stored; "profile" links to
// `baseUrl` (no trailing slash) followed by "/account/profile".
void AddStandardUserClaims(nlohmann::json& claims, const data::User& user, std::string_view scope,
                           std::string_view baseUrl);

// "groups" and "attributes", when `scope` asks for them and something is flagged for `kind`. The
// user's attributes come first, then each group's, so a group's value wins on a shared key.
void AddGroupAndAttributeClaims(nlohmann::json& claims, const data::User& user,
                                std::string_view scope, ClaimsFor kind);

}  // namespace quillora::core
