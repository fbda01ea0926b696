// Logout: the confirmation page and its post, and RP-initiated logout with an id token hint
// (OpenID Connect RP-Initiated Logout 1.0).
#include <algorithm>
#include <string>

#include "config/config.hpp"
#include "core/token/jwt_token.hpp"
#include "core/token/token_parser.hpp"
#include "data/database.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "server/guards.hpp"
#include "server/middleware.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::size_t kHintKeyLength = 32;
constexpr std::string_view kInvalidHint = "The id_token_hint parameter is invalid: ";

// From the query string or, when it has no such key, from the form body.
std::string LogoutParam(const http::Request& req, std::string_view key) {
  if (req.query.Has(key)) {
    return req.query.Get(key);
  }
  return req.form.Get(key);
}

// Standard base64, padded or not.
Result<std::string> DecodeHint(const std::string& text) {
  auto padded = security::Base64Decode(text);
  if (padded) {
    return padded;
  }
  if (text.find('=') != std::string::npos || text.size() % 4 == 1) {
    return padded;
  }
  return security::Base64Decode(text + std::string((4 - text.size() % 4) % 4, '='));
}

bool IsBase64UrlSegment(std::string_view segment) {
  return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// A compact JWS: three base64url segments joined by dots. Standard base64 of an encrypted hint
// never contains a dot, so the two forms cannot be confused.
bool IsCompactJws(std::string_view text) {
  const std::size_t first = text.find('.');
  if (first == std::string_view::npos) {
    return false;
  }
  const std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  return IsBase64UrlSegment(text.substr(0, first)) &&
         IsBase64UrlSegment(text.substr(first + 1, second - first - 1)) &&
         IsBase64UrlSegment(text.substr(second + 1));
}

}  // namespace

