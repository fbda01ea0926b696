// The application's HTTP server: its collaborators, the middleware chain, the static files, the
// route table and the handlers (one .cpp per page family under handlers/).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_tree.hpp"
#include "common/random.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "security/crypto.hpp"
#include "server/middleware.hpp"
#include "server/render/renderer.hpp"
#include "server/session_middleware.hpp"
#include "session/store.hpp"

namespace quillora::core {
struct AuthContext;
struct ClientResponse;
class AddressValidator;
class ClientAdminService;
class ConsentSessionService;
class OTPEnrolmentService;
class PasswordChangeService;
class ContactService;
class ResourceAdminService;
class GroupAdminService;
class AuthorizeValidator;
class CodeIssuer;
class ClientSessionsService;
class ConsentService;
class EmailSender;
class LoginManager;
class LogoutService;
class OTPSecretGenerator;
class OTPVerifier;
class PasswordAuthenticator;
class PasswordResetService;
class PermissionChecker;
class PermissionHoldersService;
class ReadinessProbe;
class ProfileValidator;
class RegistrationService;
class SettingsService;
class SigningKeyAdminService;
class UserAdminService;
class SMSSender;
class UserSessionService;
class SigningKeySource;
class TokenIssuer;
class TokenParser;
class TokenRevocationService;
class TokenService;
class TokenValidator;
class UserCreator;
}  // namespace quillora::core
namespace quillora::data {
struct Code;
}  // namespace quillora::data
namespace quillora::security {
class InputSanitizer;
}

namespace quillora::server {

// What start-up takes from the settings row, read once: later edits to these need a restart.
struct StartSettings {
  std::string issuer;
  std::string sessionAuthenticationKey;  // authenticates the CSRF cookie
};

struct ServerOptions {
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  // Session identifiers, codes, token identifiers and the console's sign-in values are drawn
  // from it; null: the operating system's secure source.
  std::shared_ptr<const Random> random;
  // The repository. Without one (tests of the HTTP front alone) the chain has no settings step.
  std::shared_ptr<data::Database> database;
  // The HTTP session store on that repository. Without both the chain has no session steps.
  std::shared_ptr<const session::DatabaseSessionStore> sessionStore;
  // Thread counts and limits; the address and certificate come from the configuration.
  http::ListenerOptions listener;
  // Outbound messages. Unset: SMTP through libcurl and the SMS provider's REST API; tests put a
  // recording fake here.
  std::shared_ptr<core::EmailSender> emailSender;
  std::shared_ptr<core::SMSSender> smsSender;
  // Makes the private key of each key that the console's rotation adds. Unset: RSA, 4096 bits;
  // tests put a source of prepared keys here.
  std::function<Result<security::RsaKey>()> generatePrivateKey;
};

class Server {
 public:
  Server(std::shared_ptr<http::Router> router, std::shared_ptr<WebOriginsProvider> webOrigins,
         std::shared_ptr<const FileTree> staticFS, std::shared_ptr<const FileTree> templateFS,
         ServerOptions options);
  ~Server();

  // How long a clean stop waits for the requests in progress.
  static constexpr std::chrono::seconds kStopGrace{10};

  // Installs the middleware, the static files and the routes, then serves until SIGTERM or
  // SIGINT (blocked beforehand with BlockStopSignals) asks for a clean stop: no new
  // connections, the requests in progress finish (for kStopGrace at most). Returns true when
  // every one of them was answered; a listener failure ends the process with status 1.
  bool Start(const StartSettings& settings);
  // Start up to and including binding the address (and the separate metrics listener, which
  // serves at once); the caller runs the listener.
  Result<std::unique_ptr<http::Listener>> Listen(const StartSettings& settings);

  http::Router& Router() { return *router_; }
  // Null without a session store.
  const std::shared_ptr<HttpSessionStore>& httpSessions() const { return sessionStore_; }
  // Null without a repository.
  const std::shared_ptr<core::TokenParser>& tokenParser() const { return tokenParser_; }
  const Random& random() const { return *options_.random; }

