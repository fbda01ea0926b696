// Users, their permissions, groups and attributes, and pre-registrations.
#include <algorithm>

#include "common/text.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/delete_steps.hpp"
#include "data/relations.hpp"
#include "data/user_search.hpp"

namespace quillora::data {
namespace {

// Shared by the lookups and by RequireUserAndPermission, so that a failed user read is worded the
// same everywhere.
constexpr std::string_view kFetchUser = "unable to fetch user from database";

// Which relations a lookup fills besides Groups and Permissions.
struct UserLoads {
  // On by default, so a lookup that passes `{}` gets the user's attributes; the paginated search
  // turns it off.
  bool attributes = true;
  bool permissionResources = false;
  bool groupPermissions = false;
  bool groupAttributes = false;
};

// Fills the users in place through pointers into the vector, so the vector must not be resized
// while this runs. Groups and permissions are loaded for every caller; `what` decides the rest.
void LoadRelations(Connection& c, std::vector<User>& users, const UserLoads& what) {
  LoadUserRelations(c, Pointers(users),
                    {.Groups = true,
                     .Permissions = true,
                     .Attributes = what.attributes,
                     .PermissionsResource = what.permissionResources,
                     .GroupsPermissions = what.groupPermissions,
                     .GroupsAttributes = what.groupAttributes});
}

// `column` becomes part of the SQL text and must be a fixed name from the code; `value` is bound.
// No match gives an empty optional, and no relation is loaded.
template <class V>
std::optional<User> FirstUser(Connection& c, std::string_view column, const V& value,
                              const UserLoads& what) {
  std::optional<User> user =
      c.First<User>("WHERE " + c.dialect().Qualified("users", column) + " = :value", value);
  if (!user) {
    return std::nullopt;
  }
  // LoadRelations works on a vector, so the single user is moved into one and back out again.
  std::vector<User> users{std::move(*user)};
  LoadRelations(c, users, what);
  return std::move(users.front());
}

// The id-based link operations refuse ids that name no row, so that no link points nowhere
// (SQLite does not enforce the references).
Status RequireUserAndPermission(Connection& c, Id userId, Id permissionId) {
  // Each check names its own operation first, so that a database error inside Exists is reported
  // under the right message. The user is checked before the permission, so when both are missing
  // the user is the one reported.
  c.SetOperation(std::string(kFetchUser));
  if (!Exists(c, "users", userId)) {
    return Fail(std::string(kFetchUser) + ": user not found");
  }
  c.SetOperation("unable to fetch permission from database");
  if (!Exists(c, "permissions", permissionId)) {
    return Fail("unable to fetch permission from database: permission not found");
  }
  return {};
}

// An empty page has the total 0, and a page that is not full is the last one, so its rows
// give the total: a search that matches less than a page then reads its rows once, not twice.
// True when `page.Total` is set.
bool PageTellsTotal(Page<User>& page, const Window& w) {
  if (page.Rows.empty()) {
    page.Total = 0;
    return true;
  }
  // With limit 10 and offset 20, a page of 7 rows gives the total 27. A full page of 10 says
  // nothing about what follows it, so the caller has to count.
  if (static_cast<long long>(page.Rows.size()) < w.limit) {
    page.Total = static_cast<int>(w.offset + static_cast<long long>(page.Rows.size()));
    return true;
  }
  return false;
}

// A user and everything that refers to it, after the refresh tokens of its codes.
constexpr DeleteStep kDeleteUserSteps[] = {
    {"unable to delete user codes from database", "codes", "user_id = :id"},
    {"unable to delete user attributes from database", "user_attributes", "user_id = :id"},
    {"unable to delete user consents from database", "user_consents", "user_id = :id"},
    {"unable to delete user session clients from database", "user_session_clients",
     "user_session_id IN (SELECT id FROM user_sessions WHERE user_id = :id)"},
    {"unable to delete user sessions from database", "user_sessions", "user_id = :id"},
    {"unable to delete user groups from database", "users_groups", "user_id = :id"},
    {"unable to delete user permissions from database", "users_permissions", "user_id = :id"},
    {"unable to delete user from database", "users", "id = :id"},
};

}  // namespace

Result<std::optional<User>> Database::GetUserByUsername(const std::string& username) {
  return WithSession(kFetchUser,
                     [&](Connection& c) { return FirstUser(c, "username", username, {}); });
}

// Also loads the resources of the user's permissions and the permissions of the user's groups,
// which the other single-user lookups leave out.
Result<std::optional<User>> Database::GetUserById(Id id) {
  return WithSession(kFetchUser, [&](Connection& c) {
    UserLoads what;
    what.permissionResources = true;
    what.groupPermissions = true;
    return FirstUser(c, "id", id, what);
  });
}

// The one lookup here that also loads the attributes of the user's groups; it does not load the
// groups' permissions.
Result<std::optional<User>> Database::GetUserBySubject(const std::string& subject) {
  return WithSession(kFetchUser, [&](Connection& c) {
    UserLoads what;
    what.groupAttributes = true;
    return FirstUser(c, "subject", subject, what);
  });
}

Result<std::optional<User>> Database::GetUserByEmail(const std::string& email) {
  return WithSession(kFetchUser, [&](Connection& c) { return FirstUser(c, "email", email, {}); });
}

// Saves the user and adds to its relations, but never removes any: a group or permission missing
// from the lists keeps its link. Records with id 0 are inserted first, so that the links have an
// id to point to.
Status Database::SaveUser(User& user) {
  const RecordIds ids(user, user.Groups, user.Permissions, user.Attributes);
  auto save = [&](Connection& c) {
    // The branches below insert only where the id is 0. Ids left over from an earlier, undone run
    // of this body would make it skip those inserts, so they are put back before anything is
    // written.
    ids.Restore();
    // The user goes first because the links and attributes below need its id, which a new user has
    // only after this.
    c.Save(user);
    for (Group& group : user.Groups) {
      if (group.Id == 0) {
        c.Insert(group);
      }
      c.Link(kUsersGroups, user.Id, group.Id);
    }
    for (Permission& permission : user.Permissions) {
      if (permission.Id == 0) {
        // A new permission may carry its resource only as a nested record; the id is copied over
        // before the insert so that the row refers to it.
        if (permission.ResourceId == 0) {
          permission.ResourceId = permission.Resource.Id;
        }
        c.Insert(permission);
      }
      c.Link(kUsersPermissions, user.Id, permission.Id);
    }
    for (UserAttribute& attribute : user.Attributes) {
      // Attributes that already have an id are skipped, so changes to them are not written here;
      // SaveUserAttribute does that.
      if (attribute.Id == 0) {
        attribute.UserId = user.Id;
        c.Insert(attribute);
      }
    }
  };
  constexpr std::string_view kMessage = "unable to save user in database";
  // Without relations only the user itself is written and a plain session is enough. Otherwise
  // several statements must succeed or fail together, or a user could be left with half its links.
  if (user.Groups.empty() && user.Permissions.empty() && user.Attributes.empty()) {
    return WithSession(kMessage, save);
  }
  return InTransaction(kMessage, save);
}

// Only the id of `user` is read. All steps share one transaction, so a failure part way leaves the
// user and its data in place.
Status Database::DeleteUser(const User& user) {
  // Dependants go first, children before parents, so that MySQL's references never block a step.
  return InTransaction("unable to delete user from database", [&](Connection& c) {
    const Id id = user.Id;
    c.SetOperation("unable to fetch codes from database (to delete a user)");
    // The ids serve only to tell whether there are codes at all; the DELETE below selects them
    // again by user.
    const std::vector<Id> codeIds = c.Column<Id>("SELECT id FROM codes WHERE user_id = :id", id);
    if (!codeIds.empty()) {
      c.SetOperation("unable to delete refresh tokens from database");
      // The same codes as the next step deletes, so none keeps a token that would block it.
      c.Exec(
          "DELETE FROM refresh_tokens WHERE code_id IN (SELECT id FROM codes WHERE user_id = :id)",
          id);
    }
    // The order of the steps matters: the session clients are found through user_sessions, so
    // deleting the sessions first would leave that subquery nothing to match. The user's own row
    // goes last.
    RunDeleteSteps(c, kDeleteUserSteps, id);
  });
}

Status Database::AddUserPermission(Id userId, Id permissionId) {
  return WithSession("unable to append user permission in database", [&](Connection& c) -> Status {
    if (auto sides = RequireUserAndPermission(c, userId, permissionId); !sides) {
      return sides;
    }
    // The check above left its own operation name set; without this a failing link would be
    // reported as a failed permission fetch.
    c.SetOperation("unable to append user permission in database");
    c.Link(kUsersPermissions, userId, permissionId);
    return {};
  });
}

Status Database::DeleteUserPermission(Id userId, Id permissionId) {
  return WithSession("unable to delete user permission from database",
                     [&](Connection& c) -> Status {
                       // An unknown user or permission is an error here too, rather than a delete
                       // that quietly removes nothing.
                       if (auto sides = RequireUserAndPermission(c, userId, permissionId); !sides) {
                         return sides;
                       }
                       c.SetOperation("unable to delete user permission from database");
                       c.Unlink(kUsersPermissions, userId, permissionId);
                       return {};
                     });
}

// Takes one of three paths: blank text pages through all users, text the index can answer is cut
// from a list of ids, and other text falls back to LIKE. On each path an empty page has the total
// 0, even when it lies past the last match.
Result<Page<User>> Database::SearchUsersPaginated(const std::string& query, int page,
                                                  int pageSize) {
  return WithSession("unable to fetch users from database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    const Window w = PageWindow(page, pageSize);
    const std::string limit = d.LimitOffset(":limit", ":offset");
    const std::string id = d.Qualified("users", "id");
    const std::string_view text = TrimSpace(query);
    Page<User> result;
    if (text.empty()) {
      // The page's ids come from an index of ids alone, so that a deep page skips index
      // entries rather than whole rows.
      result.Rows = c.All<User>("JOIN (" + UserPageIds(d) + limit +
                                    ") page_ids ON page_ids.id = " + id + " ORDER BY " + id,
                                w.limit, w.offset);
      // The count runs only after a full page, the one case where the rows cannot tell the total.
      if (!PageTellsTotal(result, w)) {
        result.Total = CountOrZero(c, "SELECT COUNT(*) FROM users");
      }
    } else if (const auto ids = MatchingUserIds(c, text)) {
      // Found through the index: the page is a slice of the ids, and their number the total.
      const auto total = static_cast<long long>(ids->size());
      // A page past the end must not reach the slice below, whose iterators would run beyond the
      // list. An empty list of matches stops here as well.
      if (w.offset < total) {
        // With 25 matches, offset 20 and limit 10, `last` is 25 and the slice holds the 5 ids at
        // positions 20 to 24.
        const auto last = std::min(total, w.offset + w.limit);
        result.Rows =
            c.AllWhereIn<User>("id", std::vector<Id>(ids->begin() + w.offset, ids->begin() + last));
      }
      result.Total = result.Rows.empty() ? 0 : static_cast<int>(total);
    } else {
      // The pattern is a bound value: % and _ in it are wildcards, nothing else is SQL.
      const std::string pattern = "%" + std::string(text) + "%";
      // The same condition serves the page and the count, so both see the same users. The pattern
      // is bound six times in each; a change to the number of placeholders must be made in both
      // calls.
      const std::string where = " WHERE " + UserSearchLikes(d);
      result.Rows = c.All<User>(where + " ORDER BY " + id + limit, pattern, pattern, pattern,
                                pattern, pattern, pattern, w.limit, w.offset);
      if (!PageTellsTotal(result, w)) {
        result.Total = CountOrZero(c, "SELECT COUNT(*) FROM " + d.Quote("users") + where, pattern,
                                   pattern, pattern, pattern, pattern, pattern);
      }
    }
    UserLoads what;
    // A page of results carries groups and permissions but no attributes.
    what.attributes = false;
    LoadRelations(c, result.Rows, what);
    return result;
  });
}

