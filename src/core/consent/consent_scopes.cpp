/*
 * Splits a scope text into pieces, removes the permissions a user lacks, and builds the rows shown
 * for consent. Filtering and row building share SplitScope, so both agree on what counts as a
 * scope. Descriptions come from a fixed table for the OpenID Connect scopes and are composed from
 * the two parts of a permission scope.
 */
#include "core/consent/consent_scopes.hpp"

#include <array>
#include <utility>

#include "core/auth/scopes.hpp"

namespace quillora::core {

namespace {

struct OidcScope {
  std::string_view name;
  std::string_view description;
};

// The array size is written out: a ninth entry needs it raised, and a size above the number of
// entries would add rows with empty names.
constexpr std::array<OidcScope, 8> kOidcScopes{{
    {"openid", "Authenticate your user and allow access to the subject identifier (sub claim)"},
    {"profile",
     "Access to claims: name, family_name, given_name, middle_name, nickname, "
     "preferred_username, profile, website, gender, birthdate, zoneinfo, locale, and updated_at"},
    {"email", "Access to claims: email, email_verified"},
    {"address", "Access to the address claim"},
    {"phone", "Access to claims: phone_number and phone_number_verified"},
    {"groups", "Access to the list of groups that you belong to"},
    {"attributes",
     "Access to the attributes assigned to you by an admin, stored as key-value pairs"},
    {"offline_access",
     "Access to an offline refresh token, allowing the client to obtain a new access token without "
     "requiring your immediate interaction"},
}};

// The result points into the constant table, so it stays valid for the whole run; null means the
// scope is not listed there.
const OidcScope* FindOidcScope(std::string_view scope) {
  for (const OidcScope& s : kOidcScopes) {
    if (s.name == scope) {
      return &s;
    }
  }
  return nullptr;
}

// Pieces between single blanks; empty pieces (a blank at either end, two blanks) are dropped so
// that they never count as a scope.
std::vector<std::string_view> SplitScope(std::string_view scope) {
  std::vector<std::string_view> out;
  while (!scope.empty()) {
    const auto blank = scope.find(' ');
    // Without a further blank, `substr` takes the rest of the text. "openid  email" yields
    // "openid", an empty piece that is dropped, and "email".
    const std::string_view piece = scope.substr(0, blank);
    if (!piece.empty()) {
      out.push_back(piece);
    }
    if (blank == std::string_view::npos) {
      break;
    }
    scope.remove_prefix(blank + 1);
  }
  return out;
}

}  // namespace

Result<std::string> filterOutScopesWhereUserIsNotAuthorized(std::string_view scope,
                                                            const data::User& user,
                                                            const PermissionChecker& checker) {
  std::string kept;
  for (std::string_view piece : SplitScope(scope)) {
    if (!IsIdTokenScope(piece)) {
      const auto colon = piece.find(':');
      // Exactly one colon is required: "shop" and "shop:item:read" both fail. One malformed piece
      // fails the whole call, even if earlier pieces were fine.
      if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos) {
        return Fail("invalid scope format: " + std::string(piece));
      }
      auto allowed = checker.UserHasScopePermission(user, piece);
      if (!allowed) {
        return Fail(allowed.error());
      }
      // A permission the user lacks is left out silently, so the result can be empty without being
      // an error.
      if (!*allowed) {
        continue;
      }
    }
    if (!kept.empty()) {
      kept += ' ';
    }
    kept += piece;
  }
  return kept;
}

std::string DescribeScope(std::string_view scope) {
  if (const OidcScope* oidc = FindOidcScope(scope)) {
    return std::string(oidc->description);
  }
  // "shop:read" becomes "Permission read on resource shop". A scope with no colon that is not in
  // the table gets an empty description.
  const auto colon = scope.find(':');
  if (colon == std::string_view::npos) {
    return {};
  }
  return "Permission " + std::string(scope.substr(colon + 1)) + " on resource " +
         std::string(scope.substr(0, colon));
}

std::vector<ScopeInfo> buildScopeInfoArray(std::string_view scope,
                                           const std::optional<data::UserConsent>& consent) {
  std::vector<ScopeInfo> rows;
  for (std::string_view piece : SplitScope(scope)) {
    ScopeInfo row;
    // Taken before the row is added, so the first row gets 0. Reading the submitted form depends
    // on these numbers, so the rows must be rebuilt from the same scope text in the same order.
    row.Index = rows.size();
    row.Scope = std::string(piece);
    row.Description = DescribeScope(piece);
    // With no stored consent every row counts as new.
    row.AlreadyConsented = consent.has_value() && consent->HasScope(piece);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quillora::core