  // Page answers (render_helpers.cpp). Renders `page` inside `layout` (paths with a leading
  // slash) with the values every page receives added to `data`, and writes it as text/html with
  // the status in "_httpStatus" (SetHttpStatus) or 200. A failure writes nothing: the handler
  // returns it, and its route wrapper answers it.
  Status renderTemplate(http::Response& res, const http::Request& req, std::string_view layout,
                        std::string_view page, render::Data data);
  Result<std::string> renderTemplateToBuffer(const http::Request& req, std::string_view layout,
                                             std::string_view page, render::Data data);
  // Logs the error with the request id and answers 500 with the error page.
  void internalServerError(http::Response& res, const http::Request& req, const Error& err);
  // {"error", "error_description"}: 400 for a refusal, else 500 "server_error" (logged).
  void jsonError(http::Response& res, const http::Request& req, const Error& err);
  // "/static/<dir>/<a file of that directory of the static tree, picked at random>".
  Result<std::string> getRandomStaticFile(std::string_view dir);

  // The authorization context in the browser's HTTP session (auth_context_store.hpp). A missing
  // context fails with core::ErrNoAuthContext; the writers save the HTTP session at once.
  Result<core::AuthContext> getAuthContext(http::Request& req);
  Status saveAuthContext(http::Response& res, http::Request& req, const core::AuthContext& context);
  Status clearAuthContext(http::Response& res, http::Request& req);
  // Clears the context when the session holds one; saves nothing otherwise.
  Status forgetAuthContext(http::Response& res, http::Request& req);

  // An OAuth error for the client, delivered to its redirect URI in the response mode
  // (authorize.cpp); only a failure to render the form-post page is returned.
  Status redirToClientWithError(http::Response& res, http::Request& req, std::string_view code,
                                std::string_view description, std::string_view responseMode,
                                std::string_view redirectURI, std::string_view state);
  // A 302 to the response's location, or the self-submitting form-post page.
  Status writeClientResponse(http::Response& res, http::Request& req,
                             const core::ClientResponse& response);

  // Page-flow steps (page_flow.cpp; the free ones are in page_flow.hpp).
  // A refusal shows `page` again with what `data` makes of its description (the form's typed
  // values and the refusal); any other error is returned for the route wrapper.
  Status showFormAgain(http::Response& res, http::Request& req, std::string_view layout,
                       std::string_view page, const Error& err,
                       const std::function<render::Data(const std::string&)>& data);
  // Leaves the "savedSuccessfully" notice in the HTTP session and redirects to the base URL
  // followed by `path`.
  Status redirectWithNotice(http::Request& req, http::Response& res, std::string_view path);
  // Leaves the notice without redirecting, for a script's call whose page reloads afterwards.
  // (Another one-shot notice, such as "userCreated", by its name.)
  Status leaveNotice(http::Request& req, http::Response& res,
                     std::string_view notice = "savedSuccessfully");
  // Takes the notice out of the HTTP session; true when a post had left one.
  Result<bool> takeNotice(http::Request& req, http::Response& res,
                          std::string_view notice = "savedSuccessfully");

  // Handlers, one file per page family under handlers/; routes.cpp wraps each in PageRoute or
  // JsonRoute, which answer a returned failure.
  Status handleIndexGet(http::Request& req, http::Response& res);
  Status handleUnauthorizedGet(http::Request& req, http::Response& res);
  Status handleNotFoundGet(http::Request& req, http::Response& res);
  Status handleHealthCheckGet(http::Request& req, http::Response& res);
  // Readiness (200 while the database answers, else 503) and the metrics page (metrics.cpp).
  Status handleHealthReadyGet(http::Request& req, http::Response& res);
  Status handleMetricsGet(http::Request& req, http::Response& res);
  Status handleRequestTestGet(http::Request& req, http::Response& res);
  Status handleWellKnownOIDCConfigGet(http::Request& req, http::Response& res);
  Status handleCertsGet(http::Request& req, http::Response& res);
  Status handleUserInfoGetPost(http::Request& req, http::Response& res);

  // The sign-in flow (authorize.cpp, auth_pwd.cpp, auth_otp.cpp, consent.cpp, token.cpp,
  // auth_callback.cpp, logout.cpp).
  Status handleAuthorizeGet(http::Request& req, http::Response& res);
  Status handleAuthPwdGet(http::Request& req, http::Response& res);
  Status handleAuthPwdPost(http::Request& req, http::Response& res);
  Status handleAuthCallbackPost(http::Request& req, http::Response& res);
  Status handleAccountLogoutGet(http::Request& req, http::Response& res);
  Status handleAccountLogoutPost(http::Request& req, http::Response& res);
  Status handleAuthOtpGet(http::Request& req, http::Response& res);
  Status handleAuthOtpPost(http::Request& req, http::Response& res);
  Status handleConsentGet(http::Request& req, http::Response& res);
  Status handleConsentPost(http::Request& req, http::Response& res);
  // Hands the code to the client's redirect URI in the response mode (empty: "query").
  Status issueAuthCode(http::Response& res, http::Request& req, const data::Code& code,
                       std::string_view responseMode);
  Status handleTokenPost(http::Request& req, http::Response& res);
  // Token revocation (RFC 7009) and introspection (RFC 7662), token.cpp.
  Status handleTokenRevokePost(http::Request& req, http::Response& res);
  Status handleTokenIntrospectPost(http::Request& req, http::Response& res);

