// The repository: the process's one database (SQLite or MySQL), its migration and first-run
// seed, and the operations every other layer reads and writes through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "data/dialect.hpp"
#include "data/entities.hpp"

namespace quillora::data {

class Connection;
class SessionPool;
struct RowCache;

// Where the database is; read from the configuration registry by FromRegistry.
struct DatabaseConfig {
  std::string Type;  // "sqlite", "mysql" or "postgres", exactly
  std::string DSN;   // SQLite: a file name or URI; empty for the shared in-memory database
  std::string Host;
  std::int64_t Port = 0;
  std::string DbName;
  std::string Username;
  std::string Password;
  std::string SSLMode;  // PostgreSQL's sslmode (disable, prefer, require, verify-full, ...)
  bool TraceAll = false;

  static DatabaseConfig FromRegistry();
};

namespace detail {
template <class R>
struct ResultOf {
  using type = Result<R>;
};
template <>
struct ResultOf<void> {
  using type = Status;
};
template <class T>
struct ResultOf<Result<T>> {
  using type = Result<T>;
};
template <>
struct ResultOf<Status> {
  using type = Status;
};
}  // namespace detail

// One page of a paginated list and the total number of rows (0 when the page is empty).
template <class T>
struct Page {
  std::vector<T> Rows;
  int Total = 0;
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Connects without migrating or seeding (NewDatabase does all three). Errors: "unable to
  // create database: ...", "unable to open database: ...", "unsupported database type: ...".
  static Result<std::unique_ptr<Database>> Open(const DatabaseConfig& config);

  // Brings the schema up to date: creates what is missing, alters changed declarations on MySQL,
  // never drops. Returns the number of schema statements it ran (0 when nothing was missing).
  Result<int> migrate();
  // True exactly when reading the first settings row reports that there is none.
  bool isDbEmpty();
  // First-run contents; logs "no need to seed" when the settings row exists.
  Status seed();
  Status seedLocked();

  const Dialect& dialect() const { return dialect_; }
  // The time source of created_at/updated_at (the system clock unless a test sets another).
  void SetClock(std::shared_ptr<const Clock> clock);
  TimePoint Now() const;
  // Upper bound of simultaneous connections: MySQL (default 4 per core) and a SQLite file in
  // write-ahead-log mode (default 1 per core); any other SQLite database always uses one.
  void SetMaxConnections(std::size_t n);
  // Succeeds when the connection pool exists (a start-up check).
  Status CheckConnectionPool() const;
  // Drops the kept settings row and key rows (for a change written past the repository).
  void ForgetCachedRows();
  // Runs the cheapest statement there is; fails with "unable to reach the database: ..." when
  // the database does not answer.
  Status CheckConnection();

  // Runs `fn(Connection&)` on a leased connection. `fn` may return nothing, a value, a Result or
  // a Status; a database failure inside it (a thrown soci::soci_error) becomes the error
  // "<message>: <cause>", where message is `message` or the last Connection::SetOperation.
  // Calls nested on one thread share the connection (and any transaction in progress).
  template <class F>
  auto WithSession(std::string_view message, F&& fn,
                   std::source_location where = std::source_location::current()) {
    return dispatch(message, false, std::forward<F>(fn), where);
  }
  // Same, inside one transaction: committed when `fn` succeeds, rolled back when it fails or
  // throws. Nested inside another transaction on the same thread, it joins that transaction.
  template <class F>
  auto InTransaction(std::string_view message, F&& fn,
                     std::source_location where = std::source_location::current()) {
    return dispatch(message, true, std::forward<F>(fn), where);
  }

  // Repository operations. Saves insert a record whose Id is 0 and otherwise write every column
  // to the row with that id; they update the record in place (Id, CreatedAt, UpdatedAt).
  // Lookups answer an empty optional when nothing matches (lowest id wins); lists answer an
  // empty vector. Errors read "<operation's message>: <database error>".

