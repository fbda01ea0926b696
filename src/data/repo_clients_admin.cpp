// The console's edits of one client: each writes only the columns of the page that edits them,
// so a save never brings back what another page changed in the meantime (its loaded relations
// in particular are not written, unlike SaveClient, which adds every link it holds).
#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

Status Database::UpdateClientSettings(const Client& client) {
  return WithSession("unable to save client in database", [&](Connection& c) {
    c.Exec(
        "UPDATE clients SET client_identifier = :ci, description = :d, enabled = :e, "
        "consent_required = :cr, default_acr_level = :acr, updated_at = :now WHERE id = :id",
        client.ClientIdentifier, client.Description, client.Enabled, client.ConsentRequired,
        client.DefaultAcrLevel, c.Now(), client.Id);
  });
}

Status Database::UpdateClientTokens(const Client& client) {
  return WithSession("unable to save client in database", [&](Connection& c) {
    c.Exec(
        "UPDATE clients SET token_expiration_in_seconds = :te, "
        "refresh_token_offline_idle_timeout_in_seconds = :it, "
        "refresh_token_offline_max_lifetime_in_seconds = :ml, "
        "include_open_id_connect_claims_in_access_token = :oidc, updated_at = :now WHERE id = :id",
        client.TokenExpirationInSeconds, client.RefreshTokenOfflineIdleTimeoutInSeconds,
        client.RefreshTokenOfflineMaxLifetimeInSeconds,
        client.IncludeOpenIDConnectClaimsInAccessToken, c.Now(), client.Id);
  });
}

Status Database::UpdateClientAuthentication(const Client& client) {
  return WithSession("unable to save client in database", [&](Connection& c) {
    c.Exec(
        "UPDATE clients SET is_public = :p, client_secret_encrypted = :s, "
        "client_credentials_enabled = :cc, updated_at = :now WHERE id = :id",
        client.IsPublic, c.dialect().BytesParameter(client.ClientSecretEncrypted),
        client.ClientCredentialsEnabled, c.Now(), client.Id);
  });
}

Status Database::UpdateClientOAuth2Flows(const Client& client) {
  return WithSession("unable to save client in database", [&](Connection& c) {
    c.Exec(
        "UPDATE clients SET authorization_code_enabled = :ac, client_credentials_enabled = :cc, "
        "updated_at = :now WHERE id = :id",
        client.AuthorizationCodeEnabled, client.ClientCredentialsEnabled, c.Now(), client.Id);
  });
}

}  // namespace quillora::data
