// The console's save of a resource's permission list: updates confined to the resource's own
// permissions, and the removal of those the list no longer holds.
#include <algorithm>

#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

Result<bool> Database::UpdateResourcePermission(Id resourceId, const Permission& permission) {
  return WithSession("unable to save permission in database", [&](Connection& c) -> bool {
    // Asked apart from the UPDATE: MySQL reports no change for a row written with its own values.
    c.SetOperation("unable to fetch permission from database");
    if (c.Scalar<long long>("SELECT COUNT(*) FROM permissions WHERE id = :id AND resource_id = :r",
                            permission.Id, resourceId)
            .value_or(0) == 0) {
      return false;
    }
    c.SetOperation("unable to save permission in database");
    c.Exec(
        "UPDATE permissions SET permission_identifier = :pi, description = :d, updated_at = :now "
        "WHERE id = :id AND resource_id = :r",
        permission.PermissionIdentifier, permission.Description, c.Now(), permission.Id,
        resourceId);
    return true;
  });
}

Status Database::DeleteResourcePermissionsNotIn(Id resourceId,
                                                const std::vector<std::string>& keep) {
  return InTransaction("unable to delete permission from database", [&](Connection& c) -> Status {
    c.SetOperation("unable to fetch resource permissions from database");
    const auto stored = c.All<Permission>("WHERE resource_id = :id ORDER BY id", resourceId);
    for (const Permission& permission : stored) {
      // Byte-exact, whatever the database's collation: the list is what the page sent.
      if (std::find(keep.begin(), keep.end(), permission.PermissionIdentifier) != keep.end()) {
        continue;
      }
      // Joins this transaction, so that either every removal happens or none.
      if (auto deleted = DeletePermission(permission.Id); !deleted) {
        return deleted;
      }
    }
    return {};
  });
}

}  // namespace quillora::data