  // Settings and signing keys (repo_settings.cpp, repo_keys.cpp). The settings row and the key
  // rows are kept in memory and read again once they are a second old (on the database's
  // clock), or at once after this object saved or deleted one of them; a change made through
  // another process shows within a second.
  Result<std::optional<Settings>> GetSettings();
  Status SaveSettings(Settings& settings);
  // Each settings page writes only its own columns (and updated_at), so that two administrators
  // saving different pages at once do not undo each other.
  Status SaveGeneralSettings(Settings& settings);
  Status SaveUIThemeSettings(Settings& settings);
  Status SaveSessionSettings(Settings& settings);
  Status SaveTokenSettings(Settings& settings);
  // `withPassword`: whether smtp_password_encrypted is written too.
  Status SaveSMTPSettings(Settings& settings, bool withPassword);
  Status SaveSMSSettings(Settings& settings);
  Result<std::optional<KeyPair>> GetCurrentSigningKey();
  Result<std::vector<KeyPair>> GetAllSigningKeys();
  Status SaveKeyPair(KeyPair& keyPair);
  Status DeleteKeyPair(Id id);
  // A key rotation in one transaction: deletes the previous key (when given), turns the current
  // key into the previous one and the next key into the current one, and inserts `newNext` (in
  // state next). Each step touches its row only while the row is still in the state the caller
  // read it in, so two rotations (or a rotation and a revocation) never both apply, also across
  // processes on one database: when another request changed the keys first, nothing changes and
  // the answer is false.
  Result<bool> SaveKeyRotation(std::optional<Id> previousId, Id currentId, Id nextId,
                               KeyPair& newNext);
  // Deletes the key only while it is in state previous; false when no such row was there.
  Result<bool> DeletePreviousKeyPair(Id id);

  // Clients, redirect URIs and web origins (repo_clients.cpp).
  Result<std::optional<Client>> GetClientByClientIdentifier(const std::string& clientIdentifier);
  Result<std::optional<Client>> GetClientById(Id id);
  Result<std::vector<Client>> GetClients();
  Status SaveClient(Client& client);
  Status DeleteClient(Id id);
  Status AddClientPermission(Id clientId, Id permissionId);
  Status DeleteClientPermission(Id clientId, Id permissionId);
  Status SaveRedirectURI(RedirectURI& redirectURI);
  Status DeleteRedirectURI(Id id);
  Status SaveWebOrigin(WebOrigin& webOrigin);
  Status DeleteWebOrigin(Id id);
  Result<std::vector<WebOrigin>> GetAllWebOrigins();

  // Resources and permissions (repo_resources.cpp).
  Result<std::optional<Resource>> GetResourceById(Id id);
  Result<std::optional<Resource>> GetResourceByResourceIdentifier(
      const std::string& resourceIdentifier);
  Result<std::vector<Resource>> GetAllResources();
  Status SaveResource(Resource& resource);
  Status DeleteResource(Id id);
  Result<std::optional<Permission>> GetPermissionById(Id id);
  Result<std::optional<Permission>> GetPermissionByPermissionIdentifier(
      const std::string& permissionIdentifier);
  Result<std::vector<Permission>> GetPermissionsByResourceId(Id resourceId);
  Status SavePermission(Permission& permission);
  Status DeletePermission(Id id);
  Result<Page<User>> GetUsersByPermissionIdPaginated(Id permissionId, int page, int pageSize);

  // The console's edits of clients and permission lists (repo_clients_admin.cpp,
  // repo_resources_admin.cpp). The client updates write only the columns their page edits (and
  // updated_at) to the row with the client's id; the related rows held in the record are not
  // written.
  // Identifier, description, Enabled, ConsentRequired, DefaultAcrLevel.
  Status UpdateClientSettings(const Client& client);
  // The three lifetimes and IncludeOpenIDConnectClaimsInAccessToken.
  Status UpdateClientTokens(const Client& client);
  // IsPublic, the encrypted secret and ClientCredentialsEnabled.
  Status UpdateClientAuthentication(const Client& client);
  // AuthorizationCodeEnabled and ClientCredentialsEnabled.
  Status UpdateClientOAuth2Flows(const Client& client);
  // Writes the identifier and description of the permission with the record's id, only when it
  // belongs to the resource: false, with nothing written, for any other id.
  Result<bool> UpdateResourcePermission(Id resourceId, const Permission& permission);
  // Deletes, as DeletePermission does and all in one transaction, every permission of the
  // resource whose identifier is not in `keep` (compared byte for byte).
  Status DeleteResourcePermissionsNotIn(Id resourceId, const std::vector<std::string>& keep);

