/*
 * Keeps one loaded session per request and turns what the session store returns into response
 * cookies. Get caches the session in the request context, so the middleware steps and
 * RenewSessionAfterSignIn work on one shared object, and Save or Renew hands its changes to the
 * store. The repair step belongs ahead of UserSessionMiddleware, because it answers an undecodable
 * cookie with a redirect, whereas the latter ends the request with a 500 on any load error.
 */
#include "server/session_middleware.hpp"

#include "data/database.hpp"
#include "log/log.hpp"

namespace quillora::server {

namespace {

constexpr std::string_view kSessionFailure =
    "fatal failure in session middleware. For additional information, refer to the server logs. "
    "Request Id: ";

// The prefix keeps loaded sessions apart from other context entries, such as the bare
// "SessionIdentifier" that UserSessionMiddleware sets.
std::string ContextKey(std::string_view name) {
  return "httpSession:" + std::string(name);
}

http::SameSite ToHttpSameSite(session::SameSite s) {
  switch (s) {
    case session::SameSite::Lax:
      return http::SameSite::Lax;
    case session::SameSite::Strict:
      return http::SameSite::Strict;
    case session::SameSite::None:
      return http::SameSite::None;
    case session::SameSite::Unset:
      break;
  }
  return http::SameSite::Unset;
}

// The request's own target as a redirect location. A target starting with "//" or "/\" would
// read as another host in a Location header, so its leading run of slashes becomes one.
std::string SameTarget(const http::Request& req) {
  std::string_view target = req.target.empty() ? std::string_view("/") : req.target;
  std::size_t run = 0;
  while (run < target.size() && (target[run] == '/' || target[run] == '\\')) {
    ++run;
  }
  // "//host/a" has a run of 2 and becomes "/host/a"; "/a" has a run of 1 and is returned
  // unchanged, as is a target with no leading slash.
  if (run <= 1) {
    return std::string(target);
  }
  return "/" + std::string(target.substr(run));
}

// The error's detail goes to the log only; the client gets the fixed text and the request id that
// links the two. The message is appended directly to `what`, so callers end it with ": ", and they
// must return afterwards without calling the next handler.
void Fatal(const http::Request& req, http::Response& res, std::string_view what,
           const Error& error) {
  log::Error(std::string(what) + error.Message(), {{"request-id", req.requestId}});
  res.Error(500, std::string(kSessionFailure) + req.requestId);
}

}  // namespace

session::LoadedSession& HttpSessionStore::Get(http::Request& req, std::string_view name) const {
  const std::string key = ContextKey(name);
  // The context holds a shared_ptr, so the returned reference stays good while that entry remains
  // in the request's context.
  if (const auto* cached = req.context.Get<std::shared_ptr<session::LoadedSession>>(key)) {
    return **cached;
  }
  std::optional<std::string> cookie = req.CookieValue(name);
  // A missing cookie is passed as nullopt, which keeps it distinct from one that is present but
  // empty.
  auto loaded = std::make_shared<session::LoadedSession>(
      store_->New(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt, name));
  req.context.Set(key, loaded);
  return *loaded;
}

Status HttpSessionStore::Save(http::Request&, http::Response& res,
                              session::Session& session) const {
  Result<session::SessionCookie> cookie = store_->Save(session);
  if (!cookie) {
    return Fail(cookie.error());
  }
  res.SetCookie(ToHttpCookie(*cookie));
  return {};
}

// The pointer leads into `session.values`, so it must not be used after that entry is erased or
// the values are cleared or replaced.
const std::string* SessionText(const session::Session& session, std::string_view key) {
  const auto it = session.values.find(std::string(key));
  return it == session.values.end() ? nullptr : std::get_if<std::string>(&it->second);
}

Status HttpSessionStore::Renew(http::Request&, http::Response& res,
                               session::Session& session) const {
  Result<session::SessionCookie> cookie = store_->Renew(session);
  if (!cookie) {
    return Fail(cookie.error());
  }
  res.SetCookie(ToHttpCookie(*cookie));
  return {};
}

Status RenewSessionAfterSignIn(const HttpSessionStore& sessions, http::Request& req,
                               http::Response& res) {
  // Everything else (the console tokens of an earlier sign-in, notices) is left behind.
  static constexpr std::string_view kCarriedOver[] = {
      "AuthContext", "SessionIdentifier", "State",     "Nonce",    "CodeVerifier",
      "RedirectURI", "Referrer",          "OTPSecret", "OTPImage", "RedirToAuthorizeCount"};
  session::LoadedSession& loaded = sessions.Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  session::Values kept;
  for (std::string_view key : kCarriedOver) {
    if (auto it = loaded.session.values.find(std::string(key)); it != loaded.session.values.end()) {
      kept.emplace(it->first, std::move(it->second));
    }
  }
  // This replaces the values of the request's cached session, so later steps see the reduced set
  // too. It happens before Renew, and a failed Renew does not bring the dropped values back.
  loaded.session.values = std::move(kept);
  if (Status renewed = sessions.Renew(req, res, loaded.session); !renewed) {
    return Fail(renewed.error().Wrap("unable to renew the session"));
  }
  return {};
}

// Positive ages carry over, 3600 as 3600, while 0 and negative ages both become -1, so an age of 0
// expires the cookie instead of leaving it without a limit.
http::Cookie ToHttpCookie(const session::SessionCookie& cookie) {
  http::Cookie out;
  out.name = cookie.name;
  out.value = cookie.value;
  out.path = cookie.path;
  out.domain = cookie.domain;
  out.expires = cookie.expires;
  // The HTTP cookie writes "Max-Age=0" for a negative age and leaves the attribute out for 0.
  out.maxAge = cookie.maxAge > 0 ? static_cast<int>(cookie.maxAge) : -1;
  out.httpOnly = cookie.httpOnly;
  out.secure = cookie.secure;
  out.sameSite = ToHttpSameSite(cookie.sameSite);
  return out;
}

http::Middleware SessionCookieRepairMiddleware(std::shared_ptr<const HttpSessionStore> sessions) {
  return [sessions = std::move(sessions)](http::Request& req, http::Response& res,
                                          const http::Handler& next) {
    if (!sessions->Get(req).CookieUndecodable()) {
      next(req, res);
      return;
    }
    // The next handler is not called: the response carries only the expired cookie and the
    // redirect. Browsers commonly follow a 302 to a POST with a GET, so a submitted form is not
    // sent again.
    res.SetCookie(ToHttpCookie(session::ExpiredCookie(std::string(session::kSessionName), "/",
                                                      sessions->Store().clock().Now())));
    res.Redirect(SameTarget(req), 302);
  };
}

http::Middleware UserSessionMiddleware(std::shared_ptr<const HttpSessionStore> sessions,
                                       std::shared_ptr<data::Database> database) {
  return [sessions = std::move(sessions), database = std::move(database)](
             http::Request& req, http::Response& res, const http::Handler& next) {
    session::LoadedSession& loaded = sessions->Get(req);
    if (loaded.error) {
      Fatal(req, res, "unable to get the session store: ", *loaded.error);
      return;
    }
    session::Session& s = loaded.session;
    auto it = s.values.find(std::string(kSessionIdentifierKey));
    if (it != s.values.end()) {
      // An identifier that is not a text leaves `userSession` empty, and is therefore treated like
      // one whose user session is gone.
      const auto* identifier = std::get_if<std::string>(&it->second);
      std::optional<data::UserSession> userSession;
      if (identifier != nullptr) {
        auto found = database->GetUserSessionBySessionIdentifier(*identifier);
        // A failed lookup is kept apart from a successful one that finds nothing: the first
        // answers 500 and leaves the session as it was, so a database error signs nobody out, and
        // only the second empties it.
        if (!found) {
          Fatal(req, res, "unable to get the user session: ", found.error());
          return;
        }
        userSession = std::move(*found);
      }
      if (userSession) {
        // `identifier` cannot be null here, since `userSession` is filled only inside the null
        // check above.
        req.context.Set(std::string(kSessionIdentifierKey), *identifier);
      } else {
        // Clearing invalidates `it` and `identifier`, so neither may be used from here on. The
        // save comes before the next handler, so the emptied session is stored even if no later
        // step saves it.
        s.values.clear();
        if (Status saved = sessions->Save(req, res, s); !saved) {
          Fatal(req, res, "unable to save the session: ", saved.error());
          return;
        }
      }
    }
    next(req, res);
  };
}

}  // namespace quillora::server
