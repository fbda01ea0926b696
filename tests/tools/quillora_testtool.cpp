// Test helper: writes records into the database a running server uses (same QUILLORA_DB_*
// environment), so that end-to-end tests can set up clients, resources and users without the
// console, count rows to tell what a refused request left behind, and sign tokens with the
// server's key.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "core/auth/auth_context.hpp"
#include "core/auth/user_session_service.hpp"
#include "core/consent/code_issuer.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"
#include "data/enums.hpp"
#include "data/tables.hpp"
#include "data/uuid.hpp"
#include "security/crypto.hpp"

using namespace quillora;

namespace {

// Usage() prints this text after the problem it reports. main() matches the command and flag names
// by hand, so a new option has to be added both there and here.
constexpr std::string_view kUsage =
    "usage: quillora-testtool create-client <client-identifier> [options]\n"
    "       quillora-testtool create-resource <resource-identifier> [--permission <id>]...\n"
    "       quillora-testtool create-user <email> --password <password> [options]\n"
    "       quillora-testtool add-redirect-uri <client-identifier> <uri>\n"
    "       quillora-testtool create-group <group-identifier>\n"
    "       quillora-testtool issue-codes <client-identifier> --user <email> --redirect-uri "
    "<uri> [options]\n"
    "       quillora-testtool count <table>...\n"
    "       quillora-testtool sign-token <claims-json>\n"
    "       quillora-testtool forget-sign-in-failures all\n"
    "       quillora-testtool set-registration <smtp-port> [--no-email-verification]\n"
    "       quillora-testtool restore-console-access <email>\n"
    "create-client options:\n"
    "  --redirect-uri <uri>              a redirect URI (repeatable)\n"
    "  --web-origin <origin>             a web origin (repeatable)\n"
    "  --permission <resource:perm>      a permission the client holds (repeatable)\n"
    "  --secret <secret>                 a confidential client with this secret (default: "
    "public)\n"
    "  --acr-level <value>               the default ACR level (default: urn:quillora:pwd)\n"
    "  --consent-required                ask the user for consent\n"
    "  --client-credentials              enable the client credentials grant\n"
    "  --no-authorization-code           disable the authorization code flow\n"
    "  --disabled                        create the client disabled\n"
    "create-user options:\n"
    "  --password <password>             the user's password (required)\n"
    "  --given-name <name>, --family-name <name>\n"
    "  --permission <resource:perm>      a permission the user holds (repeatable)\n"
    "set-registration turns self-registration on (with e-mail verification unless told\n"
    "otherwise) and SMTP on, unencrypted and unauthenticated, to 127.0.0.1:<smtp-port> from\n"
    "noreply@example.test.\n"
    "issue-codes options (codes of one new user session, as a finished sign-in issues them):\n"
    "  --user <email>, --redirect-uri <uri>  the signed-in user and the redirect URI (required)\n"
    "  --scope <scope>                   the granted scope (default: openid)\n"
    "  --code-challenge <S256 challenge> the PKCE challenge (default: none)\n"
    "  --count <n>                       how many codes, one a line (default: 1)\n"
    "The database comes from QUILLORA_DB_TYPE, QUILLORA_DB_DSN, QUILLORA_DB_HOST, ... as for the "
    "server.\n"
    "Prints the new client's id, the new resource's id or the new user's subject. count prints\n"
    "the number of rows of each table named (users, user_sessions, codes, refresh_tokens, ...),\n"
    "one line each. sign-token prints an RS256 token over exactly the given claims, signed with\n"
    "the current signing key. restore-console-access enables the user with that e-mail address "
    "and\n"
    "grants authserver:admin-website and authserver:manage-account (what a locked-out console\n"
    "needs).\n";

// The defaults describe a create-client call without options: an enabled client that uses the
// authorization code flow only and asks for no consent. An empty secret makes the client public.
struct ClientArgs {
  std::string identifier;
  std::vector<std::string> redirectURIs;
  std::vector<std::string> webOrigins;
  std::vector<std::string> permissions;
  std::string secret;
  std::string acrLevel = std::string(data::kAcrLevel1);
  bool consentRequired = false;
  bool clientCredentials = false;
  bool authorizationCode = true;
  bool enabled = true;
};

// Exit status 2 stands for a wrong command line and 1, from Failed(), for an operation that did
// not succeed. Both write to standard error, so a script that captures standard output gets
// results only.
int Usage(std::string_view problem) {
  std::cerr << "quillora-testtool: " << problem << "\n" << kUsage;
  return 2;
}

int Failed(const Error& err) {
  std::cerr << "quillora-testtool: " << err.Message() << "\n";
  return 1;
}

// Each "resource:permission" scope as its stored permission.
Result<std::vector<data::Permission>> ResolvePermissions(data::Database& db,
                                                         const std::vector<std::string>& scopes) {
  // The first scope that cannot be resolved ends the call with an error, so a caller gets either
  // one permission per scope, in the order given, or none at all.
  std::vector<data::Permission> resolved;
  for (const std::string& scope : scopes) {
    // The first colon separates the two names: "authserver:manage-account" gives the resource
    // "authserver" and the permission "manage-account". Any further colon belongs to the
    // permission.
    const auto colon = scope.find(':');
    if (colon == std::string::npos) {
      return Fail("unable to find permission: expected resource:permission, got " + scope);
    }
    auto resource = db.GetResourceByResourceIdentifier(scope.substr(0, colon));
    // The lookups answer on two levels: the outer result says whether the query worked, the inner
    // value whether a row was found. Both have to be checked before the row is used, here and in
    // the commands below.
    if (!resource) {
      return Fail(resource.error());
    }
    if (!*resource) {
      return Fail("unable to find resource: " + scope.substr(0, colon));
    }
    auto permissions = db.GetPermissionsByResourceId((*resource)->Id);
    if (!permissions) {
      return Fail(permissions.error());
    }
    // The permission is searched for among those of this resource only, because two resources may
    // use the same permission identifier. The comparison is exact, including upper and lower case.
    const auto found =
        std::find_if(permissions->begin(), permissions->end(), [&](const data::Permission& p) {
          return p.PermissionIdentifier == scope.substr(colon + 1);
        });
    if (found == permissions->end()) {
      return Fail("unable to find permission: " + scope);
    }
    // The resource is already at hand, so it is attached here and callers receive the permission
    // with its resource filled in.
    found->Resource = **resource;
    resolved.push_back(*found);
  }
  return resolved;
}

// Everything that can be refused without writing comes first: the ACR level, the encryption of the
// secret and the permissions. The client is saved before its permissions are linked, because each
// link needs the client's id.
int CreateClient(data::Database& db, const ClientArgs& args) {
  // The parsed level is used for this check only; the client stores the text itself, further down.
  if (auto level = data::AcrLevelFromString(args.acrLevel); !level) {
    return Failed(level.error());
  }
  data::Client client;
  client.ClientIdentifier = args.identifier;
  client.Description = "Test client " + args.identifier;
  client.Enabled = args.enabled;
  client.ConsentRequired = args.consentRequired;
  client.IsPublic = args.secret.empty();
  client.AuthorizationCodeEnabled = args.authorizationCode;
  client.ClientCredentialsEnabled = args.clientCredentials;
  client.DefaultAcrLevel = args.acrLevel;
  client.IncludeOpenIDConnectClaimsInAccessToken = data::String(data::ThreeStateSetting::Default);
  // Only a confidential client needs the settings row, since that row holds the AES key for the
  // secret. A public client can therefore be created without reading the settings.
  if (!args.secret.empty()) {
    auto settings = db.GetSettings();
    if (!settings) {
      return Failed(settings.error());
    }
    if (!*settings) {
      return Failed(Error("unable to encrypt the client secret: the database is not seeded"));
    }
    auto encrypted = security::EncryptText(args.secret, (*settings)->AESEncryptionKey);
    if (!encrypted) {
      return Failed(encrypted.error());
    }
    client.ClientSecretEncrypted = std::move(*encrypted);
  }
  // Redirect URIs and web origins travel inside the client object. They carry no client id at this
  // point, because the client has none until it is saved.
  for (const std::string& uri : args.redirectURIs) {
    data::RedirectURI r;
    r.URI = uri;
    client.RedirectURIs.push_back(std::move(r));
  }
  for (const std::string& origin : args.webOrigins) {
    data::WebOrigin o;
    o.Origin = origin;
    client.WebOrigins.push_back(std::move(o));
  }

  // Resolved before anything is written, so that a typo leaves no half-made client behind.
  auto permissions = ResolvePermissions(db, args.permissions);
  if (!permissions) {
    return Failed(permissions.error());
  }
  std::vector<data::Id> permissionIds;
  for (const data::Permission& p : *permissions) {
    permissionIds.push_back(p.Id);
  }

  // Saving fills in client.Id, which the permission links and the printed line below depend on.
  if (auto saved = db.SaveClient(client); !saved) {
    return Failed(saved.error());
  }
  for (const data::Id permissionId : permissionIds) {
    if (auto added = db.AddClientPermission(client.Id, permissionId); !added) {
      return Failed(added.error());
    }
  }
  std::cout << client.Id << "\n";
  return 0;
}

struct ResourceArgs {
  std::string identifier;
  std::vector<std::string> permissions;
};

// The resource is saved first, because every permission stores its id. The --permission values are
// bare identifiers here, such as "read", and not the resource:permission form that create-client
// and create-user take.
int CreateResource(data::Database& db, const ResourceArgs& args) {
  data::Resource resource;
  resource.ResourceIdentifier = args.identifier;
  resource.Description = "Test resource " + args.identifier;
  if (auto saved = db.SaveResource(resource); !saved) {
    return Failed(saved.error());
  }
  for (const std::string& identifier : args.permissions) {
    data::Permission permission;
    permission.PermissionIdentifier = identifier;
    permission.Description = "Test permission " + identifier;
    permission.ResourceId = resource.Id;
    if (auto saved = db.SavePermission(permission); !saved) {
      return Failed(saved.error());
    }
  }
  std::cout << resource.Id << "\n";
  return 0;
}

// Creates the group with nothing but its identifier and description. The id printed is the one
// that SaveGroup filled in.
int CreateGroup(data::Database& db, const std::string& identifier) {
  data::Group group;
  group.GroupIdentifier = identifier;
  group.Description = "Test group " + identifier;
  if (auto saved = db.SaveGroup(group); !saved) {
    return Failed(saved.error());
  }
  std::cout << group.Id << "\n";
  return 0;
}

// The names may stay empty and are then stored that way, while CreateUser refuses an empty
// password.
struct UserArgs {
  std::string email;
  std::string password;
  std::string givenName;
  std::string familyName;
  std::vector<std::string> permissions;
};

// Permissions, password hash and subject are all prepared before the single SaveUser call, so a
// failure in any of them leaves no user behind.
int CreateUser(data::Database& db, const UserArgs& args) {
  // A flag that was never given cannot be noticed while flags are parsed, so the check is made
  // here. It also refuses a password given as an empty argument.
  if (args.password.empty()) {
    return Usage("create-user needs --password");
  }
  auto permissions = ResolvePermissions(db, args.permissions);
  if (!permissions) {
    return Failed(permissions.error());
  }
  auto hash = security::HashPassword(args.password);
  if (!hash) {
    return Failed(hash.error());
  }
  data::User user;
  user.Enabled = true;
  user.Subject = data::NewUuid();
  // NewUuid reports failure through an empty string and not through an error result. Without this
  // check a user with an empty subject would be saved.
  if (user.Subject.empty()) {
    return Failed(Error("unable to generate a subject: the secure random source failed"));
  }
  user.Email = args.email;
  // The address is marked as verified straight away, because this command sends no verification
  // message.
  user.EmailVerified = true;
  user.GivenName = args.givenName;
  user.FamilyName = args.familyName;
  user.PasswordHash = std::move(*hash);
  // The permissions are handed to SaveUser as part of the user, whereas CreateClient adds each
  // link with a call of its own.
  user.Permissions = std::move(*permissions);
  if (auto saved = db.SaveUser(user); !saved) {
    return Failed(saved.error());
  }
  std::cout << user.Subject << "\n";
  return 0;
}

// Gives the console back to an existing user: enabled, with the account and console permissions.
int RestoreConsoleAccess(data::Database& db, const std::string& email) {
  auto user = db.GetUserByEmail(email);
  if (!user) {
    return Failed(user.error());
  }
  if (!*user) {
    return Failed(Error("no user with the e-mail address " + email));
  }
  // Both permissions are resolved before the user is changed, so a database that lacks one of them
  // leaves the user as it was.
  auto permissions =
      ResolvePermissions(db, {"authserver:admin-website", "authserver:manage-account"});
  if (!permissions) {
    return Failed(permissions.error());
  }
  data::User& found = **user;
  found.Enabled = true;
  // This has to be a copy, not a reference: the list it comes from is emptied just below, and the
  // loop at the end still needs to know what the user held.
  const std::vector<data::Permission> held = found.Permissions;
  // With these lists empty, SaveUser receives only the user's own fields. The loop below adds
  // nothing for a permission in `held`, so it relies on SaveUser leaving stored links alone when a
  // list is empty.
  found.Groups.clear();
  found.Permissions.clear();
  found.Attributes.clear();
  if (auto saved = db.SaveUser(found); !saved) {
    return Failed(saved.error());
  }
  for (const data::Permission& p : *permissions) {
    // Permissions are compared by id. One that the user already holds is skipped, so its link is
    // not added a second time.
    const bool holds = std::any_of(held.begin(), held.end(),
                                   [&](const data::Permission& h) { return h.Id == p.Id; });
    if (!holds) {
      if (auto added = db.AddUserPermission(found.Id, p.Id); !added) {
        return Failed(added.error());
      }
    }
  }
  std::cout << found.Subject << "\n";
  return 0;
}

// Flags of the form --name <value>; `handle` answers false for a flag it does not know.
template <typename Handle>
int ParseFlags(const std::vector<std::string>& args, Handle handle) {
  // Parsing starts at index 2, because args[0] is the command and args[1] the identifier or other
  // main argument. The result is 0 when every flag was accepted, otherwise the exit status to
  // return.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Calling `value` consumes the next argument by moving `i`, so the loop does not take it for a
    // flag. With "create-client app --secret s1", `i` is 2 at --secret, becomes 3 inside `value`,
    // and the loop then ends at 4. `flag` was bound before the move and still names the option in
    // the error message.
    const auto value = [&](std::string& out) {
      // A flag at the very end has no value left to take. The handler then answers false, and the
      // option is reported as incomplete.
      if (i + 1 >= args.size()) {
        return false;
      }
      out = args[++i];
      return true;
    };
    if (!handle(flag, value)) {
      return Usage("unknown or incomplete option " + flag);
    }
  }
  return 0;
}

