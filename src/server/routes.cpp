// The route table: every path the server answers, with the guards of each group.
#include "common/text.hpp"
#include "config/config.hpp"
#include "core/account/address_validator.hpp"
#include "core/account/consent_session_service.hpp"
#include "core/account/contact_service.hpp"
#include "core/account/otp_enrolment_service.hpp"
#include "core/account/password_change_service.hpp"
#include "core/account/password_reset_service.hpp"
#include "core/account/profile_validator.hpp"
#include "core/account/registration_service.hpp"
#include "core/account/user_creator.hpp"
#include "core/admin/client_admin.hpp"
#include "core/admin/client_sessions.hpp"
#include "core/admin/group_admin_service.hpp"
#include "core/admin/permission_holders.hpp"
#include "core/admin/resource_admin.hpp"
#include "core/admin/signing_key_admin.hpp"
#include "core/admin/user_admin_service.hpp"
#include "core/auth/authorize_validator.hpp"
#include "core/auth/login_manager.hpp"
#include "core/auth/logout_service.hpp"
#include "core/auth/password_step.hpp"
#include "core/auth/user_session_service.hpp"
#include "core/consent/code_issuer.hpp"
#include "core/consent/consent_service.hpp"
#include "core/consent/permission_checker.hpp"
#include "core/ops/readiness.hpp"
#include "core/otp/otp_secret_generator.hpp"
#include "core/otp/otp_verifier.hpp"
#include "core/senders/email_sender.hpp"
#include "core/senders/sms_sender.hpp"
#include "core/settings/settings_service.hpp"
#include "core/token/repository_signing_keys.hpp"
#include "core/token/token_issuer.hpp"
#include "core/token/token_parser.hpp"
#include "core/token/token_revocation.hpp"
#include "core/token/token_service.hpp"
#include "core/token/token_validator.hpp"
#include "security/sanitizer.hpp"
#include "server/guards.hpp"
#include "server/middleware.hpp"
#include "server/page_flow.hpp"
#include "server/placement.hpp"
#include "server/server.hpp"

