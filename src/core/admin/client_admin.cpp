/*
 * Carries out the console's reads and changes of clients against the database. A change to an
 * existing client first refuses the system-level client, then checks the input, writes, and logs
 * an audit event only once the writes have succeeded. The tab updates work on a copy of the
 * caller's client, so the object passed in keeps its old values. The two list editors share one
 * template, SaveList, and supply their differences as a set of rules; permissions are saved by a
 * similar comparison of wanted and held ids.
 */
#include "core/admin/client_admin.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>

#include "common/text.hpp"
#include "common/try.hpp"
#include "core/admin/admin_rules.hpp"
#include "core/admin/client_uri_rules.hpp"
#include "core/admin/console_json.hpp"
#include "data/enums.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

constexpr std::string_view kEditSystemClient = "trying to edit a system level client";

// Gives the audit events one signed 64-bit form for record ids.
log::AuditValue AuditId(data::Id id) {
  return static_cast<std::int64_t>(id);
}

// A decimal integer with an optional sign; nothing else, and nothing out of range.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  text = TrimSpace(text);
  // std::from_chars accepts a leading minus but no plus, so the plus is removed by hand. Without
  // the inner check "+-5" would then be read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed: " 300 " is trimmed and gives 300, while "300s" stops at the
  // "s" and gives nothing. A number beyond 64 bits is reported through ec.
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// The returned Status tests true when the change may go on, so `!refused` at the call sites means
// that the client is the system-level one and the error is to be passed back.
Status RefuseSystemClient(const data::Client& client, std::string_view message) {
  if (client.IsSystemLevelClient()) {
    return Fail(std::string(message));
  }
  return {};
}

// What differs between the list editors.
template <typename Row>
struct ListRules {
  // The key of the list in the posted body; What, below, names one entry in error messages.
  const char* EntriesName;
  const char* What;
  const char* AuditEvent;
  // A reference into the caller's client, so the rules must not outlive it.
  const std::vector<Row>& Stored;
  // Applied before both the check and the save, so that the text that was checked is the text that
  // is stored.
  std::function<std::string(std::string_view)> Normalise;
  // Returns the message to show for a bad entry, or nothing when the entry is acceptable.
  std::function<std::optional<std::string>(std::string_view)> Refusal;
  std::function<Status(const std::string&)> Save;
  std::function<Status(data::Id)> Delete;
};

}  // namespace

ClientTokensForm ClientTokensForm::Of(const data::Client& client) {
  // The values are matched to the fields by position, so their order must follow the struct.
  // Numbers become plain decimal texts, 300 giving "300", which UpdateTokens can parse again.
  return {std::to_string(client.TokenExpirationInSeconds),
          std::to_string(client.RefreshTokenOfflineIdleTimeoutInSeconds),
          std::to_string(client.RefreshTokenOfflineMaxLifetimeInSeconds),
          client.IncludeOpenIDConnectClaimsInAccessToken};
}

ClientAdminService::ClientAdminService(data::Database& db, const Random& random)
    : db_(db), random_(random) {}

ClientAdminService::ClientAdminService(data::Database& db)
    : ClientAdminService(db, security::SystemRandomSource()) {}

Result<std::vector<data::Client>> ClientAdminService::GetClients() const {
  return db_.GetClients();
}

Result<data::Client> ClientAdminService::GetClient(std::string_view clientIdText) const {
  auto id = ParseRecordId(clientIdText, "clientId");
  if (!id) {
    return Fail(id.error());
  }
  // Two layers are checked in turn: the outer result tells whether the lookup worked, the inner
  // optional whether a row was found. Only then may both be dereferenced, as the return below
  // does.
  auto client = db_.GetClientById(*id);
  if (!client) {
    return Fail(client.error());
  }
  if (!client->has_value()) {
    return Fail("client not found");
  }
  return std::move(**client);
}

Result<std::string> ClientAdminService::GenerateNewSecret() const {
  std::string secret = security::GenerateSecureRandomString(random_, kSecretLength);
  // The length is the only sign of failure looked at here. It is also the length
  // UpdateAuthentication demands, so a generated secret that is posted back unchanged passes
  // there.
  if (secret.size() != kSecretLength) {
    return Fail("unable to generate a client secret: the random source failed");
  }
  return secret;
}

