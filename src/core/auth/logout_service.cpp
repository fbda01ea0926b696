/*
 * Checks a logout request and then removes the matching session data. CheckLogoutRequest reduces
 * the hint to a signed token, has it parsed, and ties issuer, audience and redirect URI together;
 * its CheckedLogout is the input of EndClientSession, which compares the token's sid with the
 * browser's session before deleting anything. EndUserSession needs no token and works from the
 * session identifier alone. The service keeps no state of its own between calls; what persists is
 * in the database.
 */
#include "core/auth/logout_service.hpp"

#include <algorithm>
#include <cstdint>

#include "common/try.hpp"
#include "core/token/token_parser.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

// Only this many leading characters of the client's decrypted secret serve as the key for an
// encrypted hint.
constexpr std::size_t kHintKeyLength = 32;
constexpr std::string_view kInvalidHint = "The id_token_hint parameter is invalid: ";

tl::unexpected<Error> Refuse(std::string description) {
  return FailValidation("", std::move(description));
}

tl::unexpected<Error> RefuseHint(std::string_view why) {
  return Refuse(std::string(kInvalidHint) + std::string(why));
}

// Standard base64, padded or not.
Result<std::string> DecodeHint(const std::string& text) {
  auto padded = security::Base64Decode(text);
  if (padded) {
    return padded;
  }
  // Padding cannot help a text that already has some, nor a length of 4n+1, which no base64
  // encoding produces; the first error is returned.
  if (text.find('=') != std::string::npos || text.size() % 4 == 1) {
    return padded;
  }
  // Six characters get (4 - 2) % 4 = 2 signs; the outer remainder keeps a length divisible by four
  // from getting four.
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
  // Exactly two dots are required; a third one, as in the five-part encrypted form, disqualifies
  // the text.
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  // In "aa.bb.cc" the dots are at 2 and 5, so the middle segment starts at 3 and has 5 - 2 - 1 = 2
  // characters.
  return IsBase64UrlSegment(text.substr(0, first)) &&
         IsBase64UrlSegment(text.substr(first + 1, second - first - 1)) &&
         IsBase64UrlSegment(text.substr(second + 1));
}

Result<data::Client> LoadClient(data::Database& db, const std::string& clientIdentifier) {
  QUILLORA_TRY(auto client, db.GetClientByClientIdentifier(clientIdentifier));
  if (!client) {
    // An ordinary failure rather than a refusal, so callers can tell it from a validation error.
    return Fail("unable to log out: client " + clientIdentifier + " not found");
  }
  return std::move(*client);
}

}  // namespace

Result<CheckedLogout> LogoutService::CheckLogoutRequest(const LogoutRequest& request,
                                                        const data::Settings& settings) const {
  if (request.PostLogoutRedirectURI.empty()) {
    return Refuse(
        "The post_logout_redirect_uri parameter is required. This parameter must match one of "
        "the redirect URIs that was registered for this client.");
  }

  std::string token = request.IdTokenHint;
  // A plain token presented together with client_id must have been issued to that client.
  bool audienceMustBeClientId = false;
  // Without client_id there is no client whose secret could decrypt the hint, so it goes to the
  // parser as it stands.
  if (!request.ClientId.empty()) {
    if (IsCompactJws(request.IdTokenHint)) {
      audienceMustBeClientId = true;
    } else {
      QUILLORA_TRY(const data::Client client, LoadClient(db_, request.ClientId));
      const auto decoded = DecodeHint(request.IdTokenHint);
      if (!decoded) {
        return Refuse("Failed to base64 decode the id_token_hint: " + decoded.error().Message());
      }
      const auto secret =
          security::DecryptText(client.ClientSecretEncrypted, settings.AESEncryptionKey);
      // The stored secret and the server's key are at fault here, not the request, hence a
      // failure; a hint that does not decrypt is refused further down.
      if (!secret) {
        return Fail(secret.error().Wrap("failed to decrypt client secret"));
      }
      const auto plain = security::DecryptText(*decoded, secret->substr(0, kHintKeyLength));
      if (!plain) {
        return Refuse("Failed to decrypt the id_token_hint: " + plain.error().Message());
      }
      token = *plain;
    }
  }

  // A relying party may log out with the id token it kept after that token expired; the
  // signature and every other check still apply.
  auto parsed = parser_.ParseTokenIgnoringExpiry(token);
  if (!parsed) {
    return RefuseHint(parsed.error().Message());
  }
  const std::string issuer = parsed->GetStringClaim("iss");
  if (issuer.empty()) {
    return RefuseHint("the iss claim is missing.");
  }
  if (issuer != settings.Issuer) {
    return RefuseHint("the iss claim does not match the issuer of this server.");
  }
  std::string audience = parsed->GetStringClaim("aud");
  if (audience.empty()) {
    return RefuseHint("the aud claim is missing.");
  }
  if (audienceMustBeClientId && audience != request.ClientId) {
    return RefuseHint("the aud claim does not match the client_id parameter.");
  }
  // The registered URIs are those of the client the token names, so the check works equally when
  // the request has no client_id.
  QUILLORA_TRY(const data::Client audienceClient, LoadClient(db_, audience));
  const auto& uris = audienceClient.RedirectURIs;
  // The comparison is exact, so a differing trailing slash or letter case does not match.
  if (std::none_of(uris.begin(), uris.end(), [&](const data::RedirectURI& uri) {
        return uri.URI == request.PostLogoutRedirectURI;
      })) {
    return Refuse(
        "The post_logout_redirect_uri parameter is invalid: it is not registered as a redirect "
        "URI for the client.");
  }
  return CheckedLogout{std::move(*parsed), std::move(audience)};
}