  // Authorization codes and refresh tokens (repo_codes.cpp).
  Result<std::optional<Code>> GetCodeByCodeHash(const std::string& codeHash, bool used);
  Status SaveCode(Code& code);
  Result<std::optional<RefreshToken>> GetRefreshTokenByJti(const std::string& jti);
  Status SaveRefreshToken(RefreshToken& refreshToken);
  // Single-use guards: one conditional UPDATE each, true exactly when this call flipped the flag.
  // A write conflict (deadlock or lock wait, which is how a Galera cluster reports a concurrent
  // use on another node) answers false: the code or token counts as already used.
  Result<bool> MarkCodeAsUsed(Id codeId);
  Result<bool> RevokeRefreshToken(Id refreshTokenId);
  // Revokes every refresh token rotated from the same first token; returns how many were still
  // valid.
  Result<long long> RevokeRefreshTokenChain(const std::string& firstRefreshTokenJti);
  // Spends the code and saves the first refresh token of its exchange in one transaction (one
  // commit, and no token row for an exchange that lost its code): true when this call spent
  // the code; false, with nothing saved, when it was already used.
  Result<bool> SaveRefreshTokenSpendingCode(RefreshToken& refreshToken, Id codeId);
  // Revokes every refresh token issued from the code, rotated ones included; returns how many
  // were still valid.
  Result<long long> RevokeRefreshTokensByCodeId(Id codeId);

  // The deny list of revoked access tokens (repo_codes.cpp). Saving a jti already listed changes
  // nothing; each save also drops the rows whose token expired before `now`, so the list holds
  // only tokens that could still be presented.
  Status SaveRevokedAccessToken(const std::string& jti, TimePoint expiresAt, TimePoint now);
  Result<std::optional<RevokedAccessToken>> GetRevokedAccessTokenByJti(const std::string& jti);
  // Deletes the rows whose token expired before `now`; returns how many.
  Result<long long> DeleteExpiredRevokedAccessTokens(TimePoint now);

  // Narrow reads of the token endpoint and /userinfo (repo_token_reads.cpp): each loads only
  // what its request uses, joining related rows into as few statements as possible.
  // The client row alone (no redirect URIs, web origins or permissions).
  Result<std::optional<Client>> GetClientRowByClientIdentifier(const std::string& clientIdentifier);
  // The client's permissions with their resources, in ascending id.
  Result<std::vector<Permission>> GetClientPermissionsWithResources(Id clientId);
  // The code with its user, the user's attributes and groups with their attributes; the
  // client is not loaded (the caller holds the client that presented the code).
  Result<std::optional<Code>> GetCodeForExchangeByCodeHash(const std::string& codeHash, bool used);
  // The refresh token with its code, the code's user, attributes and groups with their
  // attributes; the code's client is not loaded.
  Result<std::optional<RefreshToken>> GetRefreshTokenForRefreshByJti(const std::string& jti);
  // What /userinfo reads for an access token: the user of `subject` with its attributes and
  // groups with their attributes (no permissions), and whether the token's `jti` is on the
  // revoked list; one statement, and a second for a user in a group.
  struct UserForAccessToken {
    std::optional<User> user;
    bool revoked = false;
  };
  Result<UserForAccessToken> GetUserForAccessToken(const std::string& subject,
                                                   const std::string& jti);
  // The user session row alone (no user or client entries).
  Result<std::optional<UserSession>> GetUserSessionRowBySessionIdentifier(
      const std::string& sessionIdentifier);

