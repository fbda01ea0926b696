// Clients, their redirect URIs, web origins and permissions.
#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

Status Database::SaveClient(Client& client) {
  auto save = [&](Connection& c) {
    c.Save(client);
    for (RedirectURI& uri : client.RedirectURIs) {
      if (uri.Id == 0) {
        uri.ClientId = client.Id;
        c.Insert(uri);
      }
    }
    for (WebOrigin& origin : client.WebOrigins) {
      if (origin.Id == 0) {
        origin.ClientId = client.Id;
        c.Insert(origin);
      }
    }
    for (Permission& permission : client.Permissions) {
      if (permission.Id == 0) {
        if (permission.ResourceId == 0) {
          permission.ResourceId = permission.Resource.Id;
        }
        c.Insert(permission);
      }
      c.Link(kClientsPermissions, client.Id, permission.Id);
    }
  };
  constexpr std::string_view kMessage = "unable to save client in database";
  if (client.RedirectURIs.empty() && client.WebOrigins.empty() && client.Permissions.empty()) {
    return WithSession(kMessage, save);
  }
  // The client and the rows it holds are written together or not at all.
  return InTransaction(kMessage, save);
}

}  // namespace quillora::data