  // The account area (handlers/account/).
  Status handleAccountGet(http::Request& req, http::Response& res);
  Status handleAccountProfileGet(http::Request& req, http::Response& res);
  Status handleAccountProfilePost(http::Request& req, http::Response& res);
  Status handleAccountAddressGet(http::Request& req, http::Response& res);
  Status handleAccountAddressPost(http::Request& req, http::Response& res);
  // The security pages (change_password.cpp, otp.cpp, consents.cpp, sessions.cpp).
  Status handleAccountChangePasswordGet(http::Request& req, http::Response& res);
  Status handleAccountChangePasswordPost(http::Request& req, http::Response& res);
  Status handleAccountOtpGet(http::Request& req, http::Response& res);
  Status handleAccountOtpPost(http::Request& req, http::Response& res);
  Status handleAccountManageConsentsGet(http::Request& req, http::Response& res);
  Status handleAccountManageConsentsRevokePost(http::Request& req, http::Response& res);
  Status handleAccountSessionsGet(http::Request& req, http::Response& res);
  Status handleAccountSessionsEndSesssionPost(http::Request& req, http::Response& res);
  // Outside the account guard: registration, activation and the forgotten password
  // (handlers/account/register.cpp, handlers/forgot_password.cpp).
  Status handleAccountRegisterGet(http::Request& req, http::Response& res);
  Status handleAccountRegisterPost(http::Request& req, http::Response& res);
  Status handleAccountActivateGet(http::Request& req, http::Response& res);
  Status handleForgotPasswordGet(http::Request& req, http::Response& res);
  Status handleForgotPasswordPost(http::Request& req, http::Response& res);
  Status handleResetPasswordGet(http::Request& req, http::Response& res);
  Status handleResetPasswordPost(http::Request& req, http::Response& res);
  // E-mail and phone with their verification (email.cpp, phone.cpp).
  Status handleAccountEmailGet(http::Request& req, http::Response& res);
  Status handleAccountEmailPost(http::Request& req, http::Response& res);
  Status handleAccountEmailSendVerificationPost(http::Request& req, http::Response& res);
  Status handleAccountEmailVerifyGet(http::Request& req, http::Response& res);
  Status handleAccountPhoneGet(http::Request& req, http::Response& res);
  Status handleAccountPhonePost(http::Request& req, http::Response& res);
  Status handleAccountPhoneSendVerificationPost(http::Request& req, http::Response& res);
  Status handleAccountPhoneVerifyGet(http::Request& req, http::Response& res);
  Status handleAccountPhoneVerifyPost(http::Request& req, http::Response& res);

