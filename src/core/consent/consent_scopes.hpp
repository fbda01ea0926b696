// The scopes of an authorization request as the consent step sees them: narrowing them to what
// the user holds, and the rows of the consent page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "core/consent/permission_checker.hpp"
#include "data/entities.hpp"

namespace quillora::core {

inline constexpr std::string_view kOfflineAccessScope = "offline_access";

// One row of the consent page. The page names its checkbox "consent" followed by Index, and the
// submitted form is read back by the same index.
struct ScopeInfo {
  std::string Scope;
  std::string Description;
  // The stored consent for this client already holds this scope.
  bool AlreadyConsented = false;
  std::size_t Index = 0;
};

// The scope text without the "resource:permission" scopes the user does not hold; OpenID
// Connect scopes always stay. Order is kept, pieces are joined by single blanks. `user` must be
// loaded with Permissions and Groups.Permissions. A permission scope that is not two parts
// joined by one ":" fails with "invalid scope format: <scope>"; checker errors are returned.
Result<std::string> filterOutScopesWhereUserIsNotAuthorized(std::string_view scope,
                                                            const data::User& user,
                                                            const PermissionChecker& checker);

// One row per blank-separated scope, in order, indexed from zero.
std::vector<ScopeInfo> buildScopeInfoArray(std::string_view scope,
                                           const std::optional<data::UserConsent>& consent);

// What the consent page says about one scope.
std::string DescribeScope(std::string_view scope);

}  // namespace quillora::core