void Server::handleAccountLogoutGet(http::Request& req, http::Response& res) {
  const std::string hint = LogoutParam(req, "id_token_hint");
  if (hint.empty()) {
    if (auto rendered = renderTemplate(res, req, kAuthLayout, "/logout_consent.html", {});
        !rendered) {
      internalServerError(res, req, rendered.error());
    }
    return;
  }

  const auto showError = [&](const std::string& message) {
    render::Data data;
    data.set("title", "Logout error");
    data.set("error", message);
    if (auto rendered =
            renderTemplate(res, req, kNoMenuLayout, "/auth_error.html", std::move(data));
        !rendered) {
      internalServerError(res, req, rendered.error());
    }
  };

  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !sessionStore_ || !tokenParser_) {
    internalServerError(res, req,
                        Error("unable to log out: the server has no settings or session store"));
    return;
  }

  const std::string postLogoutRedirectURI = LogoutParam(req, "post_logout_redirect_uri");
  if (postLogoutRedirectURI.empty()) {
    showError(
        "The post_logout_redirect_uri parameter is required. This parameter must match one of "
        "the redirect URIs that was registered for this client.");
    return;
  }

  const std::string clientId = LogoutParam(req, "client_id");
  std::string token = hint;
  // A plain token presented together with client_id must have been issued to that client.
  bool audienceMustBeClientId = false;
  if (!clientId.empty()) {
    if (IsCompactJws(hint)) {
      audienceMustBeClientId = true;
    } else {
      const auto client = options_.database->GetClientByClientIdentifier(clientId);
      if (!client) {
        internalServerError(res, req, client.error());
        return;
      }
      if (!*client) {
        internalServerError(res, req,
                            Error("unable to log out: client " + clientId + " not found"));
        return;
      }
      const auto decoded = DecodeHint(hint);
      if (!decoded) {
        showError("Failed to base64 decode the id_token_hint: " + decoded.error().Message());
        return;
      }
      const auto secret =
          security::DecryptText((*client)->ClientSecretEncrypted, settings->AESEncryptionKey);
      if (!secret) {
        internalServerError(res, req, secret.error().Wrap("failed to decrypt client secret"));
        return;
      }
      const auto plain = security::DecryptText(*decoded, secret->substr(0, kHintKeyLength));
      if (!plain) {
        showError("Failed to decrypt the id_token_hint: " + plain.error().Message());
        return;
      }
      token = *plain;
    }
  }

  // A relying party may log out with the id token it kept after that token expired; the
  // signature and every other check still apply.
  const auto parsed = tokenParser_->ParseTokenIgnoringExpiry(token);
  if (!parsed) {
    showError(std::string(kInvalidHint) + parsed.error().Message());
    return;
  }
  const std::string issuer = parsed->GetStringClaim("iss");
  if (issuer.empty()) {
    showError(std::string(kInvalidHint) + "the iss claim is missing.");
    return;
  }
  if (issuer != settings->Issuer) {
    showError(std::string(kInvalidHint) +
              "the iss claim does not match the issuer of this server.");
    return;
  }
  const std::string audience = parsed->GetStringClaim("aud");
  if (audience.empty()) {
    showError(std::string(kInvalidHint) + "the aud claim is missing.");
    return;
  }
  if (audienceMustBeClientId && audience != clientId) {
    showError(std::string(kInvalidHint) + "the aud claim does not match the client_id parameter.");
    return;
  }
  const auto audienceClient = options_.database->GetClientByClientIdentifier(audience);
  if (!audienceClient) {
    internalServerError(res, req, audienceClient.error());
    return;
  }
  if (!*audienceClient) {
    internalServerError(res, req, Error("unable to log out: client " + audience + " not found"));
    return;
  }
  const auto& uris = (*audienceClient)->RedirectURIs;
  if (std::none_of(uris.begin(), uris.end(), [&](const data::RedirectURI& uri) {
        return uri.URI == postLogoutRedirectURI;
      })) {
    showError(
        "The post_logout_redirect_uri parameter is invalid: it is not registered as a redirect "
        "URI for the client.");
    return;
  }

  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    internalServerError(res, req, loaded.error->Wrap("unable to get the session"));
    return;
  }
  const auto* current = req.context.Get<std::string>(kSessionIdentifierKey);
  const std::string sessionIdentifier = current ? *current : std::string();

  if (!sessionIdentifier.empty()) {
    const std::string sid = parsed->GetStringClaim("sid");
    if (sid.empty()) {
      showError(std::string(kInvalidHint) + "the sid claim is missing.");
      return;
    }
    if (sid != sessionIdentifier) {
      showError(std::string(kInvalidHint) +
                "the sid claim does not match the session identifier of the current session.");
      return;
    }
    const auto userSession = options_.database->GetUserSessionBySessionIdentifier(sid);
    if (!userSession) {
      internalServerError(res, req, userSession.error());
      return;
    }
    if (*userSession) {
      const data::UserSession& us = **userSession;
      const auto entry = std::find_if(
          us.Clients.begin(), us.Clients.end(),
          [&](const data::UserSessionClient& c) { return c.Client.ClientIdentifier == audience; });
      if (entry != us.Clients.end()) {
        if (auto deleted = options_.database->DeleteUserSessionClient(entry->Id); !deleted) {
          internalServerError(res, req, deleted.error());
          return;
        }
        const std::string loggedInUser = getLoggedInSubject(req);
        log::LogAudit("deleted_user_session_client",
                      {{"userId", static_cast<std::int64_t>(us.UserId)},
                       {"userSessionId", static_cast<std::int64_t>(us.Id)},
                       {"clientId", static_cast<std::int64_t>(entry->ClientId)},
                       {"loggedInUser", loggedInUser}});
        if (us.Clients.size() == 1) {
          if (auto deleted = options_.database->DeleteUserSession(us.Id); !deleted) {
            internalServerError(res, req, deleted.error());
            return;
          }
          log::LogAudit("logout", {{"userId", static_cast<std::int64_t>(us.UserId)},
                                   {"sessionIdentifier", us.SessionIdentifier},
                                   {"loggedInUser", loggedInUser}});
        }
      }
    }
  }

  // Emptied and moved to a new id, so that no copy of the old cookie stays useful.
  loaded.session.values.clear();
  if (auto renewed = sessionStore_->Renew(req, res, loaded.session); !renewed) {
    internalServerError(res, req, renewed.error());
    return;
  }

  http::Values query;
  query.Set("sid", sessionIdentifier);
  if (const std::string state = LogoutParam(req, "state"); !state.empty()) {
    query.Set("state", state);
  }
  // A registered address that already has a query gets the values appended with "&".
  res.Redirect(http::AppendQuery(postLogoutRedirectURI, query), 302);
}

void Server::handleAccountLogoutPost(http::Request& req, http::Response& res) {
  if (!sessionStore_) {
    internalServerError(res, req, Error("unable to log out: the server has no session store"));
    return;
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    internalServerError(res, req, loaded.error->Wrap("unable to get the session"));
    return;
  }
  const auto* current = req.context.Get<std::string>(kSessionIdentifierKey);
  const std::string sessionIdentifier = current ? *current : std::string();
  data::Id userId = 0;
  if (!sessionIdentifier.empty()) {
    const auto userSession =
        options_.database->GetUserSessionBySessionIdentifier(sessionIdentifier);
    if (!userSession) {
      internalServerError(res, req, userSession.error());
      return;
    }
    if (*userSession) {
      userId = (*userSession)->UserId;
      // Signing out ends the user session for every client, so that refresh tokens bound to
      // it stop working at once instead of keeping it alive.
      if (auto deleted = options_.database->DeleteUserSession((*userSession)->Id); !deleted) {
        internalServerError(res, req, deleted.error());
        return;
      }
    }
  }
  // Emptied and moved to a new id, so that no copy of the old cookie stays useful.
  loaded.session.values.clear();
  if (auto renewed = sessionStore_->Renew(req, res, loaded.session); !renewed) {
    internalServerError(res, req, renewed.error());
    return;
  }
  log::LogAudit("logout", {{"userId", static_cast<std::int64_t>(userId)},
                           {"sessionIdentifier", sessionIdentifier},
                           {"loggedInUser", getLoggedInSubject(req)}});
  res.Redirect(config::GetBaseUrl(), 302);
}

}  // namespace quillora::server