// Only the tables the schema declares can be named, so the statement below is one of a fixed
// set whatever the argument says.
constexpr std::array kCountableTables = {
    data::Table<data::Client>::kName,         data::Table<data::Permission>::kName,
    data::Table<data::User>::kName,           data::Table<data::UserConsent>::kName,
    data::Table<data::UserSession>::kName,    data::Table<data::UserSessionClient>::kName,
    data::Table<data::RedirectURI>::kName,    data::Table<data::WebOrigin>::kName,
    data::Table<data::Code>::kName,           data::Table<data::KeyPair>::kName,
    data::Table<data::Settings>::kName,       data::Table<data::PreRegistration>::kName,
    data::Table<data::Resource>::kName,       data::Table<data::Group>::kName,
    data::Table<data::GroupAttribute>::kName, data::Table<data::UserAttribute>::kName,
    data::Table<data::RefreshToken>::kName,   data::Table<data::HttpSession>::kName,
};
// The link tables that a deletion must leave without rows naming what it deleted.
constexpr std::array kCountableLinkTables = {data::kUsersGroups.name,
                                             data::kGroupsPermissions.name};

// One line per table, in the order given.
int Count(data::Database& db, const std::vector<std::string>& tables) {
  // Every name is checked before the first count, so a misspelt one yields the usage text and no
  // partial output.
  for (const std::string& table : tables) {
    if (std::find(kCountableTables.begin(), kCountableTables.end(), table) ==
            kCountableTables.end() &&
        std::find(kCountableLinkTables.begin(), kCountableLinkTables.end(), table) ==
            kCountableLinkTables.end()) {
      return Usage("count: not a table of the schema: " + table);
    }
  }
  for (const std::string& table : tables) {
    auto rows =
        db.WithSession("unable to count rows", [&](data::Connection& c) -> Result<long long> {
          // A table name cannot be bound as a statement parameter, so it is put into the text,
          // quoted in the way of the engine in use.
          return c.Scalar<long long>("SELECT COUNT(*) FROM " + c.dialect().Quote(table))
              .value_or(0);
        });
    if (!rows) {
      return Failed(rows.error());
    }
    std::cout << *rows << "\n";
  }
  return 0;
}