// Counts a user once however the permission is held: someone with it directly and through two
// groups adds 1, where joins would add a row for each way. Disabled users and `exceptUserId` are
// left out, so 0 means that no other enabled user holds it.
Result<long long> Database::CountEnabledUsersWithPermission(Id permissionId, Id exceptUserId) {
  return WithSession("unable to count users holding a permission", [&](Connection& c) {
    const Dialect& d = c.dialect();
    const std::string users = d.Quote("users");
    return c
        .Scalar<long long>(
            "SELECT COUNT(*) FROM " + users + " WHERE " + d.Qualified("users", "enabled") +
                " = :enabled AND " + d.Qualified("users", "id") +
                " <> :except AND (EXISTS (SELECT 1 FROM users_permissions up WHERE up.user_id = " +
                d.Qualified("users", "id") +
                " AND up.permission_id = :direct) OR EXISTS (SELECT 1 FROM users_groups ug JOIN "
                "groups_permissions gp ON gp.group_id = ug.group_id WHERE ug.user_id = " +
                d.Qualified("users", "id") + " AND gp.permission_id = :viaGroup))",
            true, exceptUserId, permissionId, permissionId)
        .value_or(0);
  });
}

Result<std::optional<UserAttribute>> Database::GetUserAttributeById(Id id) {
  return WithSession("unable to fetch user attribute from database",
                     [&](Connection& c) -> std::optional<UserAttribute> {
                       auto attribute = c.First<UserAttribute>("WHERE id = :id", id);
                       if (attribute) {
                         // The owner is read without its relations. If its row is gone, the
                         // attribute still comes back, with a default User.
                         attribute->User =
                             c.First<User>("WHERE id = :id", attribute->UserId).value_or(User{});
                       }
                       return attribute;
                     });
}