  // The console (handlers/admin/): the entry, clients (clients.cpp, client_settings.cpp) and
  // resources (resources.cpp, resource_permissions.cpp).
  Status handleAdminGet(http::Request& req, http::Response& res);
  Status handleAdminClientsGet(http::Request& req, http::Response& res);
  Status handleAdminClientNewGet(http::Request& req, http::Response& res);
  Status handleAdminClientNewPost(http::Request& req, http::Response& res);
  Status handleAdminClientSettingsGet(http::Request& req, http::Response& res);
  Status handleAdminClientSettingsPost(http::Request& req, http::Response& res);
  Status handleAdminClientTokensGet(http::Request& req, http::Response& res);
  Status handleAdminClientTokensPost(http::Request& req, http::Response& res);
  Status handleAdminClientAuthenticationGet(http::Request& req, http::Response& res);
  Status handleAdminClientAuthenticationPost(http::Request& req, http::Response& res);
  Status handleAdminClientGenerateNewSecretGet(http::Request& req, http::Response& res);
  Status handleAdminClientOAuth2Get(http::Request& req, http::Response& res);
  Status handleAdminClientOAuth2Post(http::Request& req, http::Response& res);
  Status handleAdminClientDeleteGet(http::Request& req, http::Response& res);
  Status handleAdminClientDeletePost(http::Request& req, http::Response& res);
  Status handleAdminClientRedirectURIsGet(http::Request& req, http::Response& res);
  Status handleAdminClientRedirectURIsPost(http::Request& req, http::Response& res);
  Status handleAdminClientWebOriginsGet(http::Request& req, http::Response& res);
  Status handleAdminClientWebOriginsPost(http::Request& req, http::Response& res);
  Status handleAdminClientPermissionsGet(http::Request& req, http::Response& res);
  Status handleAdminClientPermissionsPost(http::Request& req, http::Response& res);
  Status handleAdminResourcesGet(http::Request& req, http::Response& res);
  Status handleAdminResourceNewGet(http::Request& req, http::Response& res);
  Status handleAdminResourceNewPost(http::Request& req, http::Response& res);
  Status handleAdminResourceSettingsGet(http::Request& req, http::Response& res);
  Status handleAdminResourceSettingsPost(http::Request& req, http::Response& res);
  Status handleAdminResourcePermissionsGet(http::Request& req, http::Response& res);
  Status handleAdminResourcePermissionsPost(http::Request& req, http::Response& res);
  Status handleAdminResourceValidatePermissionPost(http::Request& req, http::Response& res);
  Status handleAdminResourceDeleteGet(http::Request& req, http::Response& res);
  Status handleAdminResourceDeletePost(http::Request& req, http::Response& res);
  Status handleAdminGetPermissionsGet(http::Request& req, http::Response& res);
  Status handleAdminClientUserSessionsGet(http::Request& req, http::Response& res);
  Status handleAdminClientUserSessionsPost(http::Request& req, http::Response& res);
  Status handleAdminResourceUsersWithPermissionGet(http::Request& req, http::Response& res);
  Status handleAdminResourceUsersWithPermissionAddGet(http::Request& req, http::Response& res);
  Status handleAdminResourceUsersWithPermissionSearchGet(http::Request& req, http::Response& res);
  Status handleAdminResourceUsersWithPermissionAddPermissionPost(http::Request& req,
                                                                 http::Response& res);
  Status handleAdminResourceUsersWithPermissionRemovePermissionPost(http::Request& req,
                                                                    http::Response& res);
  Status handleAdminResourceGroupsWithPermissionGet(http::Request& req, http::Response& res);
  Status handleAdminResourceGroupsWithPermissionAddPermissionPost(http::Request& req,
                                                                  http::Response& res);
  Status handleAdminResourceGroupsWithPermissionRemovePermissionPost(http::Request& req,
                                                                     http::Response& res);
  // Groups (groups.cpp, groups_attributes.cpp, groups_members.cpp, groups_permissions.cpp).
  Status handleAdminGroupsGet(http::Request& req, http::Response& res);
  Status handleAdminGroupNewGet(http::Request& req, http::Response& res);
  Status handleAdminGroupNewPost(http::Request& req, http::Response& res);
  Status handleAdminGroupSettingsGet(http::Request& req, http::Response& res);
  Status handleAdminGroupSettingsPost(http::Request& req, http::Response& res);
  Status handleAdminGroupAttributesGet(http::Request& req, http::Response& res);
  Status handleAdminGroupAttributesAddGet(http::Request& req, http::Response& res);
  Status handleAdminGroupAttributesAddPost(http::Request& req, http::Response& res);
  Status handleAdminGroupAttributesEditGet(http::Request& req, http::Response& res);
  Status handleAdminGroupAttributesEditPost(http::Request& req, http::Response& res);
  Status handleAdminGroupAttributesRemovePost(http::Request& req, http::Response& res);
  Status handleAdminGroupMembersGet(http::Request& req, http::Response& res);
  Status handleAdminGroupMembersAddGet(http::Request& req, http::Response& res);
  Status handleAdminGroupMembersSearchGet(http::Request& req, http::Response& res);
  Status handleAdminGroupMembersAddPost(http::Request& req, http::Response& res);
  Status handleAdminGroupMembersRemoveUserPost(http::Request& req, http::Response& res);
  Status handleAdminGroupPermissionsGet(http::Request& req, http::Response& res);
  Status handleAdminGroupPermissionsPost(http::Request& req, http::Response& res);
  Status handleAdminGroupDeleteGet(http::Request& req, http::Response& res);
  Status handleAdminGroupDeletePost(http::Request& req, http::Response& res);
  // Users (users.cpp, user_profile.cpp, user_tabs.cpp).
  Status handleAdminUsersGet(http::Request& req, http::Response& res);
  Status handleAdminUserNewGet(http::Request& req, http::Response& res);
  Status handleAdminUserNewPost(http::Request& req, http::Response& res);
  Status handleAdminUserDetailsGet(http::Request& req, http::Response& res);
  Status handleAdminUserDetailsPost(http::Request& req, http::Response& res);
  Status handleAdminUserProfileGet(http::Request& req, http::Response& res);
  Status handleAdminUserProfilePost(http::Request& req, http::Response& res);
  Status handleAdminUserEmailGet(http::Request& req, http::Response& res);
  Status handleAdminUserEmailPost(http::Request& req, http::Response& res);
  Status handleAdminUserPhoneGet(http::Request& req, http::Response& res);
  Status handleAdminUserPhonePost(http::Request& req, http::Response& res);
  Status handleAdminUserAddressGet(http::Request& req, http::Response& res);
  Status handleAdminUserAddressPost(http::Request& req, http::Response& res);
  Status handleAdminUserAuthenticationGet(http::Request& req, http::Response& res);
  Status handleAdminUserAuthenticationPost(http::Request& req, http::Response& res);
  Status handleAdminUserDeleteGet(http::Request& req, http::Response& res);
  Status handleAdminUserDeletePost(http::Request& req, http::Response& res);
  Status handleAdminUserAttributesGet(http::Request& req, http::Response& res);
  Status handleAdminUserAttributesAddGet(http::Request& req, http::Response& res);
  Status handleAdminUserAttributesAddPost(http::Request& req, http::Response& res);
  Status handleAdminUserAttributesEditGet(http::Request& req, http::Response& res);
  Status handleAdminUserAttributesEditPost(http::Request& req, http::Response& res);
  Status handleAdminUserAttributesRemovePost(http::Request& req, http::Response& res);
  Status handleAdminUserPermissionsGet(http::Request& req, http::Response& res);
  Status handleAdminUserPermissionsPost(http::Request& req, http::Response& res);
  Status handleAdminUserGroupsGet(http::Request& req, http::Response& res);
  Status handleAdminUserGroupsPost(http::Request& req, http::Response& res);
  Status handleAdminUserConsentsGet(http::Request& req, http::Response& res);
  Status handleAdminUserConsentsPost(http::Request& req, http::Response& res);
  Status handleAdminUserSessionsGet(http::Request& req, http::Response& res);
  Status handleAdminUserSessionsPost(http::Request& req, http::Response& res);
  // Signing keys (settings_keys.cpp).
  Status handleAdminSettingsKeysGet(http::Request& req, http::Response& res);
  Status handleAdminSettingsKeysRotatePost(http::Request& req, http::Response& res);
  Status handleAdminSettingsKeysRevokePost(http::Request& req, http::Response& res);