Status LogoutService::EndClientSession(const CheckedLogout& logout,
                                       const std::string& sessionIdentifier,
                                       std::string_view loggedInUser) const {
  // With no current session there is nothing to end, and the logout counts as done without looking
  // at sid.
  if (sessionIdentifier.empty()) {
    return {};
  }
  const std::string sid = logout.IdToken.GetStringClaim("sid");
  if (sid.empty()) {
    return RefuseHint("the sid claim is missing.");
  }
  if (sid != sessionIdentifier) {
    return RefuseHint(
        "the sid claim does not match the session identifier of the current session.");
  }
  QUILLORA_TRY(const auto userSession, db_.GetUserSessionBySessionIdentifier(sid));
  // A session that is already gone is a success, so repeating a logout does no harm.
  if (!userSession) {
    return {};
  }
  const data::UserSession& us = *userSession;
  const auto entry =
      std::find_if(us.Clients.begin(), us.Clients.end(), [&](const data::UserSessionClient& c) {
        return c.Client.ClientIdentifier == logout.Audience;
      });
  // The client has no part in this session, which therefore stays as it is for the others.
  if (entry == us.Clients.end()) {
    return {};
  }
  QUILLORA_CHECK(db_.DeleteUserSessionClient(entry->Id));
  log::LogAudit("deleted_user_session_client",
                {{"userId", static_cast<std::int64_t>(us.UserId)},
                 {"userSessionId", static_cast<std::int64_t>(us.Id)},
                 {"clientId", static_cast<std::int64_t>(entry->ClientId)},
                 {"loggedInUser", std::string(loggedInUser)}});
  // The list was loaded before the deletion and still includes the removed entry, so 1 means no
  // client is left; with 2 the session lives on for the other one.
  if (us.Clients.size() == 1) {
    QUILLORA_CHECK(db_.DeleteUserSession(us.Id));
    log::LogAudit("logout", {{"userId", static_cast<std::int64_t>(us.UserId)},
                             {"sessionIdentifier", us.SessionIdentifier},
                             {"loggedInUser", std::string(loggedInUser)}});
  }
  return {};
}

Result<data::Id> LogoutService::EndUserSession(const std::string& sessionIdentifier) const {
  if (sessionIdentifier.empty()) {
    return data::Id{0};
  }
  QUILLORA_TRY(const auto userSession, db_.GetUserSessionBySessionIdentifier(sessionIdentifier));
  if (!userSession) {
    return data::Id{0};
  }
  QUILLORA_CHECK(db_.DeleteUserSession(userSession->Id));
  // Read from the copy loaded before the deletion, so the user is still known once the stored
  // session is gone.
  return userSession->UserId;
}

}  // namespace quillora::core