// Builds a token in the JWS compact form, header.claims.signature, each part encoded as base64url.
// No claim is added or checked, so a test can sign an expired token or one that lacks a required
// claim.
int SignToken(data::Database& db, std::string_view claimsText) {
  // With exceptions turned off, text that does not parse gives a discarded value. That is not an
  // object either, so the check below catches malformed JSON as well as arrays and plain values.
  const nlohmann::json claims = nlohmann::json::parse(claimsText, nullptr, false);
  if (!claims.is_object()) {
    return Usage("sign-token: the claims are not a JSON object");
  }
  auto keyPair = db.GetCurrentSigningKey();
  if (!keyPair) {
    return Failed(keyPair.error());
  }
  if (!*keyPair) {
    return Failed(Error("unable to sign: no current signing key"));
  }
  auto key = security::ParsePrivateKeyPEM((*keyPair)->PrivateKeyPEM);
  if (!key) {
    return Failed(key.error());
  }
  // The ordered type keeps the header fields in the order they are added. The claims use the plain
  // type, which sorts keys, so they may come out in another order than they were typed.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["alg"] = "RS256";
  header["kid"] = (*keyPair)->KeyIdentifier;
  header["typ"] = "JWT";
  // The signature covers exactly this text, dot included. The same string is printed below,
  // because encoding the parts again in any other way would make the signature invalid.
  const std::string input = security::Base64UrlEncode(DumpJson(header)) + "." +
                            security::Base64UrlEncode(DumpJson(claims));
  auto signature = security::SignRS256(*key, input);
  if (!signature) {
    return Failed(signature.error());
  }
  std::cout << input << "." << security::Base64UrlEncode(*signature) << "\n";
  return 0;
}