  // The console's settings pages (handlers/admin/settings_*.cpp).
  Status handleAdminSettingsGeneralGet(http::Request& req, http::Response& res);
  Status handleAdminSettingsGeneralPost(http::Request& req, http::Response& res);
  Status handleAdminSettingsUIThemeGet(http::Request& req, http::Response& res);
  Status handleAdminSettingsUIThemePost(http::Request& req, http::Response& res);
  Status handleAdminSettingsSessionsGet(http::Request& req, http::Response& res);
  Status handleAdminSettingsSessionsPost(http::Request& req, http::Response& res);
  Status handleAdminSettingsTokensGet(http::Request& req, http::Response& res);
  Status handleAdminSettingsTokensPost(http::Request& req, http::Response& res);
  Status handleAdminSettingsEmailGet(http::Request& req, http::Response& res);
  Status handleAdminSettingsEmailPost(http::Request& req, http::Response& res);
  Status handleAdminSettingsEmailSendTestGet(http::Request& req, http::Response& res);
  Status handleAdminSettingsEmailSendTestPost(http::Request& req, http::Response& res);
  Status handleAdminSettingsSMSGet(http::Request& req, http::Response& res);
  Status handleAdminSettingsSMSPost(http::Request& req, http::Response& res);

 private:
  void initMiddleware(const StartSettings& settings);
  void serveStaticFiles(const std::string& prefix, std::shared_ptr<const FileTree> tree);
  void initRoutes();
  // A refusal that cannot be sent back to the client (an untrusted redirect URI, a bad logout
  // request): the error page of the sign-in flow with `title`; any other error is returned.
  Status showAuthError(http::Response& res, http::Request& req, std::string_view title,
                       const Error& err);
  Result<core::AuthContext> getCompletedAuthContext(http::Request& req);
  Status finishAuthorization(http::Request& req, http::Response& res,
                             const core::AuthContext& context);
  Status denyToClient(http::Response& res, http::Request& req, const core::AuthContext& context,
                      std::string_view description);