  // Users, their attributes and permissions, and pre-registrations (repo_users.cpp).
  Result<std::optional<User>> GetUserByUsername(const std::string& username);
  Result<std::optional<User>> GetUserById(Id id);
  Result<std::optional<User>> GetUserBySubject(const std::string& subject);
  Result<std::optional<User>> GetUserByEmail(const std::string& email);
  Status SaveUser(User& user);
  // Records `step` as the user's last accepted one-time-password step: one conditional UPDATE,
  // true exactly when the step is later than the one recorded (a code is accepted once).
  Result<bool> MarkOTPStepAsUsed(Id userId, std::int64_t step);

  // Sign-in throttles (repo_throttles.cpp), one row per key.
  Result<std::optional<SignInThrottle>> GetSignInThrottle(const std::string& throttleKey);
  // Counts one failure under the key unless it is waiting (its block has not passed at `now`):
  // one conditional UPDATE, so that concurrent attempts are all counted; a count whose last
  // failure is older than `windowStart` starts again at one. True when the failure was counted.
  Result<bool> CountSignInFailure(const std::string& throttleKey, TimePoint now,
                                  TimePoint windowStart);
  // Makes attempts under the key wait until `until`; never shortens a longer wait.
  Status BlockSignIns(const std::string& throttleKey, TimePoint until);
  // Takes one counted failure back (an attempt that turned out right) and puts back the wait
  // that was set before it.
  Status ForgiveSignInFailure(const std::string& throttleKey,
                              std::optional<TimePoint> blockedUntil);
  Status DeleteSignInThrottle(const std::string& throttleKey);
  Status DeleteUser(const User& user);
  Status AddUserPermission(Id userId, Id permissionId);
  Status DeleteUserPermission(Id userId, Id permissionId);
  Result<Page<User>> SearchUsersPaginated(const std::string& query, int page, int pageSize);
  // Enabled users other than `exceptUserId` that hold the permission directly or through a
  // group.
  Result<long long> CountEnabledUsersWithPermission(Id permissionId, Id exceptUserId);
  Result<std::optional<UserAttribute>> GetUserAttributeById(Id id);
  Result<std::vector<UserAttribute>> GetUserAttributesByUserId(Id userId);
  Status SaveUserAttribute(UserAttribute& attribute);
  Status DeleteUserAttributeById(Id id);
  Result<std::optional<PreRegistration>> GetPreRegistrationByEmail(const std::string& email);
  Status SavePreRegistration(PreRegistration& preRegistration);
  Status DeletePreRegistration(Id id);

  // Groups (repo_groups.cpp).
  Result<std::optional<Group>> GetGroupById(Id id);
  Result<std::optional<Group>> GetGroupByGroupIdentifier(const std::string& groupIdentifier);
  Result<std::vector<Group>> GetAllGroups();
  Result<Page<Group>> GetAllGroupsPaginated(int page, int pageSize);
  Status SaveGroup(Group& group);
  Status DeleteGroup(Id id);
  Status AddGroupPermission(Id groupId, Id permissionId);
  Status DeleteGroupPermission(Id groupId, Id permissionId);
  Status AddUserToGroup(const User& user, const Group& group);
  Status RemoveUserFromGroup(const User& user, const Group& group);
  Result<Page<User>> GetGroupMembersPaginated(Id groupId, int page, int pageSize);
  // A failed count yields 0.
  int CountGroupMembers(Id groupId);
  Result<std::optional<GroupAttribute>> GetGroupAttributeById(Id id);
  Result<std::vector<GroupAttribute>> GetGroupAttributesByGroupId(Id groupId);
  Status SaveGroupAttribute(GroupAttribute& attribute);
  Status DeleteGroupAttributeById(Id id);

