// The route table: every path the server answers, with the guards of each group.
#include "config/config.hpp"
#include "core/auth/user_session_service.hpp"
#include "core/consent/permission_checker.hpp"
#include "core/token/repository_signing_keys.hpp"
#include "core/token/token_issuer.hpp"
#include "core/token/token_parser.hpp"
#include "core/token/token_validator.hpp"
#include "server/guards.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

using Method = void (Server::*)(http::Request&, http::Response&);

http::Handler Bind(Server* server, Method method) {
  return [server, method](http::Request& req, http::Response& res) { (server->*method)(req, res); };
}

}  // namespace

void Server::initRoutes() {
  // The shared collaborators (validators, issuers, senders, creators) are built here, each over
  // the repository, as they land.
  if (options_.database) {
    signingKeys_ = std::make_shared<core::RepositorySigningKeys>(*options_.database);
    tokenParser_ = std::make_shared<core::TokenParser>(*signingKeys_, *options_.clock);
    permissionChecker_ = std::make_shared<core::PermissionChecker>(*options_.database);
    userSessionService_ =
        std::make_shared<core::UserSessionService>(*options_.database, *options_.clock);
    tokenValidator_ = std::make_shared<core::TokenValidator>(*options_.database, *tokenParser_,
                                                             *permissionChecker_, *options_.clock);
    tokenIssuer_ = std::make_shared<core::TokenIssuer>(*options_.database, *options_.clock,
                                                       config::GetBaseUrl());
  }

  auto& r = *router_;
  r.SetNotFound(Bind(this, &Server::handleNotFoundGet));
  r.Get("/", Bind(this, &Server::handleIndexGet));
  r.Get("/unauthorized", Bind(this, &Server::handleUnauthorizedGet));
  r.Get("/.well-known/openid-configuration", Bind(this, &Server::handleWellKnownOIDCConfigGet));
  r.Get("/certs", Bind(this, &Server::handleCertsGet));
  r.Get("/userinfo", Bind(this, &Server::handleUserInfoGetPost),
        {jwtAuthorizationHeaderToContext(tokenParser_)});
  r.Post("/userinfo", Bind(this, &Server::handleUserInfoGetPost),
         {jwtAuthorizationHeaderToContext(tokenParser_)});
  r.Get("/health", Bind(this, &Server::handleHealthCheckGet));
  r.Get("/test", Bind(this, &Server::handleRequestTestGet));

  // The /auth group.
  r.Post("/auth/token", Bind(this, &Server::handleTokenPost));
}

}  // namespace quillora::server
