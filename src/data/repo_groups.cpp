// Groups, their members, permissions and attributes.
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/delete_steps.hpp"
#include "data/relations.hpp"

namespace quillora::data {
namespace {

constexpr std::string_view kFetchGroup = "unable to fetch group from database";

// Fills the groups in place through pointers into the vector, so the vector must not grow or
// shrink during the call. One call covers a whole page of groups.
void LoadGroupPermissions(Connection& c, std::vector<Group>& groups) {
  LoadGroupRelations(c, Pointers(groups), {.Permissions = true});
}

// See RequireUserAndPermission: no link may name a missing row.
Status RequireGroupAndPermission(Connection& c, Id groupId, Id permissionId) {
  // Sets the operation for each lookup in turn, so callers must put their own message back
  // afterwards. The group is checked first, so when both rows are missing the failure names the
  // group.
  c.SetOperation(std::string(kFetchGroup));
  if (!Exists(c, "groups", groupId)) {
    return Fail(std::string(kFetchGroup) + ": group not found");
  }
  c.SetOperation("unable to fetch permission from database");
  if (!Exists(c, "permissions", permissionId)) {
    return Fail("unable to fetch permission from database: permission not found");
  }
  return {};
}

// A group and everything that refers to it.
constexpr DeleteStep kDeleteGroupSteps[] = {
    {"unable to delete group attributes from database", "group_attributes", "group_id = :id"},
    {"unable to delete group permissions from database", "groups_permissions", "group_id = :id"},
    {"unable to delete user groups from database", "users_groups", "group_id = :id"},
    {"unable to delete group from database", "groups", "id = :id"},
};

}  // namespace

Result<std::optional<Group>> Database::GetGroupById(Id id) {
  return WithSession(kFetchGroup, [&](Connection& c) -> std::optional<Group> {
    std::optional<Group> group = c.First<Group>("WHERE id = :id", id);
    if (!group) {
      return std::nullopt;
    }
    // The group moves into a vector of one so that the helper for whole pages can serve here as
    // well, and moves out again once its permissions are loaded.
    std::vector<Group> groups{std::move(*group)};
    LoadGroupPermissions(c, groups);
    return std::move(groups.front());
  });
}

// Unlike GetGroupById, this does not load the group's permissions.
Result<std::optional<Group>> Database::GetGroupByGroupIdentifier(
    const std::string& groupIdentifier) {
  return WithSession(kFetchGroup, [&](Connection& c) {
    return c.First<Group>("WHERE group_identifier = :identifier", groupIdentifier);
  });
}

Result<std::vector<Group>> Database::GetAllGroups() {
  return WithSession("unable to fetch groups from database",
                     [](Connection& c) { return c.All<Group>("ORDER BY id"); });
}

Result<Page<Group>> Database::GetAllGroupsPaginated(int page, int pageSize) {
  return WithSession("unable to fetch groups from database", [&](Connection& c) {
    // Page 3 of 20 rows gives limit 20 and offset 40. Page 0 or a negative page is treated as page
    // 1, and a page size of 0 or less gives limit 0.
    const Window w = PageWindow(page, pageSize);
    Page<Group> result;
    // The id breaks ties between equal identifiers, so the order is fixed and a row does not drift
    // between pages.
    result.Rows =
        c.All<Group>("ORDER BY group_identifier, id" + c.dialect().LimitOffset(":limit", ":offset"),
                     w.limit, w.offset);
    // An empty page, such as one past the end, returns before the count, so Total keeps its
    // initial value and does not tell how many groups exist.
    if (result.Rows.empty()) {
      return result;
    }
    LoadGroupPermissions(c, result.Rows);
    // Unlike the other pages, a failed count here fails the whole call.
    c.SetOperation("unable to count groups in database");
    // The table name goes through Quote because `groups` is a reserved word in some SQL dialects.
    result.Total = static_cast<int>(
        c.Scalar<long long>("SELECT COUNT(*) FROM " + c.dialect().Quote("groups")).value_or(0));
    return result;
  });
}

// Only adds: new users, attributes and permissions are inserted and links are made, but a member
// or permission left out of the vectors keeps its link. Existing users and permissions are linked
// without their own rows being updated, and existing attributes are skipped.
Status Database::SaveGroup(Group& group) {
  const RecordIds ids(group, group.Users, group.Attributes, group.Permissions);
  auto save = [&](Connection& c) {
    // Puts back the ids as they were on entry. A repeated attempt would otherwise take rows from a
    // rolled-back insert for stored ones and link to ids that do not exist.
    ids.Restore();
    c.Save(group);
    for (User& user : group.Users) {
      if (user.Id == 0) {
        c.Insert(user);
      }
      // The link table takes the user first and the group second, although the group is the owner
      // here. A new user must be inserted before this line to have an id.
      c.Link(kUsersGroups, user.Id, group.Id);
    }
    for (GroupAttribute& attribute : group.Attributes) {
      if (attribute.Id == 0) {
        attribute.GroupId = group.Id;
        c.Insert(attribute);
      }
    }
    for (Permission& permission : group.Permissions) {
      if (permission.Id == 0) {
        // Falls back to the nested resource only when ResourceId is 0, as in SaveClient.
        if (permission.ResourceId == 0) {
          permission.ResourceId = permission.Resource.Id;
        }
        c.Insert(permission);
      }
      c.Link(kGroupsPermissions, group.Id, permission.Id);
    }
  };
  constexpr std::string_view kMessage = "unable to save group in database";
  // Without related rows only the group itself is saved, so a plain session is enough.
  if (group.Users.empty() && group.Attributes.empty() && group.Permissions.empty()) {
    return WithSession(kMessage, save);
  }
  return InTransaction(kMessage, save);
}

// Attributes and the links to permissions and users go before the group row they refer to. The
// users and permissions themselves stay.
Status Database::DeleteGroup(Id id) {
  return InTransaction("unable to delete group from database",
                       [&](Connection& c) { RunDeleteSteps(c, kDeleteGroupSteps, id); });
}

Status Database::AddGroupPermission(Id groupId, Id permissionId) {
  return WithSession("unable to append group permission in database", [&](Connection& c) -> Status {
    if (auto sides = RequireGroupAndPermission(c, groupId, permissionId); !sides) {
      return sides;
    }
    // The check above left the permission lookup as the current operation; without this line a
    // failure to link would carry that message.
    c.SetOperation("unable to append group permission in database");
    c.Link(kGroupsPermissions, groupId, permissionId);
    return {};
  });
}

Status Database::DeleteGroupPermission(Id groupId, Id permissionId) {
  return WithSession(
      "unable to delete group permission from database", [&](Connection& c) -> Status {
        // A missing group or permission is reported as a failure here, before the link table is
        // touched.
        if (auto sides = RequireGroupAndPermission(c, groupId, permissionId); !sides) {
          return sides;
        }
        c.SetOperation("unable to delete group permission from database");
        c.Unlink(kGroupsPermissions, groupId, permissionId);
        return {};
      });
}

// Only the two ids are read, so the other fields of both records may be unset. Both records must
// already be stored, as nothing is inserted here.
Status Database::AddUserToGroup(const User& user, const Group& group) {
  return WithSession("unable to append user to group in database",
                     [&](Connection& c) { c.Link(kUsersGroups, user.Id, group.Id); });
}

Status Database::RemoveUserFromGroup(const User& user, const Group& group) {
  return WithSession("unable to remove user from group in database",
                     [&](Connection& c) { c.Unlink(kUsersGroups, user.Id, group.Id); });
}

Result<Page<User>> Database::GetGroupMembersPaginated(Id groupId, int page, int pageSize) {
  return WithSession("unable to fetch users from database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    const Window w = PageWindow(page, pageSize);
    Page<User> result;
    // Column names are qualified because the join brings a second table into the statement.
    // Members are sorted by given name, with the id deciding between equal names. Their relations
    // are not loaded.
    result.Rows = c.All<User>("JOIN users_groups ON " + d.Qualified("users_groups", "user_id") +
                                  " = " + d.Qualified("users", "id") + " WHERE " +
                                  d.Qualified("users_groups", "group_id") + " = :group ORDER BY " +
                                  d.Qualified("users", "given_name") + ", " +
                                  d.Qualified("users", "id") + d.LimitOffset(":limit", ":offset"),
                              groupId, w.limit, w.offset);
    // The total is counted only for a page that has rows. If the count fails, Total is 0 and the
    // rows are still returned, whereas GetAllGroupsPaginated fails as a whole.
    if (!result.Rows.empty()) {
      result.Total =
          CountOrZero(c, "SELECT COUNT(*) FROM users_groups WHERE group_id = :group", groupId);
    }
    return result;
  });
}