  // User sessions and consents (repo_sessions.cpp).
  Result<std::optional<UserSession>> GetUserSessionBySessionIdentifier(
      const std::string& sessionIdentifier);
  Result<std::vector<UserSession>> GetUserSessionsByUserId(Id userId);
  Result<Page<UserSession>> GetUserSessionsByClientIdPaginated(Id clientId, int page, int pageSize);
  // The link of the user session with id `userSessionId` to the client, when there is one.
  Result<std::optional<UserSessionClient>> GetUserSessionClient(Id userSessionId, Id clientId);
  Status CreateUserSession(UserSession& userSession);
  Status UpdateUserSession(UserSession& userSession);
  Status DeleteUserSession(Id id);
  Status DeleteUserSessionClient(Id id);
  // Every user session of the user, with their client entries, in one transaction.
  Status DeleteUserSessionsByUserId(Id userId);
  Result<std::optional<UserConsent>> GetConsentByUserIdAndClientId(Id userId, Id clientId);
  Result<std::vector<UserConsent>> GetConsentsByUserId(Id userId);
  Status SaveUserConsent(UserConsent& consent);
  Status DeleteUserConsent(Id id);

  // Rows of the HTTP session store (repo_http_sessions.cpp). The update writes every column to
  // the row with the record's id and puts the row back when it has gone; it fails unless
  // exactly one row was written.
  Result<std::optional<HttpSession>> GetHttpSessionById(Id id);
  Result<Id> CreateHttpSession(const HttpSession& row);
  Status UpdateHttpSession(const HttpSession& row);
  Status DeleteHttpSession(Id id);
  // Deletes every row that expired before `now`; answers how many.
  Result<long long> DeleteExpiredHttpSessions(TimePoint now);

  // The sweep of expired rows (repo_expired.cpp). Each call deletes at most `limit` rows, the
  // oldest first, and answers how many went; callers repeat until fewer come back.
  // Refresh tokens whose expiry is before `expiredBefore`, revoked or not.
  Result<long long> DeleteExpiredRefreshTokens(TimePoint expiredBefore, int limit);
  // Codes created before `createdBefore` that no refresh token on record refers to.
  Result<long long> DeleteExpiredCodes(TimePoint createdBefore, int limit);
  // User sessions started before `startedBefore`, with their client rows.
  Result<long long> DeleteExpiredUserSessions(TimePoint startedBefore, int limit);
  // Pre-registrations whose code was issued (or, without one, which were made) before
  // `issuedBefore`.
  Result<long long> DeleteExpiredPreRegistrations(TimePoint issuedBefore, int limit);

 private:
  Database(Dialect dialect, std::unique_ptr<SessionPool> pool, bool traceAll);

  template <class F>
  auto dispatch(std::string_view message, bool transaction, F&& fn, std::source_location where) {
    using R = std::invoke_result_t<F&, Connection&>;
    using Out = typename detail::ResultOf<R>::type;
    std::optional<Out> out;
    Status status = run(
        message, transaction,
        [&](Connection& c) -> Status {
          if constexpr (std::is_void_v<R>) {
            fn(c);
            out.emplace();
          } else {
            out.emplace(fn(c));
          }
          if (!*out) {
            return tl::unexpected(out->error());
          }
          return {};
        },
        where);
    if (!status) {
      return Out(tl::unexpected(status.error()));
    }
    return std::move(*out);
  }

  Status run(std::string_view message, bool transaction,
             const std::function<Status(Connection&)>& body, std::source_location where);
  // Every key row, lowest id first.
  Result<std::shared_ptr<const std::vector<KeyPair>>> loadSigningKeys(std::string_view message);

  Dialect dialect_;
  std::unique_ptr<SessionPool> pool_;
  std::atomic<bool> traceAll_;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<RowCache> rowCache_;
};

// Opens the configured database (DB.Type), migrates it and seeds it when empty. The error text
// is meant to be logged as it is before the process exits.
Result<std::unique_ptr<Database>> NewDatabase();
Result<std::unique_ptr<Database>> NewDatabase(const DatabaseConfig& config);
Result<std::unique_ptr<Database>> NewMySQLDatabase(const DatabaseConfig& config);
Result<std::unique_ptr<Database>> NewSqliteDatabase(const DatabaseConfig& config);
Result<std::unique_ptr<Database>> NewPostgresDatabase(const DatabaseConfig& config);

}  // namespace quillora::data
