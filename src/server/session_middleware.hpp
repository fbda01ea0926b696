// The HTTP session as handlers reach it (loaded once per request, saved through the response),
// and the two middleware steps that repair an unreadable session cookie and bind the browser's
// user session to the request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "http/cookie.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "session/store.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::server {

// Request-context key of the live user session's identifier.
inline constexpr std::string_view kSessionIdentifierKey = "SessionIdentifier";
// HTTP session keys of an enrolment in progress (at sign-in or on the account's page): the
// secret shown and its QR image, held until the first correct code.
inline constexpr std::string_view kOTPSecretKey = "OTPSecret";
inline constexpr std::string_view kOTPImageKey = "OTPImage";

class HttpSessionStore {
 public:
  explicit HttpSessionStore(std::shared_ptr<const session::DatabaseSessionStore> store)
      : store_(std::move(store)) {}

  // The request's session of that name. The first call loads it from the request's cookie;
  // later calls within the request return the same object and the same error, so changes made
  // by one step are seen by the next.
  session::LoadedSession& Get(http::Request& req,
                              std::string_view name = session::kSessionName) const;

  // Writes the session and sets its cookie on the response; on error no cookie is set.
  Status Save(http::Request& req, http::Response& res, session::Session& session) const;

  // Moves the session to a new id and row and sets the new cookie; on error no cookie is set.
  Status Renew(http::Request& req, http::Response& res, session::Session& session) const;

  const session::DatabaseSessionStore& Store() const { return *store_; }

 private:
  std::shared_ptr<const session::DatabaseSessionStore> store_;
};

// The text stored under `key`; null when absent or not a text.
const std::string* SessionText(const session::Session& session, std::string_view key);

http::Cookie ToHttpCookie(const session::SessionCookie& cookie);

// After a successful sign-in step (password or one-time password): the request's session keeps
// only what the sign-in in progress needs (the authorization context, the user-session link,
// the console sign-in's state and an enrolment in progress) and moves to a new id, so that a
// cookie planted or copied before the sign-in is not signed in by it.
Status RenewSessionAfterSignIn(const HttpSessionStore& sessions, http::Request& req,
                               http::Response& res);

// A session cookie that does not decode (other keys after a reseed, tampering, older than the
// codec allows) is expired and the request repeated by redirect, so the browser carries on
// without it instead of failing on every request.
http::Middleware SessionCookieRepairMiddleware(std::shared_ptr<const HttpSessionStore> sessions);

// Puts "SessionIdentifier" into the request context while the user session it names exists;
// once that user session is gone, empties the HTTP session so the browser is anonymous again.
http::Middleware UserSessionMiddleware(std::shared_ptr<const HttpSessionStore> sessions,
                                       std::shared_ptr<data::Database> database);

}  // namespace quillora::server