// For a client made elsewhere (in the console, for example); prints the redirect URI's id.
int AddRedirectURI(data::Database& db, const std::string& clientIdentifier,
                   const std::string& uri) {
  auto client = db.GetClientByClientIdentifier(clientIdentifier);
  if (!client) {
    return Failed(client.error());
  }
  if (!*client) {
    return Failed(Error("no client " + clientIdentifier));
  }
  // Only this one row is written, tied to the client by its id; the client itself is not saved
  // again. The URI is stored as given.
  data::RedirectURI redirectURI;
  redirectURI.URI = uri;
  redirectURI.ClientId = (*client)->Id;
  if (auto saved = db.SaveRedirectURI(redirectURI); !saved) {
    return Failed(saved.error());
  }
  std::cout << redirectURI.Id << "\n";
  return 0;
}

// Changes a copy of the settings row and saves it whole, so the settings not named here keep their
// values. On success nothing is printed and the exit status alone tells the result.
int SetRegistration(data::Database& db, const std::string& smtpPort, bool emailVerification) {
  auto settings = db.GetSettings();
  if (!settings) {
    return Failed(settings.error());
  }
  if (!*settings) {
    return Failed(Error("no settings row"));
  }
  data::Settings s = **settings;
  s.SelfRegistrationEnabled = true;
  s.SelfRegistrationRequiresEmailVerification = emailVerification;
  s.SMTPEnabled = true;
  s.SMTPHost = "127.0.0.1";
  s.SMTPPort = std::atoi(smtpPort.c_str());
  s.SMTPEncryption = "none";
  // An earlier setup may have left credentials in the row. They are cleared so that the connection
  // to the test's mail server is made without authentication.
  s.SMTPUsername.clear();
  s.SMTPPasswordEncrypted.clear();
  s.SMTPFromName = "Quillora";
  s.SMTPFromEmail = "noreply@example.test";
  if (auto saved = db.SaveSettings(s); !saved) {
    return Failed(saved.error());
  }
  return 0;
}

