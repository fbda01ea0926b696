// The account area's and console's sign-in callback: redeems the code in-process and keeps the
// token response in the HTTP session.
#include <string>

#include "core/token/jwt_token.hpp"
#include "core/token/token_issuer.hpp"
#include "core/token/token_parser.hpp"
#include "core/token/token_response.hpp"
#include "core/token/token_validator.hpp"
#include "data/database.hpp"
#include "security/crypto.hpp"
#include "server/guards.hpp"
#include "server/middleware.hpp"
#include "server/server.hpp"
#include "server/token_session_value.hpp"

namespace quillora::server {
namespace {

const std::string* SessionText(const session::Session& s, std::string_view key) {
  const auto it = s.values.find(std::string(key));
  return it == s.values.end() ? nullptr : std::get_if<std::string>(&it->second);
}

}  // namespace

void Server::handleAuthCallbackPost(http::Request& req, http::Response& res) {
  const auto fail = [&](std::string message) { internalServerError(res, req, Error(message)); };

  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !sessionStore_ || !tokenValidator_ || !tokenIssuer_) {
    fail("unable to complete the sign-in: the server has no settings or session store");
    return;
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    internalServerError(res, req, loaded.error->Wrap("unable to get the session"));
    return;
  }
  session::Session& sess = loaded.session;

  const std::string* state = SessionText(sess, kSessionKeyState);
  if (state == nullptr) {
    fail("expecting state in the session, but it was nil");
    return;
  }
  if (!security::ConstantTimeEquals(*state, req.FormValue("state"))) {
    fail("state from session is different from state posted");
    return;
  }
  const std::string* codeVerifier = SessionText(sess, kSessionKeyCodeVerifier);
  if (codeVerifier == nullptr) {
    fail("expecting code verifier in the session, but it was nil");
    return;
  }
  const std::string* redirectURI = SessionText(sess, kSessionKeyRedirectURI);
  if (redirectURI == nullptr) {
    fail("expecting redirect URI in the session, but it was nil");
    return;
  }

  const std::string code = req.FormValue("code");
  if (code.empty()) {
    if (const std::string error = req.FormValue("error"); !error.empty()) {
      fail(error + " - " + req.FormValue("error_description"));
    } else {
      fail("expecting code, but it was empty");
    }
    return;
  }

  const auto codeHash = security::HashString(code);
  if (!codeHash) {
    internalServerError(res, req, codeHash.error());
    return;
  }
  const auto codeEntity = options_.database->GetCodeByCodeHash(*codeHash, false);
  if (!codeEntity) {
    internalServerError(res, req, codeEntity.error());
    return;
  }
  if (!*codeEntity) {
    fail("expecting code, but it was nil");
    return;
  }
  const auto client =
      options_.database->GetClientByClientIdentifier((*codeEntity)->Client.ClientIdentifier);
  if (!client) {
    internalServerError(res, req, client.error());
    return;
  }
  if (!*client) {
    fail("expecting to have a client but it was nil");
    return;
  }
  const auto clientSecret =
      security::DecryptText((*client)->ClientSecretEncrypted, settings->AESEncryptionKey);
  if (!clientSecret) {
    internalServerError(res, req, clientSecret.error().Wrap("unable to decrypt the client secret"));
    return;
  }

  core::ValidateTokenRequestInput input;
  input.GrantType = std::string(core::kGrantTypeAuthorizationCode);
  input.Code = code;
  input.RedirectURI = *redirectURI;
  input.CodeVerifier = *codeVerifier;
  input.ClientId = (*client)->ClientIdentifier;
  input.ClientSecret = *clientSecret;
  input.Settings = settings;
  const auto validated = tokenValidator_->ValidateTokenRequest(input);
  if (!validated) {
    internalServerError(res, req, validated.error().Cause);
    return;
  }
  const data::Code& redeemed = *validated->CodeEntity;

  // Spent with the last write of the issuance, so that a failed issuance leaves the code
  // usable; of two simultaneous posts of one code only one gets past this point.
  const auto response = tokenIssuer_->GenerateTokenResponseForAuthCode(
      *settings, {.Code = redeemed, .SpendCode = true});
  if (!response) {
    internalServerError(res, req, response.error());
    return;
  }

  const auto info = tokenParser_->ParseTokenResponse(*response);
  if (!info) {
    internalServerError(res, req, info.error().Wrap("error parsing token response"));
    return;
  }
  if (info->AccessToken && !info->AccessToken->SignatureIsValid) {
    fail("signature of access token is invalid");
    return;
  }
  if (info->IdToken && !info->IdToken->SignatureIsValid) {
    fail("signature of id token is invalid");
    return;
  }
  if (info->RefreshToken && !info->RefreshToken->SignatureIsValid) {
    fail("signature of refresh token is invalid");
    return;
  }

  if (const std::string* nonce = SessionText(sess, kSessionKeyNonce); nonce != nullptr) {
    if (!info->IdToken || !info->IdToken->IsNonceValid(*nonce)) {
      fail("nonce from session is different from the one in id token");
      return;
    }
  }

  const std::string* referrer = SessionText(sess, kSessionKeyReferrer);
  if (referrer == nullptr) {
    fail("expecting referrer but it was nil");
    return;
  }
  const std::string target = *referrer;

  sess.values[std::string(kSessionKeyJwt)] = ToSessionValue(*response);
  for (const std::string_view key : {kSessionKeyState, kSessionKeyNonce, kSessionKeyRedirectURI,
                                     kSessionKeyCodeVerifier, kSessionKeyReferrer}) {
    sess.values.erase(std::string(key));
  }
  if (auto saved = sessionStore_->Save(req, res, sess); !saved) {
    internalServerError(res, req, saved.error());
    return;
  }
  res.Redirect(target, 302);
}

}  // namespace quillora::server
