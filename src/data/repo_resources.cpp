// Resources and their permissions.
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/delete_steps.hpp"
#include "data/relations.hpp"

namespace quillora::data {
namespace {

// Reads, saves and deletes resources and the permissions under them, and pages through the users
// who hold a permission. Permission lookups fetch the rows first and then fill in their related
// records in a second step. Deletes follow one shared list of steps that clears the link tables
// before the permission itself, and deleting a resource runs that list for each of its
// permissions. Operations that write several tables run in a transaction, while single-statement
// ones use a plain session.
constexpr std::string_view kFetchResource = "unable to fetch resource from database";
constexpr std::string_view kFetchPermission = "unable to fetch permission from database";

// Shared by the three permission lookups below, so a permission comes back with the same relations
// whichever way it was found.
constexpr PermissionRelations kPermissionLoads{.Resource = true, .Clients = true, .Users = true};

// One permission and every link to it.
constexpr DeleteStep kDeletePermissionSteps[] = {
    {"unable to delete group permissions from database", "groups_permissions",
     "permission_id = :id"},
    {"unable to delete user permissions from database", "users_permissions", "permission_id = :id"},
    {"unable to delete client permissions from database", "clients_permissions",
     "permission_id = :id"},
    {"unable to delete permission from database", "permissions", "id = :id"},
};

}  // namespace

Result<std::optional<Resource>> Database::GetResourceById(Id id) {
  return WithSession(kFetchResource,
                     [&](Connection& c) { return c.First<Resource>("WHERE id = :id", id); });
}

Result<std::optional<Resource>> Database::GetResourceByResourceIdentifier(
    const std::string& resourceIdentifier) {
  return WithSession(kFetchResource, [&](Connection& c) {
    return c.First<Resource>("WHERE resource_identifier = :ri", resourceIdentifier);
  });
}

Result<std::vector<Resource>> Database::GetAllResources() {
  return WithSession("unable to fetch resources from database",
                     [](Connection& c) { return c.All<Resource>("ORDER BY id"); });
}

Status Database::SaveResource(Resource& resource) {
  return WithSession("unable to save resource in database",
                     [&](Connection& c) { c.Save(resource); });
}

// Works from the leaves up: links, then permissions, then the resource. For a resource with
// permissions 4 and 9, the four delete steps run for 4, then for 9, and the resource row goes
// last, all in one transaction.
Status Database::DeleteResource(Id id) {
  return InTransaction("unable to delete resource from database", [&](Connection& c) {
    c.SetOperation("unable to fetch resource permissions from database");
    // The ids are read in full before the first delete, so the loop does not depend on rows it is
    // removing.
    const auto permissionIds =
        c.Column<Id>("SELECT id FROM permissions WHERE resource_id = :id ORDER BY id", id);
    for (Id permissionId : permissionIds) {
      RunDeleteSteps(c, kDeletePermissionSteps, permissionId);
    }
    // Each delete step carries its own message, so the operation text is set again for the last
    // statement.
    c.SetOperation("unable to delete resource from database");
    c.Exec("DELETE FROM resources WHERE id = :id", id);
  });
}

Result<std::optional<Permission>> Database::GetPermissionById(Id id) {
  return WithSession(kFetchPermission, [&](Connection& c) {
    auto permission = c.First<Permission>("WHERE id = :id", id);
    // The optional may be empty here and is passed on unchecked, so Pointers has to accept one
    // that holds no permission.
    LoadPermissionRelations(c, Pointers(permission), kPermissionLoads);
    return permission;
  });
}

Result<std::optional<Permission>> Database::GetPermissionByPermissionIdentifier(
    const std::string& permissionIdentifier) {
  return WithSession(kFetchPermission, [&](Connection& c) {
    auto permission =
        c.First<Permission>("WHERE permission_identifier = :pi", permissionIdentifier);
    LoadPermissionRelations(c, Pointers(permission), kPermissionLoads);
    return permission;
  });
}

Result<std::vector<Permission>> Database::GetPermissionsByResourceId(Id resourceId) {
  return WithSession("unable to fetch resource permissions from database", [&](Connection& c) {
    auto permissions = c.All<Permission>("WHERE resource_id = :id ORDER BY id", resourceId);
    LoadPermissionRelations(c, Pointers(permissions), kPermissionLoads);
    return permissions;
  });
}

Status Database::SavePermission(Permission& permission) {
  // Taken before any write, so that it remembers the ids as the caller passed them in.
  const RecordIds ids(permission, permission.Clients, permission.Users);
  auto save = [&](Connection& c) {
    // A repeated attempt must start from the caller's ids. Otherwise a client inserted by an
    // attempt since rolled back would keep a nonzero id, skip the insert below and be linked to a
    // row that no longer exists.
    ids.Restore();
    // The resource is referenced, not written: a permission is saved under an existing one.
    if (permission.ResourceId == 0) {
      // The id of the nested Resource is only a fallback; a ResourceId that is already set wins.
      permission.ResourceId = permission.Resource.Id;
    }
    // Saved ahead of the loops because the link rows need the permission's id, which a new
    // permission gets only now.
    c.Save(permission);
    for (Client& client : permission.Clients) {
      // Only a client without an id is inserted. An existing one is just linked, and changes to
      // its other fields are not written; users are treated the same way.
      if (client.Id == 0) {
        c.Insert(client);
      }
      c.Link(kClientsPermissions, client.Id, permission.Id);
    }
    for (User& user : permission.Users) {
      if (user.Id == 0) {
        c.Insert(user);
      }
      c.Link(kUsersPermissions, user.Id, permission.Id);
    }
  };
  constexpr std::string_view kMessage = "unable to save permission in database";
  // Without clients and users the work is a single Save. With them, the permission, new rows and
  // links must succeed or fail together.
  if (permission.Clients.empty() && permission.Users.empty()) {
    return WithSession(kMessage, save);
  }
  return InTransaction(kMessage, save);
}

Status Database::DeletePermission(Id id) {
  return InTransaction("unable to delete permission from database",
                       [&](Connection& c) { RunDeleteSteps(c, kDeletePermissionSteps, id); });
}

Result<Page<User>> Database::GetUsersByPermissionIdPaginated(Id permissionId, int page,
                                                             int pageSize) {
  return WithSession("unable to fetch users from database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    const long long limit = pageSize;
    // Pages count from 1: page 3 of 20 rows skips 40. The cast comes before the multiplication, so
    // the product is computed as long long and not as int.
    const long long offset = static_cast<long long>(pageSize) * (page - 1);
    Page<User> result;
    // Many users can share a given name, so the id breaks ties and keeps the order fixed between
    // one page and the next.
    result.Rows =
        c.All<User>("JOIN users_permissions ON " + d.Qualified("users_permissions", "user_id") +
                        " = " + d.Qualified("users", "id") + " WHERE " +
                        d.Qualified("users_permissions", "permission_id") + " = :p ORDER BY " +
                        d.Qualified("users", "given_name") + ", " + d.Qualified("users", "id") +
                        d.LimitOffset(":limit", ":offset"),
                    permissionId, limit, offset);
    // An empty page, such as one past the end, skips the count and leaves Total as it was
    // constructed.
    if (result.Rows.empty()) {
      return result;
    }
    try {
      result.Total = static_cast<int>(
          c.Scalar<long long>("SELECT COUNT(*) FROM users_permissions WHERE permission_id = :p",
                              permissionId)
              .value_or(0));
    } catch (const soci::soci_error&) {
      // A page without its total is still worth showing; the statement log has the failure.
      c.ClearFailure();
      result.Total = 0;
    }
    return result;
  });
}

}  // namespace quillora::data
