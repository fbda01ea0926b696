// The application's HTTP server: its collaborators, the middleware chain, the static files, the
// route table and the handlers (one .cpp per page family under handlers/).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_tree.hpp"
#include "common/random.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "server/middleware.hpp"
#include "server/render/renderer.hpp"
#include "server/session_middleware.hpp"
#include "session/store.hpp"

namespace quillora::core {
struct AuthContext;
struct ClientResponse;
class AddressValidator;
class AuthorizeValidator;
class LoginManager;
class PasswordAuthenticator;
class PermissionChecker;
class ProfileValidator;
class UserSessionService;
class SigningKeySource;
class TokenIssuer;
class TokenParser;
class TokenService;
class TokenValidator;
}  // namespace quillora::core
namespace quillora::data {
struct Code;
struct User;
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
};

class Server {
 public:
  Server(std::shared_ptr<http::Router> router, std::shared_ptr<WebOriginsProvider> webOrigins,
         std::shared_ptr<const FileTree> staticFS, std::shared_ptr<const FileTree> templateFS,
         ServerOptions options);

  // Installs the middleware, the static files and the routes, then serves until the listener
  // fails, which ends the process with status 1.
  [[noreturn]] void Start(const StartSettings& settings);
  // Start up to and including binding the address; the caller runs the listener.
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
  // passes it to internalServerError.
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

  void handleIndexGet(http::Request& req, http::Response& res);
  void handleUnauthorizedGet(http::Request& req, http::Response& res);
  void handleNotFoundGet(http::Request& req, http::Response& res);
  void handleHealthCheckGet(http::Request& req, http::Response& res);
  void handleRequestTestGet(http::Request& req, http::Response& res);
  void handleAuthorizeGet(http::Request& req, http::Response& res);
  void handleAuthPwdGet(http::Request& req, http::Response& res);
  void handleAuthPwdPost(http::Request& req, http::Response& res);
  void handleWellKnownOIDCConfigGet(http::Request& req, http::Response& res);
  void handleCertsGet(http::Request& req, http::Response& res);
  void handleUserInfoGetPost(http::Request& req, http::Response& res);
  void handleAuthCallbackPost(http::Request& req, http::Response& res);
  void handleAccountLogoutGet(http::Request& req, http::Response& res);
  void handleAccountLogoutPost(http::Request& req, http::Response& res);
  void handleAccountGet(http::Request& req, http::Response& res);

  // The one-time-password and consent steps of the authorization (handlers/auth_otp.cpp,
  // handlers/consent.cpp).
  void handleAuthOtpGet(http::Request& req, http::Response& res);
  void handleAuthOtpPost(http::Request& req, http::Response& res);
  void handleConsentGet(http::Request& req, http::Response& res);
  void handleConsentPost(http::Request& req, http::Response& res);
  // Hands the code to the client's redirect URI in the response mode (empty: "query").
  Status issueAuthCode(http::Response& res, http::Request& req, const data::Code& code,
                       std::string_view responseMode);
  void handleTokenPost(http::Request& req, http::Response& res);

  // The account area's profile and address pages (handlers/account_profile.cpp).
  void handleAccountProfileGet(http::Request& req, http::Response& res);
  void handleAccountProfilePost(http::Request& req, http::Response& res);
  void handleAccountAddressGet(http::Request& req, http::Response& res);
  void handleAccountAddressPost(http::Request& req, http::Response& res);
  // The user named by the sub claim of the console's id token; a missing user is an error,
  // since the guards admitted the request.
  Result<data::User> loadLoggedInUser(const http::Request& req);
  // Takes the one-shot "savedSuccessfully" notice out of the HTTP session and saves it; true
  // when a post had left one.
  Result<bool> consumeSavedSuccessfully(http::Request& req, http::Response& res);
  // Leaves the notice for the next display of the page and saves the HTTP session.
  Status addSavedSuccessfully(http::Request& req, http::Response& res);
  // The GET of an account form page: loads the signed-in user, takes the saved notice and
  // renders `page` in the menu layout with what `data` makes of the two.
  void showAccountPage(http::Request& req, http::Response& res, std::string_view page,
                       const std::function<render::Data(const data::User&, bool)>& data);

 private:
  void initMiddleware(const StartSettings& settings);
  void serveStaticFiles(const std::string& prefix, std::shared_ptr<const FileTree> tree);
  void initRoutes();
  void finishAuthorization(http::Request& req, http::Response& res,
                           const core::AuthContext& context);
  void denyToClient(http::Response& res, http::Request& req, const core::AuthContext& context,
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
  // Built with the routes, only when there is a repository to read the signing keys from.
  std::shared_ptr<core::SigningKeySource> signingKeys_;
  std::shared_ptr<core::TokenParser> tokenParser_;
  std::shared_ptr<core::PermissionChecker> permissionChecker_;
  std::shared_ptr<core::TokenValidator> tokenValidator_;
  std::shared_ptr<core::TokenIssuer> tokenIssuer_;
  std::shared_ptr<core::TokenService> tokenService_;
  // Rules and clean-up of what users type into the account and console forms.
  std::shared_ptr<core::ProfileValidator> profileValidator_;
  std::shared_ptr<core::AddressValidator> addressValidator_;
  std::shared_ptr<security::InputSanitizer> inputSanitizer_;
};

// Picks the static and template trees: the StaticDir and TemplateDir directories when set,
// else the built-in ones.
std::unique_ptr<Server> NewServer(std::shared_ptr<http::Router> router,
                                  std::shared_ptr<WebOriginsProvider> webOrigins,
                                  ServerOptions options = {});

}  // namespace quillora::server