Result<data::Client> ClientAdminService::CreateClient(const NewClientInput& input,
                                                      const data::Settings& settings,
                                                      std::string_view loggedInUser) const {
  const std::string_view identifier = TrimSpace(input.ClientIdentifier);
  const std::string_view description = TrimSpace(input.Description);
  // The checks run from cheap to costly, and the first failure is the one message the page gets.
  // The database is asked only about an identifier that is present and well formed.
  if (identifier.empty()) {
    return FailValidation("", "Client identifier is required.");
  }
  if (DescriptionTooLong(description)) {
    return FailValidation("", DescriptionLengthMessage());
  }
  if (auto valid = identifiers_.ValidateIdentifier(identifier, true); !valid) {
    return Fail(valid.error());
  }
  auto existing = db_.GetClientByClientIdentifier(std::string(identifier));
  if (!existing) {
    return Fail(existing.error());
  }
  if (existing->has_value()) {
    return FailValidation("", "The client identifier is already in use.");
  }

  // Drawn only after the input has been accepted. The plain secret stays in this local; the record
  // gets the encrypted form, and GetClientSecret needs the same settings key to read it back.
  auto secret = GenerateNewSecret();
  if (!secret) {
    return Fail(secret.error());
  }
  auto encrypted = security::EncryptText(*secret, settings.AESEncryptionKey);
  if (!encrypted) {
    return Fail(encrypted.error().Wrap("unable to encrypt the client secret"));
  }

  data::Client client;
  client.ClientIdentifier = SanitizedAndTrimmed(identifier);
  client.Description = SanitizedAndTrimmed(description);
  client.ClientSecretEncrypted = std::move(*encrypted);
  // Being confidential goes together with the secret stored above; UpdateAuthentication clears the
  // secret when it makes a client public.
  client.IsPublic = false;
  client.ConsentRequired = false;
  client.Enabled = true;
  client.DefaultAcrLevel = std::string(data::kAcrLevel2);
  client.AuthorizationCodeEnabled = input.AuthorizationCodeEnabled;
  client.ClientCredentialsEnabled = input.ClientCredentialsEnabled;
  client.IncludeOpenIDConnectClaimsInAccessToken = data::String(data::ThreeStateSetting::Default);
  if (auto saved = db_.SaveClient(client); !saved) {
    return Fail(saved.error());
  }
  log::LogAudit("created_client", {{"clientId", AuditId(client.Id)},
                                   {"clientIdentifier", client.ClientIdentifier},
                                   {"loggedInUser", std::string(loggedInUser)}});
  return client;
}

