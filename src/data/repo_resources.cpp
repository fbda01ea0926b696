// Resources and their permissions.
#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

Status Database::SaveResource(Resource& resource) {
  return WithSession("unable to save resource in database",
                     [&](Connection& c) { c.Save(resource); });
}

Status Database::SavePermission(Permission& permission) {
  auto save = [&](Connection& c) {
    // The resource is referenced, not written: a permission is saved under an existing one.
    if (permission.ResourceId == 0) {
      permission.ResourceId = permission.Resource.Id;
    }
    c.Save(permission);
    for (Client& client : permission.Clients) {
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
  if (permission.Clients.empty() && permission.Users.empty()) {
    return WithSession(kMessage, save);
  }
  return InTransaction(kMessage, save);
}

}  // namespace quillora::data
