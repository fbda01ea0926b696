// The route table: every path the server answers, with the guards of each group.
#include "config/config.hpp"
#include "core/account/address_validator.hpp"
#include "core/account/profile_validator.hpp"
#include "core/auth/authorize_validator.hpp"
#include "core/auth/login_manager.hpp"
#include "core/auth/password_step.hpp"
#include "core/auth/user_session_service.hpp"
#include "core/consent/permission_checker.hpp"
#include "core/token/repository_signing_keys.hpp"
#include "core/token/token_issuer.hpp"
#include "core/token/token_parser.hpp"
#include "core/token/token_service.hpp"
#include "core/token/token_validator.hpp"
#include "security/sanitizer.hpp"
#include "server/guards.hpp"
#include "server/middleware.hpp"
#include "server/placement.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

using Method = void (Server::*)(http::Request&, http::Response&);

http::Handler Bind(Server* server, Method method) {
  return [server, method](http::Request& req, http::Response& res) { (server->*method)(req, res); };
}

}  // namespace

// Where each request runs. The quick protocol endpoints only read the database and compute a
// little, and never wait on outside parties: they run on the I/O threads. The token endpoint
// signs, which keeps a core busy for milliseconds: the compute pool. Everything else, pages that
// hash passwords or send mail in particular, goes to the worker pool.
http::RunOn RoutePlacement(const http::Request& req) {
  static constexpr std::string_view kQuickPaths[] = {"/health", "/.well-known/openid-configuration",
                                                     "/certs", "/userinfo"};
  for (std::string_view path : kQuickPaths) {
    if (req.path == path) {
      return http::RunOn::IoThread;
    }
  }
  if (req.path.starts_with("/static/")) {
    return http::RunOn::IoThread;
  }
  if (req.path == "/auth/token") {
    return http::RunOn::ComputePool;
  }
  return http::RunOn::WorkerPool;
}

void Server::initRoutes() {
  // The shared collaborators (validators, issuers, senders, creators) are built here, each over
  // the repository, as they land.
  if (options_.database) {
    data::Database& db = *options_.database;
    loginManager_ = std::make_shared<core::LoginManager>();
    authorizeValidator_ = std::make_shared<core::AuthorizeValidator>(db);
    userSessionService_ =
        std::make_shared<core::UserSessionService>(db, *options_.clock, *options_.random);
    passwordAuthenticator_ = std::make_shared<core::PasswordAuthenticator>(
        db, *userSessionService_, *options_.clock, *options_.random);
    signingKeys_ = std::make_shared<core::RepositorySigningKeys>(db);
    tokenParser_ = std::make_shared<core::TokenParser>(*signingKeys_, *options_.clock);
    permissionChecker_ = std::make_shared<core::PermissionChecker>(db);
    tokenValidator_ = std::make_shared<core::TokenValidator>(db, *tokenParser_, *permissionChecker_,
                                                             *options_.clock);
    tokenIssuer_ = std::make_shared<core::TokenIssuer>(db, *options_.clock, *options_.random,
                                                       config::GetBaseUrl());
    tokenService_ =
        std::make_shared<core::TokenService>(*tokenValidator_, *tokenIssuer_, *userSessionService_);
    profileValidator_ = std::make_shared<core::ProfileValidator>(db, *options_.clock);
    addressValidator_ = std::make_shared<core::AddressValidator>(db);
  }
  inputSanitizer_ = std::make_shared<security::InputSanitizer>();

  auto& r = *router_;
  r.SetNotFound(Bind(this, &Server::handleNotFoundGet));
  r.Get("/", Bind(this, &Server::handleIndexGet));
  r.Get("/unauthorized", Bind(this, &Server::handleUnauthorizedGet));
  r.Get("/.well-known/openid-configuration", Bind(this, &Server::handleWellKnownOIDCConfigGet));
  r.Get("/certs", Bind(this, &Server::handleCertsGet));
  r.Get("/userinfo", Bind(this, &Server::handleUserInfoGetPost),
        {NoStoreMiddleware(), jwtAuthorizationHeaderToContext(tokenParser_)});
  r.Post("/userinfo", Bind(this, &Server::handleUserInfoGetPost),
         {NoStoreMiddleware(), jwtAuthorizationHeaderToContext(tokenParser_)});
  r.Get("/health", Bind(this, &Server::handleHealthCheckGet));
  r.Get("/test", Bind(this, &Server::handleRequestTestGet));

  auto auth = r.Group("/auth", {jwtSessionToContext(sessionStore_, tokenParser_)});
  // The sign-in steps show the user's address, the OTP secret at enrolment and the code in a
  // form_post page: none of it may stay in a cache.
  auth.Get("/authorize", Bind(this, &Server::handleAuthorizeGet), {NoStoreMiddleware()});
  auth.Get("/pwd", Bind(this, &Server::handleAuthPwdGet), {NoStoreMiddleware()});
  auth.Post("/pwd", Bind(this, &Server::handleAuthPwdPost), {NoStoreMiddleware()});
  auth.Get("/otp", Bind(this, &Server::handleAuthOtpGet), {NoStoreMiddleware()});
  auth.Post("/otp", Bind(this, &Server::handleAuthOtpPost), {NoStoreMiddleware()});
  auth.Get("/consent", Bind(this, &Server::handleConsentGet), {NoStoreMiddleware()});
  auth.Post("/consent", Bind(this, &Server::handleConsentPost), {NoStoreMiddleware()});
  auth.Post("/token", Bind(this, &Server::handleTokenPost));
  auth.Post("/callback", Bind(this, &Server::handleAuthCallbackPost), {NoStoreMiddleware()});
  auth.Get("/logout", Bind(this, &Server::handleAccountLogoutGet));
  auth.Post("/logout", Bind(this, &Server::handleAccountLogoutPost));

  auto account =
      r.Group("/account", {NoStoreMiddleware(), jwtSessionToContext(sessionStore_, tokenParser_),
                           requiresAccountScope(*this)});
  account.Get("", Bind(this, &Server::handleAccountGet));
  account.Get("/profile", Bind(this, &Server::handleAccountProfileGet));
  account.Post("/profile", Bind(this, &Server::handleAccountProfilePost));
  account.Get("/address", Bind(this, &Server::handleAccountAddressGet));
  account.Post("/address", Bind(this, &Server::handleAccountAddressPost));

  [[maybe_unused]] auto admin =
      r.Group("/admin", {NoStoreMiddleware(), jwtSessionToContext(sessionStore_, tokenParser_),
                         requiresAdminScope(*this)});
}

}  // namespace quillora::server