// main() makes sure that user and redirectURI are not empty and that count is at least 1 before it
// calls IssueCodes. An empty codeChallenge stands for a request without PKCE.
struct CodeArgs {
  std::string client;
  std::string user;
  std::string redirectURI;
  std::string scope = "openid";
  std::string codeChallenge;
  int count = 1;
};

// Starts one user session for the user at the client and prints `count` authorization codes
// of it, each through the code issuer as the end of a password sign-in issues them.
int IssueCodes(data::Database& db, const CodeArgs& args) {
  auto client = db.GetClientByClientIdentifier(args.client);
  if (!client) {
    return Failed(client.error());
  }
  if (!*client) {
    return Failed(Error("unable to find client: " + args.client));
  }
  auto user = db.GetUserByEmail(args.user);
  if (!user) {
    return Failed(user.error());
  }
  if (!*user) {
    return Failed(Error("unable to find user: " + args.user));
  }
  const SystemClock clock;
  const Random& random = security::SystemRandomSource();
  core::UserSessionService sessions(db, clock, random);
  // The session is started once, outside the loop, so all the codes printed belong to it. "pwd"
  // and Level1 record it as a password sign-in.
  auto session =
      sessions.startNewUserSession((*user)->Id, (*client)->Id, "pwd", data::AcrLevel::Level1,
                                   "127.0.0.1:0", "quillora-testtool");
  if (!session) {
    return Failed(session.error());
  }
  core::CreateCodeInput input;
  // This field takes the client's textual identifier, while the session above was started with the
  // id of its row. The user is given by row id in both places.
  input.ClientId = args.client;
  input.RedirectURI = args.redirectURI;
  input.ResponseType = "code";
  input.SetScope(args.scope);
  // The challenge and its method are set together or not at all, so a code never carries a method
  // without a challenge.
  if (!args.codeChallenge.empty()) {
    input.CodeChallenge = args.codeChallenge;
    input.CodeChallengeMethod = "S256";
  }
  input.IpAddress = "127.0.0.1";
  input.UserAgent = "quillora-testtool";
  // These values are copied from the session and not written out again, so the codes agree with
  // the session they name.
  input.AcrLevel = session->AcrLevel;
  input.AuthMethods = session->AuthMethods;
  input.AuthTime = session->AuthTime;
  input.UserId = (*user)->Id;
  input.AuthCompleted = true;
  input.SessionIdentifier = session->SessionIdentifier;
  const core::CodeIssuer issuer(db, random);
  // The same input serves every round and each call creates a new code. Codes are printed as they
  // are made: if the third of five fails, two lines are already out and the exit status is 1.
  for (int i = 0; i < args.count; ++i) {
    auto code = issuer.CreateAuthCode(input);
    if (!code) {
      return Failed(code.error());
    }
    std::cout << code->Code << "\n";
  }
  return 0;
}

