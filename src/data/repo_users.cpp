// Users, their permissions, groups and attributes.
#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

Status Database::SaveUser(User& user) {
  auto save = [&](Connection& c) {
    c.Save(user);
    for (Group& group : user.Groups) {
      if (group.Id == 0) {
        c.Insert(group);
      }
      c.Link(kUsersGroups, user.Id, group.Id);
    }
    for (Permission& permission : user.Permissions) {
      if (permission.Id == 0) {
        if (permission.ResourceId == 0) {
          permission.ResourceId = permission.Resource.Id;
        }
        c.Insert(permission);
      }
      c.Link(kUsersPermissions, user.Id, permission.Id);
    }
    for (UserAttribute& attribute : user.Attributes) {
      if (attribute.Id == 0) {
        attribute.UserId = user.Id;
        c.Insert(attribute);
      }
    }
  };
  constexpr std::string_view kMessage = "unable to save user in database";
  if (user.Groups.empty() && user.Permissions.empty() && user.Attributes.empty()) {
    return WithSession(kMessage, save);
  }
  return InTransaction(kMessage, save);
}

Status Database::AddUserPermission(Id userId, Id permissionId) {
  return WithSession("unable to append user permission in database", [&](Connection& c) -> Status {
    // Both sides must exist: an absent user or permission creates no link.
    c.SetOperation("unable to fetch user from database");
    if (c.Scalar<long long>("SELECT COUNT(*) FROM users WHERE id = :id", userId).value_or(0) == 0) {
      return Fail("unable to fetch user from database: user not found");
    }
    c.SetOperation("unable to fetch permission from database");
    if (c.Scalar<long long>("SELECT COUNT(*) FROM permissions WHERE id = :id", permissionId)
            .value_or(0) == 0) {
      return Fail("unable to fetch permission from database: permission not found");
    }
    c.SetOperation("unable to append user permission in database");
    c.Link(kUsersPermissions, userId, permissionId);
    return {};
  });
}

}  // namespace quillora::data