namespace quillora::server {

// Where each request runs. The quick protocol endpoints only read the database and compute a
// little, and never wait on outside parties: they run on the I/O threads. The token endpoint
// signs, which keeps a core busy for milliseconds: the compute pool. Everything else, pages that
// hash passwords or send mail in particular, goes to the worker pool.
http::RunOn RoutePlacement(const http::Request& req) {
  // These are compared with the whole path, so /health runs on an I/O thread while /health/ready,
  // which has a readiness probe behind it, falls through to the worker pool. The paths repeat
  // literals from initRoutes: a route renamed there and not here still works but silently moves to
  // the worker pool.
  static constexpr std::string_view kQuickPaths[] = {"/health", "/.well-known/openid-configuration",
                                                     "/certs", "/userinfo"};
  for (std::string_view path : kQuickPaths) {
    if (req.path == path) {
      return http::RunOn::IoThread;
    }
  }
  // The closing slash is part of the test, so a path such as /staticfile does not match. The
  // method plays no part in placement; only the path is looked at.
  if (req.path.starts_with("/static/")) {
    return http::RunOn::IoThread;
  }
  // The full path, as the client sends it; initRoutes registers the same route as /token inside
  // the /auth group. Its neighbours /auth/revoke and /auth/introspect do not match and go to the
  // worker pool.
  if (req.path == "/auth/token") {
    return http::RunOn::ComputePool;
  }
  // Paths that match no route end up here too, since placement knows nothing of the route table.
  return http::RunOn::WorkerPool;
}

// Works in two stages: first the services are built in dependency order, then the routes are
// registered with their middleware. The order matters because tokenParser_ is handed to the
// middleware factories during registration, so it has to be assigned by then. Without a database
// the repository-backed services are not created here, yet the full set of routes is still
// registered.
void Server::initRoutes() {
  // The shared collaborators (validators, issuers, senders, creators) are built here, each over
  // the repository, as they land.
  if (options_.database) {
    // The services below take the repository, the clock and the random source by dereferencing the
    // options, so whenever a database is given, options_.clock and options_.random must be set as
    // well. A null one would be undefined behaviour here, not a reported error.
    data::Database& db = *options_.database;
    loginManager_ = std::make_shared<core::LoginManager>();
    authorizeValidator_ = std::make_shared<core::AuthorizeValidator>(db);
    userSessionService_ =
        std::make_shared<core::UserSessionService>(db, *options_.clock, *options_.random);
    // Dereferences userSessionService_, which the statement above has just created. The same rule
    // holds through this block: a service that takes another one has to stand after it, and
    // swapping two lines can dereference an empty pointer without any complaint from the compiler.
    passwordAuthenticator_ = std::make_shared<core::PasswordAuthenticator>(
        db, *userSessionService_, *options_.clock, *options_.random);
    otpSecretGenerator_ = std::make_shared<core::OTPSecretGenerator>(*options_.random);
    otpVerifier_ = std::make_shared<core::OTPVerifier>(db, *options_.clock);
    consentService_ = std::make_shared<core::ConsentService>(db, *options_.clock);
    codeIssuer_ = std::make_shared<core::CodeIssuer>(db, *options_.random);
    // Start of the token chain: the signing keys feed the parser, and the parser feeds the logout
    // service, the validator and the revocation service. The parser therefore has to come right
    // after the keys and ahead of those three.
    signingKeys_ = std::make_shared<core::RepositorySigningKeys>(db);
    tokenParser_ = std::make_shared<core::TokenParser>(*signingKeys_, *options_.clock);
    logoutService_ = std::make_shared<core::LogoutService>(db, *tokenParser_);
    permissionChecker_ = std::make_shared<core::PermissionChecker>(db);
    // Needs both the parser and the permission checker, which is why permissionChecker_ is created
    // on the line before and not with the later admin services.
    tokenValidator_ = std::make_shared<core::TokenValidator>(db, *tokenParser_, *permissionChecker_,
                                                             *options_.clock);
    // The base URL is read from the configuration while the routes are set up, so the
    // configuration has to be loaded before initRoutes runs. The registration, password reset and
    // contact services obtain it in the same way.
    tokenIssuer_ = std::make_shared<core::TokenIssuer>(db, *options_.clock, *options_.random,
                                                       config::GetBaseUrl());
    // Joins the two halves of the token endpoint, checking a request and issuing tokens, with the
    // user sessions. All three have to exist already, so it closes the chain that began with the
    // signing keys.
    tokenService_ = std::make_shared<core::TokenService>(db, *tokenValidator_, *tokenIssuer_,
                                                         *userSessionService_);
    tokenRevocation_ = std::make_shared<core::TokenRevocationService>(
        db, *tokenParser_, *tokenValidator_, *options_.clock);
    profileValidator_ = std::make_shared<core::ProfileValidator>(db, *options_.clock);
    addressValidator_ = std::make_shared<core::AddressValidator>(db);
    clientAdmin_ = std::make_shared<core::ClientAdminService>(db, *options_.random);
    resourceAdmin_ = std::make_shared<core::ResourceAdminService>(db);
    passwordChange_ = std::make_shared<core::PasswordChangeService>(db);
    // Shares the generator and verifier that were built above for sign-in, so both have to be
    // created earlier in this block.
    otpEnrolment_ =
        std::make_shared<core::OTPEnrolmentService>(db, *otpSecretGenerator_, *otpVerifier_);
    consentSessions_ = std::make_shared<core::ConsentSessionService>(db, *options_.clock);
    userCreator_ = std::make_shared<core::UserCreator>(db, *options_.random);
    // Takes the user creator from the line before. The same creator is passed to the user
    // administration service further down, so self-registration and accounts made by an
    // administrator go through one object.
    registrationService_ = std::make_shared<core::RegistrationService>(
        db, *userCreator_, *options_.clock, *options_.random, config::GetBaseUrl());
    passwordResetService_ = std::make_shared<core::PasswordResetService>(
        db, *options_.clock, *options_.random, config::GetBaseUrl());
    clientSessions_ = std::make_shared<core::ClientSessionsService>(db, *options_.clock);
    permissionHolders_ = std::make_shared<core::PermissionHoldersService>(db);
    groupAdmin_ = std::make_shared<core::GroupAdminService>(db);
    readiness_ = std::make_shared<core::ReadinessProbe>(db, *options_.clock);
  }
  // The sanitizer and the two senders do not need the repository, so they are built whether or not
  // there is a database.
  inputSanitizer_ = std::make_shared<security::InputSanitizer>();
  // A sender supplied in the options wins; the SMTP one is only the default. It receives the clock
  // as the pointer itself, not dereferenced, so this line does not require the clock to be set
  // when there is no database.
  emailSender_ = options_.emailSender ? options_.emailSender
                                      : std::make_shared<core::SmtpEmailSender>(options_.clock);
  smsSender_ = options_.smsSender ? options_.smsSender : std::make_shared<core::TwilioSMSSender>();
  // A second block under the same condition, because these services also take the sanitizer or the
  // senders, or belong with those that do. Moving the contact service up into the first block
  // would dereference senders that are not assigned yet.
  if (options_.database) {
    settingsService_ =
        std::make_shared<core::SettingsService>(*options_.database, *inputSanitizer_);
    // A key generator given in the options replaces the default one, which lets a caller avoid the
    // cost of real key generation or supply fixed keys.
    signingKeyAdmin_ = std::make_shared<core::SigningKeyAdminService>(
        *options_.database, options_.generatePrivateKey ? options_.generatePrivateKey
                                                        : data::GenerateSigningPrivateKey);
    contactService_ = std::make_shared<core::ContactService>(
        *options_.database, *options_.clock, *options_.random, *emailSender_, *smsSender_,
        *inputSanitizer_, config::GetBaseUrl());
    // The user creator and the password reset service come from the first block. They are set here
    // because both blocks test the same condition; changing one test without the other would break
    // this.
    userAdmin_ = std::make_shared<core::UserAdminService>(*options_.database, *options_.clock,
                                                          *inputSanitizer_, *userCreator_,
                                                          *passwordResetService_);
  }

  // Handlers are bound to this server as member functions through PageRoute or JsonRoute. The
  // wrapper is chosen for each method separately, so one path can have a PageRoute GET and a
  // JsonRoute POST, as several account and admin paths below do.
  auto& r = *router_;
  r.SetNotFound(PageRoute(*this, &Server::handleNotFoundGet));
  r.Get("/", PageRoute(*this, &Server::handleIndexGet));
  r.Get("/unauthorized", PageRoute(*this, &Server::handleUnauthorizedGet));
  // The path is fixed by OpenID Connect Discovery, where clients build it from the issuer, so it
  // cannot be renamed freely. It is also one of the quick paths in RoutePlacement.
  r.Get("/.well-known/openid-configuration",
        PageRoute(*this, &Server::handleWellKnownOIDCConfigGet));
  r.Get("/certs", PageRoute(*this, &Server::handleCertsGet));
  // OpenID Connect lets clients call this endpoint with GET or POST, so one handler serves both
  // and the two registrations must keep the same middleware. The token is taken from the
  // Authorization header here, unlike the groups below, which work from the browser session.
  r.Get("/userinfo", PageRoute(*this, &Server::handleUserInfoGetPost),
        {NoStoreMiddleware(), jwtAuthorizationHeaderToContext(tokenParser_)});
  r.Post("/userinfo", PageRoute(*this, &Server::handleUserInfoGetPost),
         {NoStoreMiddleware(), jwtAuthorizationHeaderToContext(tokenParser_)});
  r.Get("/health", PageRoute(*this, &Server::handleHealthCheckGet));
  r.Get("/health/ready", PageRoute(*this, &Server::handleHealthReadyGet));
  // On the main port unless an address of their own is configured.
  if (config::GetBool("Metrics.Enabled") && TrimSpace(config::GetString("Metrics.Addr")).empty()) {
    // The address is trimmed first, so one made only of spaces counts as not configured and the
    // route is added. With metrics off or a non-blank address, /metrics is not registered on this
    // router and gets the not-found handler. Both settings are read once, at setup.
    r.Get("/metrics", PageRoute(*this, &Server::handleMetricsGet));
  }
  r.Get("/test", PageRoute(*this, &Server::handleRequestTestGet));

  // Paths in a group are relative to its prefix, so /authorize below answers at /auth/authorize.
  // This group only loads the session's tokens into the context and demands no scope, since people
  // who have not signed in yet have to get through these steps.
  auto auth = r.Group("/auth", {jwtSessionToContext(sessionStore_, tokenParser_)});
  // The sign-in steps show the user's address, the OTP secret at enrolment and the code in a
  // form_post page: none of it may stay in a cache.
  auth.Get("/authorize", PageRoute(*this, &Server::handleAuthorizeGet), {NoStoreMiddleware()});
  auth.Get("/pwd", PageRoute(*this, &Server::handleAuthPwdGet), {NoStoreMiddleware()});
  auth.Post("/pwd", PageRoute(*this, &Server::handleAuthPwdPost), {NoStoreMiddleware()});
  auth.Get("/otp", PageRoute(*this, &Server::handleAuthOtpGet), {NoStoreMiddleware()});
  auth.Post("/otp", PageRoute(*this, &Server::handleAuthOtpPost), {NoStoreMiddleware()});
  auth.Get("/consent", PageRoute(*this, &Server::handleConsentGet), {NoStoreMiddleware()});
  auth.Post("/consent", PageRoute(*this, &Server::handleConsentPost), {NoStoreMiddleware()});
  // Answers at /auth/token, the one path that RoutePlacement sends to the compute pool. If it is
  // renamed, both places have to change, or signing moves to the worker pool.
  auth.Post("/token", PageRoute(*this, &Server::handleTokenPost));
  auth.Post("/revoke", PageRoute(*this, &Server::handleTokenRevokePost), {NoStoreMiddleware()});
  auth.Post("/introspect", PageRoute(*this, &Server::handleTokenIntrospectPost),
            {NoStoreMiddleware()});
  auth.Post("/callback", PageRoute(*this, &Server::handleAuthCallbackPost), {NoStoreMiddleware()});
  // OpenID Connect logout may arrive as GET or POST. The two methods have handlers of their own
  // here, unlike /userinfo, which shares one.
  auth.Get("/logout", PageRoute(*this, &Server::handleAccountLogoutGet));
  auth.Post("/logout", PageRoute(*this, &Server::handleAccountLogoutPost));

  // Visitors without an account (or without its password): no guard. The pages carry codes or
  // passwords, so nothing of them may stay in a cache.
  r.Get("/account/register", PageRoute(*this, &Server::handleAccountRegisterGet),
        {NoStoreMiddleware()});
  r.Post("/account/register", PageRoute(*this, &Server::handleAccountRegisterPost),
         {NoStoreMiddleware()});
  // These account paths are registered on the router itself although they share the /account
  // prefix. Inside the group below they would pick up its scope check, and a person who is still
  // registering or activating could not reach them.
  r.Get("/account/activate", PageRoute(*this, &Server::handleAccountActivateGet),
        {NoStoreMiddleware()});
  r.Get("/forgot-password", PageRoute(*this, &Server::handleForgotPasswordGet),
        {NoStoreMiddleware()});
  r.Post("/forgot-password", PageRoute(*this, &Server::handleForgotPasswordPost),
         {NoStoreMiddleware()});
  r.Get("/reset-password", PageRoute(*this, &Server::handleResetPasswordGet),
        {NoStoreMiddleware()});
  r.Post("/reset-password", PageRoute(*this, &Server::handleResetPasswordPost),
         {NoStoreMiddleware()});

  // The middleware order matters: the session's tokens go into the request context before the
  // scope check that depends on them. No-store is applied to the group, so the routes below do not
  // repeat it and a new one gets it without further action.
  auto account =
      r.Group("/account", {NoStoreMiddleware(), jwtSessionToContext(sessionStore_, tokenParser_),
                           requiresAccountScope(*this)});
  // An empty path stands for the group's prefix itself, so this is /account.
  account.Get("", PageRoute(*this, &Server::handleAccountGet));
  account.Get("/profile", PageRoute(*this, &Server::handleAccountProfileGet));
  account.Post("/profile", PageRoute(*this, &Server::handleAccountProfilePost));
  account.Get("/address", PageRoute(*this, &Server::handleAccountAddressGet));
  account.Post("/address", PageRoute(*this, &Server::handleAccountAddressPost));
  account.Get("/change-password", PageRoute(*this, &Server::handleAccountChangePasswordGet));
  account.Post("/change-password", PageRoute(*this, &Server::handleAccountChangePasswordPost));
  account.Get("/otp", PageRoute(*this, &Server::handleAccountOtpGet));
  account.Post("/otp", PageRoute(*this, &Server::handleAccountOtpPost));
  account.Get("/manage-consents", PageRoute(*this, &Server::handleAccountManageConsentsGet));
  // The page is opened through PageRoute, but this POST goes through JsonRoute. The sessions page
  // below is split in the same way.
  account.Post("/manage-consents",
               JsonRoute(*this, &Server::handleAccountManageConsentsRevokePost));
  account.Get("/sessions", PageRoute(*this, &Server::handleAccountSessionsGet));
  account.Post("/sessions", JsonRoute(*this, &Server::handleAccountSessionsEndSesssionPost));
  account.Get("/email", PageRoute(*this, &Server::handleAccountEmailGet));
  account.Post("/email", PageRoute(*this, &Server::handleAccountEmailPost));
  account.Post("/email-send-verification",
               JsonRoute(*this, &Server::handleAccountEmailSendVerificationPost));
  // Has a GET route only, while phone verification below has a GET for the page and a POST for the
  // submitted form.
  account.Get("/email-verify", PageRoute(*this, &Server::handleAccountEmailVerifyGet));
  account.Get("/phone", PageRoute(*this, &Server::handleAccountPhoneGet));
  account.Post("/phone", PageRoute(*this, &Server::handleAccountPhonePost));
  account.Post("/phone-send-verification",
               JsonRoute(*this, &Server::handleAccountPhoneSendVerificationPost));
  account.Get("/phone-verify", PageRoute(*this, &Server::handleAccountPhoneVerifyGet));
  account.Post("/phone-verify", PageRoute(*this, &Server::handleAccountPhoneVerifyPost));

  // Same arrangement as the account group with the admin scope in place of the account one. The
  // isAdmin flag set while rendering only feeds the templates; limiting access to these routes is
  // left to this guard, so admin pages belong in this group.
  auto admin =
      r.Group("/admin", {NoStoreMiddleware(), jwtSessionToContext(sessionStore_, tokenParser_),
                         requiresAdminScope(*this)});
  admin.Get("", PageRoute(*this, &Server::handleAdminGet));
  admin.Get("/clients", PageRoute(*this, &Server::handleAdminClientsGet));
  // Fixed names such as new and generate-new-secret have one segment after /clients, while the
  // routes for a single client have at least two. So new cannot be taken for a client id, as long
  // as no route /clients/{clientId} is added.
  admin.Get("/clients/new", PageRoute(*this, &Server::handleAdminClientNewGet));
  admin.Post("/clients/new", PageRoute(*this, &Server::handleAdminClientNewPost));
  admin.Get("/clients/generate-new-secret",
            JsonRoute(*this, &Server::handleAdminClientGenerateNewSecretGet));
  // The placeholder name is what ties the path to the handler's parameter, so renaming it here
  // means changing the handlers too. For most client tabs GET and POST share one path.
  admin.Get("/clients/{clientId}/settings",
            PageRoute(*this, &Server::handleAdminClientSettingsGet));
  admin.Post("/clients/{clientId}/settings",
             PageRoute(*this, &Server::handleAdminClientSettingsPost));
  admin.Get("/clients/{clientId}/tokens", PageRoute(*this, &Server::handleAdminClientTokensGet));
  admin.Post("/clients/{clientId}/tokens", PageRoute(*this, &Server::handleAdminClientTokensPost));
  admin.Get("/clients/{clientId}/authentication",
            PageRoute(*this, &Server::handleAdminClientAuthenticationGet));
  admin.Post("/clients/{clientId}/authentication",
             PageRoute(*this, &Server::handleAdminClientAuthenticationPost));
  admin.Get("/clients/{clientId}/oauth2-flows",
            PageRoute(*this, &Server::handleAdminClientOAuth2Get));
  admin.Post("/clients/{clientId}/oauth2-flows",
             PageRoute(*this, &Server::handleAdminClientOAuth2Post));
  admin.Get("/clients/{clientId}/delete", PageRoute(*this, &Server::handleAdminClientDeleteGet));
  admin.Post("/clients/{clientId}/delete", PageRoute(*this, &Server::handleAdminClientDeletePost));
  admin.Get("/clients/{clientId}/redirect-uris",
            PageRoute(*this, &Server::handleAdminClientRedirectURIsGet));
  // This and the two similar POSTs below, for web origins and permissions, use JsonRoute, whereas
  // the settings, tokens and flows tabs above post through PageRoute.
  admin.Post("/clients/{clientId}/redirect-uris",
             JsonRoute(*this, &Server::handleAdminClientRedirectURIsPost));
  admin.Get("/clients/{clientId}/web-origins",
            PageRoute(*this, &Server::handleAdminClientWebOriginsGet));
  admin.Post("/clients/{clientId}/web-origins",
             JsonRoute(*this, &Server::handleAdminClientWebOriginsPost));
  admin.Get("/clients/{clientId}/permissions",
            PageRoute(*this, &Server::handleAdminClientPermissionsGet));
  admin.Post("/clients/{clientId}/permissions",
             JsonRoute(*this, &Server::handleAdminClientPermissionsPost));
  admin.Get("/clients/{clientId}/user-sessions",
            PageRoute(*this, &Server::handleAdminClientUserSessionsGet));
  // Unlike the other client tabs, the POST has a path of its own, ending in /delete, so a form on
  // the user-sessions page has to name it explicitly.
  admin.Post("/clients/{clientId}/user-sessions/delete",
             PageRoute(*this, &Server::handleAdminClientUserSessionsPost));
  admin.Get("/resources", PageRoute(*this, &Server::handleAdminResourcesGet));
  admin.Get("/resources/new", PageRoute(*this, &Server::handleAdminResourceNewGet));
  admin.Post("/resources/new", PageRoute(*this, &Server::handleAdminResourceNewPost));
  admin.Post("/resources/validate-permission",
             JsonRoute(*this, &Server::handleAdminResourceValidatePermissionPost));
  admin.Get("/resources/{resourceId}/settings",
            PageRoute(*this, &Server::handleAdminResourceSettingsGet));
  admin.Post("/resources/{resourceId}/settings",
             PageRoute(*this, &Server::handleAdminResourceSettingsPost));
  admin.Get("/resources/{resourceId}/permissions",
            PageRoute(*this, &Server::handleAdminResourcePermissionsGet));
  admin.Post("/resources/{resourceId}/permissions",
             JsonRoute(*this, &Server::handleAdminResourcePermissionsPost));
  // The resource checks of these answer the error page, the rest of the calls JSON errors.
  admin.Get("/resources/{resourceId}/users-with-permission",
            PageRoute(*this, &Server::handleAdminResourceUsersWithPermissionGet));
  // The GET carries only the permission, the POST below the user first and then the permission.
  // For user 12 and permission 7 of resource 3 the page is
  // /admin/resources/3/users-with-permission/add/7 and the change is posted to
  // /admin/resources/3/users-with-permission/add/12/7. Swapping the ids would still match the
  // route but name the wrong records.
  admin.Get("/resources/{resourceId}/users-with-permission/add/{permissionId}",
            PageRoute(*this, &Server::handleAdminResourceUsersWithPermissionAddGet));
  admin.Get("/resources/{resourceId}/users-with-permission/search/{permissionId}",
            PageRoute(*this, &Server::handleAdminResourceUsersWithPermissionSearchGet));
  admin.Post("/resources/{resourceId}/users-with-permission/add/{userId}/{permissionId}",
             PageRoute(*this, &Server::handleAdminResourceUsersWithPermissionAddPermissionPost));
  admin.Post("/resources/{resourceId}/users-with-permission/remove/{userId}/{permissionId}",
             PageRoute(*this, &Server::handleAdminResourceUsersWithPermissionRemovePermissionPost));
  admin.Get("/resources/{resourceId}/groups-with-permission",
            PageRoute(*this, &Server::handleAdminResourceGroupsWithPermissionGet));
  // Group ids come first and permission ids second, as for users above. There are no separate add
  // or search pages for groups, only the list page and these two POSTs.
  admin.Post("/resources/{resourceId}/groups-with-permission/add/{groupId}/{permissionId}",
             PageRoute(*this, &Server::handleAdminResourceGroupsWithPermissionAddPermissionPost));
  admin.Post(
      "/resources/{resourceId}/groups-with-permission/remove/{groupId}/{permissionId}",
      PageRoute(*this, &Server::handleAdminResourceGroupsWithPermissionRemovePermissionPost));
  admin.Get("/resources/{resourceId}/delete",
            PageRoute(*this, &Server::handleAdminResourceDeleteGet));
  admin.Post("/resources/{resourceId}/delete",
             PageRoute(*this, &Server::handleAdminResourceDeletePost));
  admin.Get("/get-permissions", JsonRoute(*this, &Server::handleAdminGetPermissionsGet));
  admin.Get("/groups", PageRoute(*this, &Server::handleAdminGroupsGet));
  admin.Get("/groups/new", PageRoute(*this, &Server::handleAdminGroupNewGet));
  admin.Post("/groups/new", PageRoute(*this, &Server::handleAdminGroupNewPost));
  // A std::string so that a suffix can be joined with +; two string literals cannot be added. Each
  // joined path is a temporary that is gone once its registration statement ends.
  const std::string group = "/groups/{groupId}";
  admin.Get(group + "/settings", PageRoute(*this, &Server::handleAdminGroupSettingsGet));
  admin.Post(group + "/settings", PageRoute(*this, &Server::handleAdminGroupSettingsPost));
  admin.Get(group + "/attributes", PageRoute(*this, &Server::handleAdminGroupAttributesGet));
  admin.Get(group + "/attributes/add", PageRoute(*this, &Server::handleAdminGroupAttributesAddGet));
  admin.Post(group + "/attributes/add",
             PageRoute(*this, &Server::handleAdminGroupAttributesAddPost));
  admin.Get(group + "/attributes/edit/{attributeId}",
            PageRoute(*this, &Server::handleAdminGroupAttributesEditGet));
  admin.Post(group + "/attributes/edit/{attributeId}",
             PageRoute(*this, &Server::handleAdminGroupAttributesEditPost));
  // Removal goes through JsonRoute, while adding and editing an attribute go through PageRoute.
  // The attribute routes for users follow the same split.
  admin.Post(group + "/attributes/remove/{attributeId}",
             JsonRoute(*this, &Server::handleAdminGroupAttributesRemovePost));
  admin.Get(group + "/members", PageRoute(*this, &Server::handleAdminGroupMembersGet));
  admin.Get(group + "/members/add", PageRoute(*this, &Server::handleAdminGroupMembersAddGet));
  admin.Post(group + "/members/add", JsonRoute(*this, &Server::handleAdminGroupMembersAddPost));
  admin.Post(group + "/members/remove/{userId}",
             JsonRoute(*this, &Server::handleAdminGroupMembersRemoveUserPost));
  // This search uses JsonRoute, unlike the users-with-permission search above, which uses
  // PageRoute.
  admin.Get(group + "/members/search", JsonRoute(*this, &Server::handleAdminGroupMembersSearchGet));
  admin.Get(group + "/permissions", PageRoute(*this, &Server::handleAdminGroupPermissionsGet));
  admin.Post(group + "/permissions", JsonRoute(*this, &Server::handleAdminGroupPermissionsPost));
  admin.Get(group + "/delete", PageRoute(*this, &Server::handleAdminGroupDeleteGet));
  admin.Post(group + "/delete", PageRoute(*this, &Server::handleAdminGroupDeletePost));
  admin.Get("/users", PageRoute(*this, &Server::handleAdminUsersGet));
  admin.Get("/users/new", PageRoute(*this, &Server::handleAdminUserNewGet));
  admin.Post("/users/new", PageRoute(*this, &Server::handleAdminUserNewPost));
  // The braced list works only because all its tuples have the same type: the names decay to const
  // char* and the handlers share one signature. An entry whose handler had another signature would
  // not compile. The first entry registers GET and POST on /admin/users/{userId}/details.
  for (auto [tab, get, post] : {
           std::tuple{"details", &Server::handleAdminUserDetailsGet,
                      &Server::handleAdminUserDetailsPost},
           std::tuple{"profile", &Server::handleAdminUserProfileGet,
                      &Server::handleAdminUserProfilePost},
           std::tuple{"email", &Server::handleAdminUserEmailGet, &Server::handleAdminUserEmailPost},
           std::tuple{"phone", &Server::handleAdminUserPhoneGet, &Server::handleAdminUserPhonePost},
           std::tuple{"address", &Server::handleAdminUserAddressGet,
                      &Server::handleAdminUserAddressPost},
           std::tuple{"authentication", &Server::handleAdminUserAuthenticationGet,
                      &Server::handleAdminUserAuthenticationPost},
           std::tuple{"delete", &Server::handleAdminUserDeleteGet,
                      &Server::handleAdminUserDeletePost},
       }) {
    // The conversion to std::string is needed because tab is a plain character pointer and could
    // not be added to a literal.
    admin.Get(std::string("/users/{userId}/") + tab, PageRoute(*this, get));
    admin.Post(std::string("/users/{userId}/") + tab, PageRoute(*this, post));
  }
  admin.Get("/users/{userId}/attributes", PageRoute(*this, &Server::handleAdminUserAttributesGet));
  admin.Get("/users/{userId}/attributes/add",
            PageRoute(*this, &Server::handleAdminUserAttributesAddGet));
  admin.Post("/users/{userId}/attributes/add",
             PageRoute(*this, &Server::handleAdminUserAttributesAddPost));
  admin.Get("/users/{userId}/attributes/edit/{attributeId}",
            PageRoute(*this, &Server::handleAdminUserAttributesEditGet));
  admin.Post("/users/{userId}/attributes/edit/{attributeId}",
             PageRoute(*this, &Server::handleAdminUserAttributesEditPost));
  admin.Post("/users/{userId}/attributes/remove/{attributeId}",
             JsonRoute(*this, &Server::handleAdminUserAttributesRemovePost));
  // A second table and not more rows in the first one, because these four tabs post through
  // JsonRoute. A new tab goes into whichever table fits the way its POST answers.
  for (auto [tab, get, post] : {
           std::tuple{"permissions", &Server::handleAdminUserPermissionsGet,
                      &Server::handleAdminUserPermissionsPost},
           std::tuple{"groups", &Server::handleAdminUserGroupsGet,
                      &Server::handleAdminUserGroupsPost},
           std::tuple{"consents", &Server::handleAdminUserConsentsGet,
                      &Server::handleAdminUserConsentsPost},
           std::tuple{"sessions", &Server::handleAdminUserSessionsGet,
                      &Server::handleAdminUserSessionsPost},
       }) {
    admin.Get(std::string("/users/{userId}/") + tab, PageRoute(*this, get));
    admin.Post(std::string("/users/{userId}/") + tab, JsonRoute(*this, post));
  }

  // The settings pages.
  const auto page = [&](std::string_view path, HandlerMethod get, HandlerMethod post) {
    // The lambda captures the group by reference, which is fine because it is called only inside
    // this method. It suits pages whose GET and POST share a path and both use PageRoute.
    admin.Get(path, PageRoute(*this, get));
    admin.Post(path, PageRoute(*this, post));
  };
  page("/settings/general", &Server::handleAdminSettingsGeneralGet,
       &Server::handleAdminSettingsGeneralPost);
  page("/settings/ui-theme", &Server::handleAdminSettingsUIThemeGet,
       &Server::handleAdminSettingsUIThemePost);
  page("/settings/sessions", &Server::handleAdminSettingsSessionsGet,
       &Server::handleAdminSettingsSessionsPost);
  page("/settings/tokens", &Server::handleAdminSettingsTokensGet,
       &Server::handleAdminSettingsTokensPost);
  page("/settings/email", &Server::handleAdminSettingsEmailGet,
       &Server::handleAdminSettingsEmailPost);
  page("/settings/email/send-test-email", &Server::handleAdminSettingsEmailSendTestGet,
       &Server::handleAdminSettingsEmailSendTestPost);
  page("/settings/sms", &Server::handleAdminSettingsSMSGet, &Server::handleAdminSettingsSMSPost);
  // The keys page does not use the helper above: it has no POST on its own path, but two separate
  // actions, rotate and revoke, each registered through JsonRoute.
  admin.Get("/settings/keys", PageRoute(*this, &Server::handleAdminSettingsKeysGet));
  admin.Post("/settings/keys/rotate", JsonRoute(*this, &Server::handleAdminSettingsKeysRotatePost));
  admin.Post("/settings/keys/revoke", JsonRoute(*this, &Server::handleAdminSettingsKeysRevokePost));
}

}  // namespace quillora::server
