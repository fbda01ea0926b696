/*
 * Decides whether a user holds a scope by turning its two names into a permission id through the
 * database, then looking for that id among the user's own permissions and those of the user's
 * groups. The overload taking a user id loads the user and hands over to the other. Database
 * failures come back as errors, which callers must keep apart from a plain false.
 */
#include "core/consent/permission_checker.hpp"

#include <string>

namespace quillora::core {

Result<bool> PermissionChecker::UserHasScopePermission(data::Id userId,
                                                       std::string_view scope) const {
  auto user = db_.GetUserById(userId);
  if (!user) {
    return Fail(user.error());
  }
  if (!*user) {
    return false;
  }
  return UserHasScopePermission(**user, scope);
}

Result<bool> PermissionChecker::UserHasScopePermission(const data::User& user,
                                                       std::string_view scope) const {
  const auto colon = scope.find(':');
  // A second colon is refused too: "a:b:c" fails, while "a:" passes and is looked up with an empty
  // permission name.
  if (colon == std::string_view::npos || scope.find(':', colon + 1) != std::string_view::npos) {
    return Fail("invalid scope format: " + std::string(scope) +
                ". expected format: resource_identifier:permission_identifier");
  }
  const std::string resourceIdentifier(scope.substr(0, colon));
  const std::string_view permissionIdentifier = scope.substr(colon + 1);

  auto resource = db_.GetResourceByResourceIdentifier(resourceIdentifier);
  if (!resource) {
    return Fail(resource.error());
  }
  if (!*resource) {
    return false;
  }
  auto permissions = db_.GetPermissionsByResourceId((*resource)->Id);
  if (!permissions) {
    return Fail(permissions.error());
  }
  // 0 stands for "not found", so this relies on no stored permission having that id.
  data::Id permissionId = 0;
  for (const data::Permission& p : *permissions) {
    if (p.PermissionIdentifier == permissionIdentifier) {
      permissionId = p.Id;
      break;
    }
  }
  if (permissionId == 0) {
    return false;
  }

  for (const data::Permission& p : user.Permissions) {
    if (p.Id == permissionId) {
      return true;
    }
  }
  for (const data::Group& group : user.Groups) {
    for (const data::Permission& p : group.Permissions) {
      if (p.Id == permissionId) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace quillora::core
