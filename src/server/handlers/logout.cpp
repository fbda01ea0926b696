// Logout: the confirmation page and its post, and RP-initiated logout with an id token hint
// (OpenID Connect RP-Initiated Logout 1.0).
#include <cstdint>
#include <string>

#include "core/auth/logout_service.hpp"
#include "data/database.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "server/guards.hpp"
#include "server/middleware.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// From the query string or, when it has no such key, from the form body.
std::string LogoutParam(const http::Request& req, std::string_view key) {
  if (req.query.Has(key)) {
    return req.query.Get(key);
  }
  return req.form.Get(key);
}

std::string CurrentSessionIdentifier(const http::Request& req) {
  const auto* current = req.context.Get<std::string>(kSessionIdentifierKey);
  return current ? *current : std::string();
}

}  // namespace

Status Server::handleAccountLogoutGet(http::Request& req, http::Response& res) {
  const std::string hint = LogoutParam(req, "id_token_hint");
  if (hint.empty()) {
    return renderTemplate(res, req, kAuthLayout, "/logout_consent.html", {});
  }
  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !sessionStore_ || !logoutService_) {
    return Fail("unable to log out: the server has no settings or session store");
  }
  // A refused request is explained on the error page; the client is not told.
  const auto showRefusal = [&](const Error& err) {
    return showAuthError(res, req, "Logout error", err);
  };

  const core::LogoutRequest request{hint, LogoutParam(req, "post_logout_redirect_uri"),
                                    LogoutParam(req, "client_id")};
  auto checked = logoutService_->CheckLogoutRequest(request, *settings);
  if (!checked) {
    return showRefusal(checked.error());
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  const std::string sessionIdentifier = CurrentSessionIdentifier(req);
  if (auto ended =
          logoutService_->EndClientSession(*checked, sessionIdentifier, getLoggedInSubject(req));
      !ended) {
    return showRefusal(ended.error());
  }

  // Emptied and moved to a new id, so that no copy of the old cookie stays useful.
  loaded.session.values.clear();
  QUILLORA_CHECK(sessionStore_->Renew(req, res, loaded.session));
  http::Values query;
  query.Set("sid", sessionIdentifier);
  if (const std::string state = LogoutParam(req, "state"); !state.empty()) {
    query.Set("state", state);
  }
  // A registered address that already has a query gets the values appended with "&".
  res.Redirect(http::AppendQuery(request.PostLogoutRedirectURI, query), 302);
  return {};
}

Status Server::handleAccountLogoutPost(http::Request& req, http::Response& res) {
  if (!sessionStore_ || !logoutService_) {
    return Fail("unable to log out: the server has no session store");
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  const std::string sessionIdentifier = CurrentSessionIdentifier(req);
  QUILLORA_TRY(const data::Id userId, logoutService_->EndUserSession(sessionIdentifier));
  // Emptied and moved to a new id, so that no copy of the old cookie stays useful.
  loaded.session.values.clear();
  QUILLORA_CHECK(sessionStore_->Renew(req, res, loaded.session));
  log::LogAudit("logout", {{"userId", static_cast<std::int64_t>(userId)},
                           {"sessionIdentifier", sessionIdentifier},
                           {"loggedInUser", getLoggedInSubject(req)}});
  RedirectToPath(res, "");
  return {};
}

}  // namespace quillora::server
