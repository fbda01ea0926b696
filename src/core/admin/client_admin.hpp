// The console's client pages: creation, the Settings, Tokens, Authentication and OAuth2 flows
// tabs, the secret generator and deletion, each checking in the order its page shows the
// refusals. Refusals are ValidationErrors; everything else (an unknown client, a change to the
// system-level client, an unknown choice text, storage and encryption failures) is an error
// that the page answers with its error page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/random.hpp"
#include "core/admin/identifier_validator.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

struct NewClientInput {
  std::string ClientIdentifier;
  std::string Description;
  bool AuthorizationCodeEnabled = true;
  bool ClientCredentialsEnabled = false;
};

struct ClientSettingsInput {
  std::string ClientIdentifier;
  std::string Description;
  std::string DefaultAcrLevel;
  bool Enabled = false;
  bool ConsentRequired = false;
};

// The Tokens tab's fields as texts: what the page shows and what it posts.
struct ClientTokensForm {
  std::string TokenExpirationInSeconds;
  std::string RefreshTokenOfflineIdleTimeoutInSeconds;
  std::string RefreshTokenOfflineMaxLifetimeInSeconds;
  std::string IncludeOpenIDConnectClaimsInAccessToken;

  static ClientTokensForm Of(const data::Client& client);
};

// The answer of a list editor's save: a refused entry gives Success false and the message that
// the page shows; nothing is stored then.
struct SaveListResult {
  bool Success = true;
  std::string Error;
};

class ClientAdminService {
 public:
  static constexpr std::size_t kSecretLength = 60;
  static constexpr std::int64_t kMaxLifetimeInSeconds = 160000000;

  // The database and the random source, which client secrets are drawn from, must outlive the
  // service; without a source it uses the operating system's.
  ClientAdminService(data::Database& db, const Random& random);
  explicit ClientAdminService(data::Database& db);

  Result<std::vector<data::Client>> GetClients() const;
  // The client named by the path's {clientId}: "clientId is required", "invalid clientId: …"
  // and "client not found" are errors, not refusals.
  Result<data::Client> GetClient(std::string_view clientIdText) const;

  // Stores a confidential, enabled client at ACR level 2 with a fresh secret (encrypted with
  // the settings' AES key), no consent and every lifetime inherited; audit created_client.
  Result<data::Client> CreateClient(const NewClientInput& input, const data::Settings& settings,
                                    std::string_view loggedInUser) const;
  // Audit updated_client_settings. The ACR level changes only while the code flow is enabled.
  Status UpdateSettings(const data::Client& client, const ClientSettingsInput& input,
                        std::string_view loggedInUser) const;
  // Audit updated_client_tokens. A field that is not an integer is refused and set back in
  // `form` to the stored value, so that the page shows that again.
  Status UpdateTokens(const data::Client& client, ClientTokensForm& form,
                      std::string_view loggedInUser) const;
  // The decrypted secret for the Authentication tab; empty for a client that has none.
  Result<std::string> GetClientSecret(const data::Client& client,
                                      const data::Settings& settings) const;
  // `publicConfidential` is "public" (the secret is removed and client credentials turned
  // off) or "confidential" (the posted 60-character secret is stored encrypted). Audit
  // updated_client_authentication.
  Status UpdateAuthentication(const data::Client& client, std::string_view publicConfidential,
                              std::string_view clientSecret, const data::Settings& settings,
                              std::string_view loggedInUser) const;
  // A fresh secret; an error, never an empty text, when the random source fails.
  Result<std::string> GenerateNewSecret() const;
  // A public client never gets client credentials. Audit updated_client_oauth2_flows.
  Status UpdateOAuth2Flows(const data::Client& client, bool authorizationCodeEnabled,
                           bool clientCredentialsEnabled, std::string_view loggedInUser) const;
  // The Redirect URIs tab's save of the whole list: body {"clientId", "redirectURIs", "ids"},
  // ids parallel to the URIs (0 for a new entry). The body's clientId must be `client`'s. New
  // entries are stored trimmed, stored entries missing from "ids" are deleted. Audit
  // updated_redirect_uris.
  Result<SaveListResult> SaveRedirectURIs(const data::Client& client, std::string_view body,
                                          std::string_view loggedInUser) const;
  // The Web origins tab's save, the same way over {"clientId", "webOrigins", "ids"}; new
  // origins are stored trimmed and lower-cased. Audit updated_web_origins.
  Result<SaveListResult> SaveWebOrigins(const data::Client& client, std::string_view body,
                                        std::string_view loggedInUser) const;
  // The Permissions tab's save: body {"clientId", "assignedPermissionsIds"}, the complete set the
  // client is to hold; an unknown permission id is "permission not found". Audit
  // updated_client_permissions.
  Status SaveClientPermissions(const data::Client& client, std::string_view body,
                               std::string_view loggedInUser) const;
  // `clientIdentifier` is what the administrator typed to confirm. Removes the client with its
  // codes, refresh tokens, origins, redirect URIs, session links, consents and permission links;
  // audit deleted_client.
  Status DeleteClient(const data::Client& client, std::string_view clientIdentifier,
                      std::string_view loggedInUser) const;

 private:
  data::Database& db_;
  const Random& random_;
  IdentifierValidator identifiers_;
};

}  // namespace quillora::core