  std::shared_ptr<http::Router> router_;
  // The repository, the HTTP session store and the token parser join here as those land; until
  // then the web-origins lookup the CORS step needs comes in on its own.
  std::shared_ptr<WebOriginsProvider> webOrigins_;
  std::shared_ptr<const FileTree> staticFS_;
  std::shared_ptr<const FileTree> templateFS_;
  ServerOptions options_;
  // The per-request face of options_.sessionStore; null without one.
  std::shared_ptr<HttpSessionStore> sessionStore_;
  // Front-channel collaborators over the repository, built with the routes.
  std::shared_ptr<core::LoginManager> loginManager_;
  std::shared_ptr<core::AuthorizeValidator> authorizeValidator_;
  std::shared_ptr<core::UserSessionService> userSessionService_;
  std::shared_ptr<core::PasswordAuthenticator> passwordAuthenticator_;
  std::shared_ptr<core::OTPSecretGenerator> otpSecretGenerator_;
  std::shared_ptr<core::OTPVerifier> otpVerifier_;
  std::shared_ptr<core::ConsentService> consentService_;
  std::shared_ptr<core::CodeIssuer> codeIssuer_;
  std::shared_ptr<core::LogoutService> logoutService_;
  // Built with the routes, only when there is a repository to read the signing keys from.
  std::shared_ptr<core::SigningKeySource> signingKeys_;
  std::shared_ptr<core::TokenParser> tokenParser_;
  std::shared_ptr<core::PermissionChecker> permissionChecker_;
  std::shared_ptr<core::TokenValidator> tokenValidator_;
  std::shared_ptr<core::TokenIssuer> tokenIssuer_;
  std::shared_ptr<core::TokenService> tokenService_;
  std::shared_ptr<core::TokenRevocationService> tokenRevocation_;
  // Rules and clean-up of what users type into the account and console forms.
  std::shared_ptr<core::ProfileValidator> profileValidator_;
  std::shared_ptr<core::AddressValidator> addressValidator_;
  std::shared_ptr<security::InputSanitizer> inputSanitizer_;
  // The account's security pages.
  std::shared_ptr<core::PasswordChangeService> passwordChange_;
  std::shared_ptr<core::OTPEnrolmentService> otpEnrolment_;
  std::shared_ptr<core::ConsentSessionService> consentSessions_;
  // Accounts made by registration and by the console; registration and password reset.
  std::shared_ptr<core::UserCreator> userCreator_;
  std::shared_ptr<core::RegistrationService> registrationService_;
  std::shared_ptr<core::PasswordResetService> passwordResetService_;
  // The console's rules over the repository.
  std::shared_ptr<core::ClientAdminService> clientAdmin_;
  std::shared_ptr<core::ResourceAdminService> resourceAdmin_;
  std::shared_ptr<core::ClientSessionsService> clientSessions_;
  std::shared_ptr<core::PermissionHoldersService> permissionHolders_;
  std::shared_ptr<core::GroupAdminService> groupAdmin_;
  // Outbound messages (from the options, or the real senders).
  std::shared_ptr<core::EmailSender> emailSender_;
  std::shared_ptr<core::SMSSender> smsSender_;
  // The account area's e-mail and phone changes and their verification. Only with a repository.
  std::shared_ptr<core::ContactService> contactService_;
  // The console's settings pages: their checks and their saves. Only with a repository.
  std::shared_ptr<core::SettingsService> settingsService_;
  // The signing-key page: listing, rotation and revocation. Only with a repository.
  std::shared_ptr<core::SigningKeyAdminService> signingKeyAdmin_;
  // Whether the database answers; only with a repository.
  std::shared_ptr<core::ReadinessProbe> readiness_;
  // /metrics on an address of its own (Metrics.Addr), served from Listen on.
  std::unique_ptr<http::Listener> metricsListener_;
  std::thread metricsThread_;
  // The user pages' rules. Only with a repository.
  std::shared_ptr<core::UserAdminService> userAdmin_;
};

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts afterwards, so that
// Server::Start receives them; the process entry calls it first.
void BlockStopSignals();

// Picks the static and template trees: the StaticDir and TemplateDir directories when set,
// else the built-in ones.
std::unique_ptr<Server> NewServer(std::shared_ptr<http::Router> router,
                                  std::shared_ptr<WebOriginsProvider> webOrigins,
                                  ServerOptions options = {});

}  // namespace quillora::server