// InitConfig has to run first, because FromRegistry builds the database configuration from the
// values it loads.
Result<std::unique_ptr<data::Database>> OpenDatabase() {
  config::InitConfig();
  // Opened as it is: the server that owns the database has migrated and seeded it.
  return data::Database::Open(data::DatabaseConfig::FromRegistry());
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the command and args[1] its first argument.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Every command needs at least one argument, so the code below may read args[1] without checking
  // the size again.
  if (args.size() < 2) {
    return Usage(args.empty() ? "no command" : "expected <command> <identifier>");
  }
  const std::string& command = args[0];
  // This command has nothing to identify, so the word "all" fills the argument that the check
  // above demands. Any other word falls through to the unknown command message at the end.
  if (command == "forget-sign-in-failures" && args.size() == 2 && args[1] == "all") {
    // Clears the counts and waits of the sign-in throttle, for suites that sign in wrongly on
    // purpose many times from one address.
    auto db = OpenDatabase();
    if (!db) {
      return Failed(db.error());
    }
    Status cleared =
        (*db)->WithSession("unable to forget sign-in failures", [](data::Connection& c) {
          c.Exec("DELETE FROM " + c.dialect().Quote("sign_in_throttles"));
        });
    return cleared ? 0 : Failed(cleared.error());
  }
  // count takes any number of tables, whereas sign-token takes exactly one argument, so claims
  // containing spaces must be quoted in the shell.
  if (command == "count" || (command == "sign-token" && args.size() == 2)) {
    auto db = OpenDatabase();
    if (!db) {
      return Failed(db.error());
    }
    if (command == "count") {
      return Count(**db, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    return SignToken(**db, args[1]);
  }
  using Value = std::function<bool(std::string&)>;

  if (command == "create-client") {
    ClientArgs client;
    client.identifier = args[1];
    if (int bad = ParseFlags(args, [&](const std::string& flag, const Value& value) {
          std::string v;
          // `value(v)` stands after the comparison so that an argument is consumed only once the
          // flag has matched. If the value is missing, the remaining comparisons fail too and the
          // last branch answers false. Repeatable flags append to a list; for --secret and
          // --acr-level the last one given wins.
          if (flag == "--redirect-uri" && value(v)) {
            client.redirectURIs.push_back(v);
          } else if (flag == "--web-origin" && value(v)) {
            client.webOrigins.push_back(v);
          } else if (flag == "--permission" && value(v)) {
            client.permissions.push_back(v);
          } else if (flag == "--secret" && value(v)) {
            client.secret = v;
          } else if (flag == "--acr-level" && value(v)) {
            client.acrLevel = v;
          } else if (flag == "--consent-required") {
            client.consentRequired = true;
          } else if (flag == "--client-credentials") {
            client.clientCredentials = true;
          } else if (flag == "--no-authorization-code") {
            client.authorizationCode = false;
          } else if (flag == "--disabled") {
            client.enabled = false;
          } else {
            return false;
          }
          return true;
        })) {
      return bad;
    }
    // The database is opened only after the flags have been accepted, so a mistyped option is
    // reported without any connection being made.
    auto db = OpenDatabase();
    return db ? CreateClient(**db, client) : Failed(db.error());
  }

  if (command == "create-group" && args.size() == 2) {
    auto db = OpenDatabase();
    return db ? CreateGroup(**db, args[1]) : Failed(db.error());
  }

  if (command == "create-resource") {
    ResourceArgs resource;
    resource.identifier = args[1];
    // The only flag is --permission, and each use adds one more permission to create along with
    // the resource.
    if (int bad = ParseFlags(args, [&](const std::string& flag, const Value& value) {
          std::string v;
          if (flag == "--permission" && value(v)) {
            resource.permissions.push_back(v);
            return true;
          }
          return false;
        })) {
      return bad;
    }
    auto db = OpenDatabase();
    return db ? CreateResource(**db, resource) : Failed(db.error());
  }

  if (command == "create-user") {
    UserArgs user;
    user.email = args[1];
    // A missing --password passes this stage, since the handler sees only the flags that were
    // given; CreateUser reports it.
    if (int bad = ParseFlags(args, [&](const std::string& flag, const Value& value) {
          std::string v;
          if (flag == "--password" && value(v)) {
            user.password = v;
          } else if (flag == "--given-name" && value(v)) {
            user.givenName = v;
          } else if (flag == "--family-name" && value(v)) {
            user.familyName = v;
          } else if (flag == "--permission" && value(v)) {
            user.permissions.push_back(v);
          } else {
            return false;
          }
          return true;
        })) {
      return bad;
    }
    auto db = OpenDatabase();
    return db ? CreateUser(**db, user) : Failed(db.error());
  }

  if (command == "set-registration") {
    bool emailVerification = true;
    // The handler leaves its second parameter unnamed because its only flag is a plain switch.
    // args[1] is the SMTP port here, not an identifier.
    if (int bad = ParseFlags(args, [&](const std::string& flag, const Value&) {
          if (flag != "--no-email-verification") {
            return false;
          }
          emailVerification = false;
          return true;
        })) {
      return bad;
    }
    auto db = OpenDatabase();
    return db ? SetRegistration(**db, args[1], emailVerification) : Failed(db.error());
  }

  if (command == "restore-console-access") {
    auto db = OpenDatabase();
    return db ? RestoreConsoleAccess(**db, args[1]) : Failed(db.error());
  }

  if (command == "issue-codes") {
    CodeArgs codes;
    codes.client = args[1];
    std::string count;
    if (int bad = ParseFlags(args, [&](const std::string& flag, const Value& value) {
          std::string v;
          if (flag == "--user" && value(v)) {
            codes.user = v;
          } else if (flag == "--redirect-uri" && value(v)) {
            codes.redirectURI = v;
          } else if (flag == "--scope" && value(v)) {
            codes.scope = v;
          } else if (flag == "--code-challenge" && value(v)) {
            codes.codeChallenge = v;
          } else if (flag == "--count" && value(count)) {
            // atoi gives 0 for text that does not start with a number, so "--count abc" is refused
            // by the check below, just like 0 or a negative count.
            codes.count = std::atoi(count.c_str());
          } else {
            return false;
          }
          return true;
        })) {
      return bad;
    }
    // Required flags can be checked only after the whole command line has been read. This happens
    // before the database is opened, so an incomplete call starts no user session.
    if (codes.user.empty() || codes.redirectURI.empty() || codes.count < 1) {
      return Usage("issue-codes needs --user, --redirect-uri and a positive --count");
    }
    auto db = OpenDatabase();
    return db ? IssueCodes(**db, codes) : Failed(db.error());
  }

  if (command == "add-redirect-uri") {
    // Both values are positional, so the exact number of arguments is checked here and ParseFlags
    // is not used.
    if (args.size() != 3) {
      return Usage("add-redirect-uri needs <client-identifier> <uri>");
    }
    auto db = OpenDatabase();
    return db ? AddRedirectURI(**db, args[1], args[2]) : Failed(db.error());
  }

  // A known command can also end up here: create-group, sign-token and forget-sign-in-failures
  // match only with exactly one argument after the name.
  return Usage("unknown command " + command);
}
