/*
 * Reads the caller's tokens into the request context and lets scope-guarded routes use them. The
 * token middlewares only add what they could parse and pass the request on; the scope middleware
 * decides, so for a console route jwtSessionToContext has to run before it. A refused browser
 * request goes to redirToAuthorize, which starts a new sign-in with its secrets kept in the HTTP
 * session. The same session counts the refusals in a row, which stops an endless loop of sign-ins.
 */
#include "server/guards.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "core/token/jwt_token.hpp"
#include "core/token/token_parser.hpp"
#include "core/token/token_response.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"
#include "server/token_session_value.hpp"

namespace quillora::server {
namespace {

// The length of "Bearer " (the scheme and one blank).
constexpr std::size_t kBearerPrefixLength = 7;

// RFC 7636 allows a verifier of 43 to 128 characters, so a new length has to stay in that range.
constexpr std::size_t kCodeVerifierLength = 120;
constexpr std::size_t kStateLength = 16;
constexpr std::size_t kNonceLength = 16;
// Sign-ins that may end unauthorized in a row before the unauthorized page is shown instead.
constexpr std::int64_t kMaxRedirToAuthorize = 3;

constexpr std::string_view kResourceIdentifier = "authserver";
constexpr std::string_view kManageAccountPermission = "manage-account";
constexpr std::string_view kAdminWebsitePermission = "admin-website";

// Joins the two parts with a colon, as in "authserver:manage-account".
std::string ScopeOf(std::string_view resource, std::string_view permission) {
  return std::string(resource) + ":" + std::string(permission);
}

// Words the failure for a caller that found either no store or a load error. With a store present,
// loaded must be non-null and hold an error, since both are dereferenced unchecked.
std::string SessionError(const HttpSessionStore* sessions, session::LoadedSession* loaded) {
  if (sessions == nullptr) {
    return "no session store";
  }
  return loaded->error->Message();
}

}  // namespace

// Turns the token response kept in the HTTP session into a JwtInfo in the request context. A
// session that cannot be loaded or a value of the wrong shape ends the request with a 500, while a
// session without tokens simply passes through.
http::Middleware jwtSessionToContext(std::shared_ptr<const HttpSessionStore> sessions,
                                     std::shared_ptr<const core::TokenParser> parser) {
  return [sessions = std::move(sessions), parser = std::move(parser)](
             http::Request& req, http::Response& res, const http::Handler& next) {
    // A server run without a session store has no console tokens to read.
    if (!sessions) {
      next(req, res);
      return;
    }
    session::LoadedSession& loaded = sessions->Get(req);
    if (loaded.error) {
      res.Error(500, "unable to get the session in JwtSessionToContext middleware: " +
                         loaded.error->Message());
      return;
    }
    const auto& values = loaded.session.values;
    if (const auto it = values.find(std::string(kSessionKeyJwt)); it != values.end()) {
      const auto response = TokenResponseFromSessionValue(it->second);
      if (!response) {
        res.Error(500,
                  "unable to cast the session value to TokenResponse in JwtSessionToContext "
                  "middleware");
        return;
      }
      if (parser) {
        // Tokens that fail to parse are not an error here: the context stays without a JwtInfo,
        // and a scope guard further on treats the caller as not signed in.
        if (auto info = parser->ParseTokenResponse(*response)) {
          req.context.Set(std::string(kJwtInfoKey), std::move(*info));
        }
      }
    }
    next(req, res);
  };
}

http::Middleware jwtAuthorizationHeaderToContext(std::shared_ptr<const core::TokenParser> parser) {
  return [parser = std::move(parser)](http::Request& req, http::Response& res,
                                      const http::Handler& next) {
    const std::string header = req.Header("Authorization");
    // A header of exactly seven characters passes this test and leaves an empty token, which the
    // check after the parse drops.
    if (parser && header.size() >= kBearerPrefixLength) {
      const std::string_view token = std::string_view(header).substr(kBearerPrefixLength);
      auto parsed = parser->ParseToken(token, true);
      // An empty remainder parses to an unsigned token without claims, and a token that
      // expires during the parse keeps no claims either: neither is a credential, so both count
      // as no token (RFC 6750 section 3.1 answers them with invalid_token, not a scope refusal).
      if (parsed && parsed->SignatureIsValid && !parsed->IsExpired) {
        req.context.Set(std::string(kJwtInfoKey), std::move(*parsed));
      }
    }
    next(req, res);
  };
}

// Needs an access token with a valid signature, an authentication level that is known and above
// Level1, and at least one of the listed scopes. An empty scope list therefore admits nobody.
bool isAuthorizedToAccessResource(const core::JwtInfo* jwtInfo,
                                  const std::vector<std::string>& scopesAnyOf) {
  if (jwtInfo == nullptr || !jwtInfo->AccessToken || !jwtInfo->AccessToken->SignatureIsValid) {
    return false;
  }
  const core::JwtToken& access = *jwtInfo->AccessToken;
  const auto level = access.GetAcrLevel();
  if (!level || *level == data::AcrLevel::Level1) {
    return false;
  }
  for (const std::string& scope : scopesAnyOf) {
    if (access.HasScope(scope)) {
      return true;
    }
  }
  return false;
}

// Builds the guard for a route. Script requests get a plain 401, while browser requests are sent
// to sign in, or shown the unauthorized page after repeated refusals. The server is captured by
// reference and must outlive the middleware.
http::Middleware MiddlewareRequiresScope(Server& server, std::vector<std::string> scopesAnyOf) {
  return [&server, scopesAnyOf = std::move(scopesAnyOf)](http::Request& req, http::Response& res,
                                                         const http::Handler& next) {
    // Stays null when no token was read, which counts as unauthorized. A value of another type
    // under the key is a server error instead.
    const core::JwtInfo* info = nullptr;
    if (req.context.Has(kJwtInfoKey)) {
      info = req.context.Get<core::JwtInfo>(kJwtInfoKey);
      if (info == nullptr) {
        res.Error(500,
                  "unable to cast the context value to JwtInfo in WithAuthorization middleware");
        return;
      }
    }
    const bool authorized = isAuthorizedToAccessResource(info, scopesAnyOf);

    // A script cannot take the user through a sign-in page, so it gets JSON instead of a redirect.
    // This branch leaves the session and its refusal count untouched.
    if (req.Header("X-Requested-With") == "XMLHttpRequest") {
      if (authorized) {
        next(req, res);
      } else {
        res.Send(401, "application/json", R"({"error":"unauthorized"})");
      }
      return;
    }

    const auto& sessions = server.httpSessions();
    session::LoadedSession* loaded = sessions ? &sessions->Get(req) : nullptr;
    if (loaded == nullptr || loaded->error) {
      res.Error(500, "unable to get the session in WithAuthorization middleware: " +
                         SessionError(sessions.get(), loaded));
      return;
    }
    session::Session& sess = loaded->session;
    const std::string countKey(kSessionKeyRedirToAuthorizeCount);

    if (authorized) {
      // An admitted request resets the count, so only refusals in a row add up.
      sess.values.erase(countKey);
      // The save comes before the handler, so if it fails the 500 is the only answer and the
      // handler does not run.
      if (auto saved = sessions->Save(req, res, sess); !saved) {
        res.Error(500, "unable to save the session in WithAuthorization middleware: " +
                           saved.error().Message());
        return;
      }
      next(req, res);
      return;
    }

    // The first refusal counts as 1 and the second as 2, and both redirect; the third reaches 3,
    // which is not below the limit, and shows the page.
    std::int64_t count = 1;
    if (const auto it = sess.values.find(countKey); it != sess.values.end()) {
      const auto* stored = std::get_if<std::int64_t>(&it->second);
      if (stored == nullptr) {
        res.Error(500,
                  "unable to cast the session value (SessionKeyRedirToAuthorizeCount) to int in "
                  "WithAuthorization middleware");
        return;
      }
      count = *stored + 1;
    }
    // Not saved here: redirToAuthorize gets the session for the same request and saves it with its
    // own values. The count survives only because both work on the same loaded session.
    sess.values[countKey] = count;
    if (count < kMaxRedirToAuthorize) {
      redirToAuthorize(server, res, req, kSystemClientIdentifier,
                       config::GetBaseUrl() + req.target);
      return;
    }
    // Clearing the count gives the user a fresh set of sign-in attempts after seeing the page.
    sess.values.erase(countKey);
    if (auto saved = sessions->Save(req, res, sess); !saved) {
      res.Error(500, "unable to save the session in WithAuthorization middleware: " +
                         saved.error().Message());
      return;
    }
    render::Data data;
    SetHttpStatus(data, 401);
    if (auto rendered =
            server.renderTemplate(res, req, kNoMenuLayout, "/unauthorized.html", std::move(data));
        !rendered) {
      server.internalServerError(res, req, rendered.error());
    }
  };
}

http::Middleware requiresAccountScope(Server& server) {
  return MiddlewareRequiresScope(server, {ScopeOf(kResourceIdentifier, kManageAccountPermission)});
}

http::Middleware requiresAdminScope(Server& server) {
  return MiddlewareRequiresScope(server, {ScopeOf(kResourceIdentifier, kAdminWebsitePermission)});
}

// Starts an authorization code sign-in with PKCE. Fresh secrets go into the HTTP session first,
// then the browser is redirected to the authorize endpoint with the matching parameters. On a
// failure the error page is sent and no redirect happens.
void redirToAuthorize(Server& server, http::Response& res, http::Request& req,
                      std::string_view clientIdentifier, const std::string& referrer) {
  const auto& sessions = server.httpSessions();
  session::LoadedSession* loaded = sessions ? &sessions->Get(req) : nullptr;
  if (loaded == nullptr || loaded->error) {
    server.internalServerError(
        res, req, Error("unable to get the session: " + SessionError(sessions.get(), loaded)));
    return;
  }
  session::Session& sess = loaded->session;

  const std::string codeVerifier =
      security::GenerateSecureRandomString(server.random(), kCodeVerifierLength);
  const std::string codeChallenge = security::GeneratePKCECodeChallenge(codeVerifier);
  const std::string state = security::GenerateSecureRandomString(server.random(), kStateLength);
  const std::string nonce = security::GenerateSecureRandomString(server.random(), kNonceLength);
  const std::string redirectURI = config::GetBaseUrl() + std::string(kAuthCallbackPath);

  // The session keeps the plain verifier and nonce, while the URL below carries only the challenge
  // and the nonce's hash; the state is sent unchanged. A second sign-in in the same session
  // overwrites these values.
  sess.values[std::string(kSessionKeyState)] = state;
  sess.values[std::string(kSessionKeyNonce)] = nonce;
  sess.values[std::string(kSessionKeyCodeVerifier)] = codeVerifier;
  sess.values[std::string(kSessionKeyRedirectURI)] = redirectURI;
  sess.values[std::string(kSessionKeyReferrer)] = referrer;
  // Saving has to come before the redirect, or the browser could return to a session that lacks
  // the values.
  if (auto saved = sessions->Save(req, res, sess); !saved) {
    server.internalServerError(res, req, saved.error());
    return;
  }

  const auto hashedNonce = security::HashString(nonce);
  if (!hashedNonce) {
    server.internalServerError(res, req, hashedNonce.error());
    return;
  }

  http::Values query;
  query.Set("client_id", std::string(clientIdentifier));
  query.Set("redirect_uri", redirectURI);
  query.Set("response_mode", "form_post");
  query.Set("response_type", "code");
  query.Set("code_challenge_method", "S256");
  query.Set("code_challenge", codeChallenge);
  query.Set("state", state);
  query.Set("nonce", *hashedNonce);
  query.Set("scope", "openid " + ScopeOf(kResourceIdentifier, kManageAccountPermission) + " " +
                         ScopeOf(kResourceIdentifier, kAdminWebsitePermission));
  // Not a level name, so the authorize endpoint ignores it and the system client's default
  // level governs the sign-in.
  query.Set("acr_values", "2");
  res.Redirect(config::GetBaseUrl() + "/auth/authorize?" + query.Encode(), 302);
}

// Returns the sub claim of the id token, or an empty string when there is no token info, the value
// has another type or the id token is missing. Callers cannot tell these cases apart, though the
// wrong type is logged.
std::string getLoggedInSubject(const http::Request& req) {
  if (!req.context.Has(kJwtInfoKey)) {
    return {};
  }
  const auto* info = req.context.Get<core::JwtInfo>(kJwtInfoKey);
  if (info == nullptr) {
    log::Error("unable to cast jwtInfo to dtos.JwtInfo");
    return {};
  }
  if (!info->IdToken) {
    return {};
  }
  return info->IdToken->GetStringClaim("sub");
}

}  // namespace quillora::server
