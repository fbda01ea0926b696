/*
 * Keeps the authorization context as encoded text under one key of the browser's HTTP session. The
 * free functions load the request's session, pass on a load error, then read or change that key;
 * the changing ones save the session before they return. The Server methods add a check for a
 * missing session store and delegate to them.
 */
#include "server/auth_context_store.hpp"

#include <string>
#include <variant>

#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {

Result<core::AuthContext> getAuthContext(const HttpSessionStore& sessions, http::Request& req) {
  session::LoadedSession& loaded = sessions.Get(req);
  if (loaded.error) {
    return Fail(*loaded.error);
  }
  // A null result ends as ErrNoAuthContext, so callers can tell an absent context from one that
  // fails to decode.
  const std::string* text = SessionText(loaded.session, core::kAuthContextSessionKey);
  if (text == nullptr) {
    return Fail(core::ErrNoAuthContext);
  }
  return core::DecodeAuthContext(*text);
}

Status saveAuthContext(const HttpSessionStore& sessions, http::Response& res, http::Request& req,
                       const core::AuthContext& context) {
  session::LoadedSession& loaded = sessions.Get(req);
  if (loaded.error) {
    return Fail(*loaded.error);
  }
  // The loaded session is held by reference, so the edit is made in place and the save below
  // writes that same session.
  loaded.session.values[std::string(core::kAuthContextSessionKey)] =
      core::EncodeAuthContext(context);
  return sessions.Save(req, res, loaded.session);
}

Status clearAuthContext(const HttpSessionStore& sessions, http::Response& res, http::Request& req) {
  session::LoadedSession& loaded = sessions.Get(req);
  if (loaded.error) {
    return Fail(*loaded.error);
  }
  // Erasing an absent key changes nothing, but the session is still saved; forgetAuthContext
  // exists to avoid that save.
  loaded.session.values.erase(std::string(core::kAuthContextSessionKey));
  return sessions.Save(req, res, loaded.session);
}

namespace {

Error NoSessionStore() {
  return Error("unable to get the session: the server has no session store");
}

}  // namespace

Result<core::AuthContext> Server::getAuthContext(http::Request& req) {
  if (!sessionStore_) {
    return Fail(NoSessionStore());
  }
  // The namespace qualifier is needed: inside a member function the plain name would find the
  // member, not the free function.
  return server::getAuthContext(*sessionStore_, req);
}

Status Server::saveAuthContext(http::Response& res, http::Request& req,
                               const core::AuthContext& context) {
  if (!sessionStore_) {
    return Fail(NoSessionStore());
  }
  return server::saveAuthContext(*sessionStore_, res, req, context);
}

Status Server::forgetAuthContext(http::Response& res, http::Request& req) {
  if (!sessionStore_) {
    return Fail(NoSessionStore());
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(*loaded.error);
  }
  // Nothing to forget: no save, so that a refused request leaves no session behind.
  if (!loaded.session.values.contains(std::string(core::kAuthContextSessionKey))) {
    return {};
  }
  return server::clearAuthContext(*sessionStore_, res, req);
}

Status Server::clearAuthContext(http::Response& res, http::Request& req) {
  if (!sessionStore_) {
    return Fail(NoSessionStore());
  }
  return server::clearAuthContext(*sessionStore_, res, req);
}

}  // namespace quillora::server