int Database::CountGroupMembers(Id groupId) {
  auto count = WithSession("unable to count group members in database", [&](Connection& c) {
    return CountOrZero(c, "SELECT COUNT(*) FROM users_groups WHERE group_id = :group", groupId);
  });
  // CountOrZero already turns a failed statement into 0; this covers a failure of the session
  // itself. A result of 0 can therefore mean an empty group or a failed count.
  return count ? *count : 0;
}

Result<std::optional<GroupAttribute>> Database::GetGroupAttributeById(Id id) {
  return WithSession("unable to fetch group attribute from database",
                     [&](Connection& c) -> std::optional<GroupAttribute> {
                       auto attribute = c.First<GroupAttribute>("WHERE id = :id", id);
                       if (attribute) {
                         // If the group row is missing, the attribute is still returned, with a
                         // default Group. The group's own relations are not loaded.
                         attribute->Group =
                             c.First<Group>("WHERE id = :id", attribute->GroupId).value_or(Group{});
                       }
                       return attribute;
                     });
}

Result<std::vector<GroupAttribute>> Database::GetGroupAttributesByGroupId(Id groupId) {
  return WithSession("unable to fetch attributes from database", [&](Connection& c) {
    // `key` is quoted because it is a reserved word in some SQL dialects; the id orders attributes
    // that share a key.
    auto attributes = c.All<GroupAttribute>(
        "WHERE group_id = :id ORDER BY " + c.dialect().Quote("key") + ", id", groupId);
    if (!attributes.empty()) {
      // The group is read once and copied into each attribute, so ten attributes cost two
      // statements, and an empty list costs one.
      const Group group = c.First<Group>("WHERE id = :id", groupId).value_or(Group{});
      for (GroupAttribute& attribute : attributes) {
        attribute.Group = group;
      }
    }
    return attributes;
  });
}

Status Database::SaveGroupAttribute(GroupAttribute& attribute) {
  return WithSession("unable to save group attribute in database", [&](Connection& c) {
    // A GroupId that is set wins over the nested record: with GroupId 4 and Group.Id 9 the row is
    // saved under 4, and only a GroupId of 0 would take the 9.
    if (attribute.GroupId == 0) {
      attribute.GroupId = attribute.Group.Id;
    }
    c.Save(attribute);
  });
}

Status Database::DeleteGroupAttributeById(Id id) {
  return WithSession("unable to delete group attribute from database", [&](Connection& c) {
    // Deleting an id that has no row is not an error, since the number of rows removed is ignored.
    c.Exec("DELETE FROM group_attributes WHERE id = :id", id);
  });
}

}  // namespace quillora::data
