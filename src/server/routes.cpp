// The route table: every path the server answers, with the guards of each group.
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
  auto& r = *router_;
  r.SetNotFound(Bind(this, &Server::handleNotFoundGet));
  r.Get("/", Bind(this, &Server::handleIndexGet));
  r.Get("/unauthorized", Bind(this, &Server::handleUnauthorizedGet));
  r.Get("/health", Bind(this, &Server::handleHealthCheckGet));
  r.Get("/test", Bind(this, &Server::handleRequestTestGet));

  r.Get("/auth/otp", Bind(this, &Server::handleAuthOtpGet));
  r.Post("/auth/otp", Bind(this, &Server::handleAuthOtpPost));
  r.Get("/auth/consent", Bind(this, &Server::handleConsentGet));
  r.Post("/auth/consent", Bind(this, &Server::handleConsentPost));
}

}  // namespace quillora::server