Result<std::vector<UserAttribute>> Database::GetUserAttributesByUserId(Id userId) {
  return WithSession("unable to fetch attributes from database", [&](Connection& c) {
    // The column name is quoted because KEY is a reserved word in MySQL. The id settles the order
    // of attributes with equal keys.
    auto attributes = c.All<UserAttribute>(
        "WHERE user_id = :id ORDER BY " + c.dialect().Quote("key") + ", id", userId);
    // The owner is read once and copied into each attribute, and not at all when there are none.
    if (!attributes.empty()) {
      const User user = c.First<User>("WHERE id = :id", userId).value_or(User{});
      for (UserAttribute& attribute : attributes) {
        attribute.User = user;
      }
    }
    return attributes;
  });
}

Status Database::SaveUserAttribute(UserAttribute& attribute) {
  return WithSession("unable to save user attribute in database", [&](Connection& c) {
    // A caller may set only the nested User; its id is then used. A UserId that is already set
    // wins over the nested one.
    if (attribute.UserId == 0) {
      attribute.UserId = attribute.User.Id;
    }
    c.Save(attribute);
  });
}

// An id that names no row is not an error: the statement deletes nothing and the call succeeds.
Status Database::DeleteUserAttributeById(Id id) {
  return WithSession("unable to delete user attribute from database", [&](Connection& c) {
    c.Exec("DELETE FROM user_attributes WHERE id = :id", id);
  });
}

// An unknown address gives an empty optional, not an error.
Result<std::optional<PreRegistration>> Database::GetPreRegistrationByEmail(
    const std::string& email) {
  return WithSession("unable to fetch pre registration from database", [&](Connection& c) {
    return c.First<PreRegistration>("WHERE email = :email", email);
  });
}

Status Database::SavePreRegistration(PreRegistration& preRegistration) {
  return WithSession("unable to save pre registration in database",
                     [&](Connection& c) { c.Save(preRegistration); });
}

// Deleting an id that is already gone succeeds as well, so a repeated call does no harm.
Status Database::DeletePreRegistration(Id id) {
  return WithSession("unable to delete pre registration from database", [&](Connection& c) {
    c.Exec("DELETE FROM pre_registrations WHERE id = :id", id);
  });
}

}  // namespace quillora::data