Status ClientAdminService::UpdateSettings(const data::Client& client,
                                          const ClientSettingsInput& input,
                                          std::string_view loggedInUser) const {
  if (auto refused = RefuseSystemClient(client, kEditSystemClient); !refused) {
    return refused;
  }
  const std::string_view identifier = TrimSpace(input.ClientIdentifier);
  const std::string_view description = TrimSpace(input.Description);
  if (auto valid = identifiers_.ValidateIdentifier(identifier, true); !valid) {
    return valid;
  }
  auto existing = db_.GetClientByClientIdentifier(std::string(identifier));
  if (!existing) {
    return Fail(existing.error());
  }
  // The lookup also finds the client being edited when its identifier is unchanged, so only a
  // match with a different id counts as taken.
  if (existing->has_value() && (*existing)->Id != client.Id) {
    return FailValidation("", "The client identifier is already in use.");
  }
  if (DescriptionTooLong(description)) {
    return FailValidation("", DescriptionLengthMessage());
  }

  data::Client updated = client;
  updated.ClientIdentifier = SanitizedAndTrimmed(identifier);
  updated.Description = SanitizedAndTrimmed(description);
  updated.Enabled = input.Enabled;
  updated.ConsentRequired = input.ConsentRequired;
  // Tests the stored flag, as this form does not carry it. With the flow off, the posted level is
  // not even parsed and the copy keeps the stored one, so an empty or unknown text does no harm
  // then.
  if (client.AuthorizationCodeEnabled) {
    auto level = data::AcrLevelFromString(input.DefaultAcrLevel);
    if (!level) {
      return Fail(level.error());
    }
    updated.DefaultAcrLevel = data::String(*level);
  }
  if (auto saved = db_.UpdateClientSettings(updated); !saved) {
    return saved;
  }
  log::LogAudit("updated_client_settings",
                {{"clientId", AuditId(client.Id)}, {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status ClientAdminService::UpdateTokens(const data::Client& client, ClientTokensForm& form,
                                        std::string_view loggedInUser) const {
  if (auto refused = RefuseSystemClient(client, kEditSystemClient); !refused) {
    return refused;
  }
  // Taken before parsing, as the source for putting a bad field back to its stored text.
  const ClientTokensForm stored = ClientTokensForm::Of(client);
  // Pairs a form member with its two messages. The pointer to member lets one loop read a field
  // from `form` and from `stored` alike.
  struct Field {
    std::string ClientTokensForm::*text;
    const char* invalid;
    const char* tooLarge;
  };
  const Field fields[] = {
      {&ClientTokensForm::TokenExpirationInSeconds,
       "Invalid value for token expiration in seconds.",
       "Token expiration in seconds cannot be greater than "},
      {&ClientTokensForm::RefreshTokenOfflineIdleTimeoutInSeconds,
       "Invalid value for refresh token offline - idle timeout in seconds.",
       "Refresh token offline - idle timeout in seconds cannot be greater than "},
      {&ClientTokensForm::RefreshTokenOfflineMaxLifetimeInSeconds,
       "Invalid value for refresh token offline - max lifetime in seconds.",
       "Refresh token offline - max lifetime in seconds cannot be greater than "},
  };
  // Filled in the order of `fields`: 0 is the token expiration, 1 the idle timeout, 2 the maximum
  // lifetime. The comparison and the assignments below rely on these positions, so a reordered
  // table needs them changed too.
  std::int64_t values[3] = {};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    const Field& field = fields[i];
    auto value = ParseInteger(form.*field.text);
    // Only this case rewrites the form: with 300 stored, a posted "abc" becomes "300" again. A
    // number that is too large stays as typed. The loop ends at the first bad field, so later ones
    // are neither checked nor reset.
    if (!value) {
      form.*field.text = stored.*field.text;
      return FailValidation("", field.invalid);
    }
    // The limit itself is allowed: 160000000 passes and 160000001 is refused.
    if (*value > kMaxLifetimeInSeconds) {
      return FailValidation("", field.tooLarge + std::to_string(kMaxLifetimeInSeconds) + ".");
    }
    values[i] = *value;
  }
  // Runs after the loop because it needs both numbers. An idle timeout of 3600 with a maximum
  // lifetime of 1800 is refused; equal values pass.
  if (values[2] < values[1]) {
    return FailValidation("",
                          "Refresh token offline - idle timeout cannot be greater than max "
                          "lifetime.");
  }
  auto includeClaims =
      data::ThreeStateSettingFromString(form.IncludeOpenIDConnectClaimsInAccessToken);
  // An unknown choice is a plain error and not a validation message, unlike the number fields
  // above.
  if (!includeClaims) {
    return Fail(includeClaims.error());
  }

  data::Client updated = client;
  updated.TokenExpirationInSeconds = values[0];
  updated.RefreshTokenOfflineIdleTimeoutInSeconds = values[1];
  updated.RefreshTokenOfflineMaxLifetimeInSeconds = values[2];
  updated.IncludeOpenIDConnectClaimsInAccessToken = data::String(*includeClaims);
  if (auto saved = db_.UpdateClientTokens(updated); !saved) {
    return saved;
  }
  log::LogAudit("updated_client_tokens",
                {{"clientId", AuditId(client.Id)}, {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Result<std::string> ClientAdminService::GetClientSecret(const data::Client& client,
                                                        const data::Settings& settings) const {
  // A client without a secret, such as one made public, has nothing to decrypt; answering here
  // keeps that normal case from reaching DecryptText.
  if (client.ClientSecretEncrypted.empty()) {
    return std::string();
  }
  auto secret = security::DecryptText(client.ClientSecretEncrypted, settings.AESEncryptionKey);
  if (!secret) {
    return Fail(secret.error().Wrap("unable to decrypt the client secret"));
  }
  return secret;
}

Status ClientAdminService::UpdateAuthentication(const data::Client& client,
                                                std::string_view publicConfidential,
                                                std::string_view clientSecret,
                                                const data::Settings& settings,
                                                std::string_view loggedInUser) const {
  if (auto refused = RefuseSystemClient(client, kEditSystemClient); !refused) {
    return refused;
  }
  // The comparison is exact, so "Public" or an empty text matches neither choice and is an error.
  // Without the second test such a text would be handled as confidential.
  const bool isPublic = publicConfidential == "public";
  if (!isPublic && publicConfidential != "confidential") {
    return Fail("invalid value for publicConfidential");
  }
  data::Client updated = client;
  if (isPublic) {
    // The three fields change together: a public client keeps no secret, and the client
    // credentials flow is switched off with it. The posted secret is ignored on this branch.
    updated.IsPublic = true;
    updated.ClientSecretEncrypted.clear();
    updated.ClientCredentialsEnabled = false;
  } else {
    if (clientSecret.size() != kSecretLength) {
      return FailValidation("", "Invalid client secret. Please generate a new one.");
    }
    auto encrypted = security::EncryptText(clientSecret, settings.AESEncryptionKey);
    if (!encrypted) {
      return Fail(encrypted.error().Wrap("unable to encrypt the client secret"));
    }
    // The client credentials flag is left alone, so a client that was public stays without that
    // flow until UpdateOAuth2Flows turns it on.
    updated.IsPublic = false;
    updated.ClientSecretEncrypted = std::move(*encrypted);
  }
  if (auto saved = db_.UpdateClientAuthentication(updated); !saved) {
    return saved;
  }
  log::LogAudit("updated_client_authentication",
                {{"clientId", AuditId(client.Id)}, {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status ClientAdminService::UpdateOAuth2Flows(const data::Client& client,
                                             bool authorizationCodeEnabled,
                                             bool clientCredentialsEnabled,
                                             std::string_view loggedInUser) const {
  if (auto refused = RefuseSystemClient(client, kEditSystemClient); !refused) {
    return refused;
  }
  data::Client updated = client;
  updated.AuthorizationCodeEnabled = authorizationCodeEnabled;
  // Asking for client credentials on a public client is not refused: true is stored as false and
  // the call still succeeds.
  updated.ClientCredentialsEnabled = clientCredentialsEnabled && !client.IsPublic;
  if (auto saved = db_.UpdateClientOAuth2Flows(updated); !saved) {
    return saved;
  }
  log::LogAudit("updated_client_oauth2_flows",
                {{"clientId", AuditId(client.Id)}, {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status ClientAdminService::DeleteClient(const data::Client& client,
                                        std::string_view clientIdentifier,
                                        std::string_view loggedInUser) const {
  if (auto refused = RefuseSystemClient(client, "cannot delete system level client"); !refused) {
    return refused;
  }
  if (TrimSpace(clientIdentifier).empty()) {
    return FailValidation("", "Client identifier is required.");
  }
  // Compared exactly as typed, without trimming or case folding, so "Shop" does not confirm the
  // deletion of "shop". The trim above only separates a blank field from a wrong one.
  if (clientIdentifier != client.ClientIdentifier) {
    return FailValidation("", "Client identifier does not match the client being deleted.");
  }
  if (auto deleted = db_.DeleteClient(client.Id); !deleted) {
    return deleted;
  }
  // The identifier comes from the caller's object, which still holds it after the row is gone.
  log::LogAudit("deleted_client", {{"clientId", AuditId(client.Id)},
                                   {"clientIdentifier", client.ClientIdentifier},
                                   {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

namespace {

// ASCII lower case; other bytes as they are.
std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Tested by range and not with std::tolower, whose result depends on the locale.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The list editors' save: every entry is checked before anything is written, so a refused list
// changes nothing; then the new entries are stored and the stored ones left out deleted.
template <typename Row>
Result<SaveListResult> SaveList(const data::Client& client, std::string_view body,
                                const ListRules<Row>& rules, std::string_view loggedInUser) {
  QUILLORA_CHECK(RefuseSystemClient(client, kEditSystemClient));
  auto input = DecodeListInput(body, rules.EntriesName);
  if (!input) {
    return Fail(input.error());
  }
  // Guards against a body prepared for one client being applied to another, which would compare
  // its ids with the wrong stored rows.
  if (input->ClientId != client.Id) {
    return Fail("clientId mismatch: the body names another client than the path");
  }
  const auto stored = [&](data::Id id) {
    return std::any_of(rules.Stored.begin(), rules.Stored.end(),
                       [&](const Row& r) { return r.Id == id; });
  };
  // Ids and Entries are read with the same index, so they must be equally long. Take stored ids 4
  // and 7 and posted ids 4 and 0: this pass finds 4 and checks the second entry, the next pass
  // saves that entry, and the last loop deletes 7.
  for (std::size_t i = 0; i < input->Entries.size(); ++i) {
    const data::Id id = input->Ids[i];
    if (id != 0) {
      if (!stored(id)) {
        return Fail(std::string(rules.What) + " with Id " + std::to_string(id) +
                    " not found in client " + client.ClientIdentifier);
      }
      // The text of an entry with an id is not looked at, so a stored row can be kept or dropped
      // here but not edited.
      continue;
    }
    if (auto refusal = rules.Refusal(rules.Normalise(input->Entries[i]))) {
      // A refused entry is a successful Result carrying Success false, so the caller must look at
      // both.
      return SaveListResult{false, std::move(*refusal)};
    }
  }
  for (std::size_t i = 0; i < input->Entries.size(); ++i) {
    if (input->Ids[i] == 0) {
      QUILLORA_CHECK(rules.Save(rules.Normalise(input->Entries[i])));
    }
  }
  // Compares with the rows the client held when it was loaded, so those just saved are not
  // touched. An empty list deletes each of them.
  for (const Row& r : rules.Stored) {
    if (std::find(input->Ids.begin(), input->Ids.end(), r.Id) == input->Ids.end()) {
      QUILLORA_CHECK(rules.Delete(r.Id));
    }
  }
  log::LogAudit(rules.AuditEvent,
                {{"clientId", AuditId(client.Id)}, {"loggedInUser", std::string(loggedInUser)}});
  return SaveListResult{};
}

}  // namespace

Result<SaveListResult> ClientAdminService::SaveRedirectURIs(const data::Client& client,
                                                            std::string_view body,
                                                            std::string_view loggedInUser) const {
  // The initialisers follow the member order of ListRules. The lambdas capture `client` by
  // reference, which is sound because SaveList uses them only during this call.
  const ListRules<data::RedirectURI> rules{
      "redirectURIs",
      "redirect URI",
      "updated_redirect_uris",
      client.RedirectURIs,
      [](std::string_view entry) { return std::string(TrimSpace(entry)); },
      RedirectURIRefusal,
      [&](const std::string& uri) {
        data::RedirectURI row;
        row.URI = uri;
        row.ClientId = client.Id;
        return db_.SaveRedirectURI(row);
      },
      [&](data::Id id) { return db_.DeleteRedirectURI(id); },
  };
  return SaveList(client, body, rules, loggedInUser);
}

Result<SaveListResult> ClientAdminService::SaveWebOrigins(const data::Client& client,
                                                          std::string_view body,
                                                          std::string_view loggedInUser) const {
  // Differs from the redirect URIs in its normalising step: lower-casing comes before the refusal
  // check, so an origin typed in capitals is checked and stored in lower case.
  const ListRules<data::WebOrigin> rules{
      "webOrigins",
      "web origin",
      "updated_web_origins",
      client.WebOrigins,
      [](std::string_view entry) { return LowerCase(TrimSpace(entry)); },
      WebOriginRefusal,
      [&](const std::string& origin) {
        data::WebOrigin row;
        row.Origin = origin;
        row.ClientId = client.Id;
        return db_.SaveWebOrigin(row);
      },
      [&](data::Id id) { return db_.DeleteWebOrigin(id); },
  };
  return SaveList(client, body, rules, loggedInUser);
}

Status ClientAdminService::SaveClientPermissions(const data::Client& client, std::string_view body,
                                                 std::string_view loggedInUser) const {
  QUILLORA_CHECK(RefuseSystemClient(client, kEditSystemClient));
  QUILLORA_TRY(const ClientPermissionsInput input, DecodeClientPermissionsInput(body));
  if (input.ClientId != client.Id) {
    return Fail("clientId mismatch: the body names another client than the path");
  }
  const std::vector<data::Id>& assigned = input.AssignedPermissionsIds;
  // Looks at the permissions in the object passed in, so the caller must have loaded them;
  // otherwise held ids would count as new and none would be removed.
  const auto held = [&](data::Id id) {
    return std::any_of(client.Permissions.begin(), client.Permissions.end(),
                       [&](const data::Permission& p) { return p.Id == id; });
  };
  // Every new id must name a permission before any link changes.
  std::vector<data::Id> added;
  for (const data::Id id : assigned) {
    // Skips ids already linked and repeats within the list. With 1 and 2 held and 2, 3, 3
    // assigned, only 3 is added, and the last loop removes 1.
    if (held(id) || std::find(added.begin(), added.end(), id) != added.end()) {
      continue;
    }
    auto permission = db_.GetPermissionById(id);
    if (!permission) {
      return Fail(permission.error());
    }
    if (!permission->has_value()) {
      return Fail("permission not found");
    }
    added.push_back(id);
  }
  // Links are added before others are removed, so a failure while adding leaves the held
  // permissions in place.
  for (const data::Id id : added) {
    QUILLORA_CHECK(db_.AddClientPermission(client.Id, id));
  }
  for (const data::Permission& p : client.Permissions) {
    if (std::find(assigned.begin(), assigned.end(), p.Id) == assigned.end()) {
      QUILLORA_CHECK(db_.DeleteClientPermission(client.Id, p.Id));
    }
  }
  log::LogAudit("updated_client_permissions",
                {{"clientId", AuditId(client.Id)}, {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

}  // namespace quillora::core
