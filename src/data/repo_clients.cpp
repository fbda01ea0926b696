// Clients, their redirect URIs, web origins and permissions.
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/delete_steps.hpp"
#include "data/relations.hpp"

namespace quillora::data {
namespace {

// Serves both as the session's message in the two single-client lookups and as the start of the
// "client not found" text, so a missing client reads the same as a failed lookup.
constexpr std::string_view kFetchClient = "unable to fetch client from database";
constexpr std::string_view kFetchPermission = "unable to fetch permission from database";

// Shared by the two lookups of one client, so that both answer with the same relations filled;
// GetClients does not use it.
constexpr ClientRelations kClientLoads{
    .RedirectURIs = true, .WebOrigins = true, .Permissions = true, .PermissionsResource = true};

// A link needs both of its rows: an absent client or permission creates or removes nothing and
// fails as its lookup would.
Status RequireClientAndPermission(Connection& c, Id clientId, Id permissionId) {
  // Each lookup is named as the current operation before it runs. The permission's message is
  // still set on success, so a caller must set its own again before its next statement.
  c.SetOperation(std::string(kFetchClient));
  if (!Exists(c, "clients", clientId)) {
    return Fail(std::string(kFetchClient) + ": client not found");
  }
  c.SetOperation(std::string(kFetchPermission));
  if (!Exists(c, "permissions", permissionId)) {
    return Fail(std::string(kFetchPermission) + ": permission not found");
  }
  // An empty Status means success; the callers test it with `!ok` and pass a failure on unchanged.
  return {};
}

// A client and everything that refers to it.
constexpr DeleteStep kDeleteClientSteps[] = {
    {"unable to delete refresh tokens from database", "refresh_tokens",
     "code_id IN (SELECT id FROM codes WHERE client_id = :id)"},
    {"unable to delete codes from database (to delete a client)", "codes", "client_id = :id"},
    {"unable to delete web origins from database (to delete a client)", "web_origins",
     "client_id = :id"},
    {"unable to delete redirect uris from database (to delete a client)", "redirect_uris",
     "client_id = :id"},
    {"unable to delete user session clients from database (to delete a client)",
     "user_session_clients", "client_id = :id"},
    {"unable to delete user consents from database (to delete a client)", "user_consents",
     "client_id = :id"},
    {"unable to delete client permissions from database (to delete a client)",
     "clients_permissions", "client_id = :id"},
    {"unable to delete client from database", "clients", "id = :id"},
};

}  // namespace

// An unknown identifier is not a failure: the result then holds an empty optional.
Result<std::optional<Client>> Database::GetClientByClientIdentifier(
    const std::string& clientIdentifier) {
  return WithSession(kFetchClient, [&](Connection& c) {
    auto client = c.First<Client>("WHERE client_identifier = :ci", clientIdentifier);
    // Pointers(client) points into the optional itself, so the relations are filled in place
    // before it is returned; without a client the list is empty.
    LoadClientRelations(c, Pointers(client), kClientLoads);
    return client;
  });
}

Result<std::optional<Client>> Database::GetClientById(Id id) {
  return WithSession(kFetchClient, [&](Connection& c) {
    auto client = c.First<Client>("WHERE id = :id", id);
    LoadClientRelations(c, Pointers(client), kClientLoads);
    return client;
  });
}

// Reads the client rows alone and loads no relations, so an empty Permissions vector here does not
// mean that the client has none.
Result<std::vector<Client>> Database::GetClients() {
  return WithSession("unable to fetch clients from database",
                     [](Connection& c) { return c.All<Client>("ORDER BY id"); });
}

// An Id of 0 marks a row as new. Redirect URIs and web origins that already have an id are
// skipped, so edits to them are not written, and leaving a row out of a vector deletes nothing.
Status Database::SaveClient(Client& client) {
  const RecordIds ids(client, client.RedirectURIs, client.WebOrigins, client.Permissions);
  auto save = [&](Connection& c) {
    // A transaction may run this lambda again. Without the restore, ids set by a rolled-back
    // insert would make the `Id == 0` tests skip rows that were never stored.
    ids.Restore();
    // The client goes first because a new one gets its id here, and the rows below copy that id.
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
        // A new permission may name its resource only through the nested record: with ResourceId 0
        // and Resource.Id 7 it is inserted with 7, while a ResourceId other than 0 is kept.
        if (permission.ResourceId == 0) {
          permission.ResourceId = permission.Resource.Id;
        }
        c.Insert(permission);
      }
      // Runs for new and existing permissions alike, after the insert, since the link needs the
      // permission's id.
      c.Link(kClientsPermissions, client.Id, permission.Id);
    }
  };
  constexpr std::string_view kMessage = "unable to save client in database";
  // With all three vectors empty, only the client itself is saved, so there is nothing to keep
  // together.
  if (client.RedirectURIs.empty() && client.WebOrigins.empty() && client.Permissions.empty()) {
    return WithSession(kMessage, save);
  }
  // The client and the rows it holds are written together or not at all.
  return InTransaction(kMessage, save);
}

// The order of kDeleteClientSteps matters: refresh tokens are found through the codes of the
// client, so deleting the codes first would leave that subquery nothing to match. The client's own
// row goes last, after the rows that name it.
Status Database::DeleteClient(Id id) {
  return InTransaction("unable to delete client from database",
                       [&](Connection& c) { RunDeleteSteps(c, kDeleteClientSteps, id); });
}

Status Database::AddClientPermission(Id clientId, Id permissionId) {
  return WithSession("unable to append client permission in database",
                     [&](Connection& c) -> Status {
                       if (auto ok = RequireClientAndPermission(c, clientId, permissionId); !ok) {
                         return ok;
                       }
                       c.SetOperation("unable to append client permission in database");
                       c.Link(kClientsPermissions, clientId, permissionId);
                       return {};
                     });
}

Status Database::DeleteClientPermission(Id clientId, Id permissionId) {
  return WithSession("unable to delete client permission from database",
                     [&](Connection& c) -> Status {
                       if (auto ok = RequireClientAndPermission(c, clientId, permissionId); !ok) {
                         return ok;
                       }
                       c.SetOperation("unable to delete client permission from database");
                       c.Unlink(kClientsPermissions, clientId, permissionId);
                       return {};
                     });
}

// ClientId must already be set by the caller; only SaveClient fills it in from the owning client.
Status Database::SaveRedirectURI(RedirectURI& redirectURI) {
  return WithSession("unable to save redirect uri in database",
                     [&](Connection& c) { c.Save(redirectURI); });
}

Status Database::DeleteRedirectURI(Id id) {
  return WithSession("unable to delete redirect uri from database", [&](Connection& c) {
    // The count of deleted rows is not looked at, so an id that matches no row still succeeds.
    c.Exec("DELETE FROM redirect_uris WHERE id = :id", id);
  });
}

Status Database::SaveWebOrigin(WebOrigin& webOrigin) {
  return WithSession("unable to save web origin in database",
                     [&](Connection& c) { c.Save(webOrigin); });
}

Status Database::DeleteWebOrigin(Id id) {
  return WithSession("unable to delete web origin from database",
                     [&](Connection& c) { c.Exec("DELETE FROM web_origins WHERE id = :id", id); });
}

// Returns the origins of all clients together, with no filter on whether the client is enabled.
Result<std::vector<WebOrigin>> Database::GetAllWebOrigins() {
  return WithSession("unable to fetch web origins from database",
                     [](Connection& c) { return c.All<WebOrigin>("ORDER BY id"); });
}

}  // namespace quillora::data
