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
#include "server/page_flow.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"
#include "server/token_session_value.hpp"

namespace quillora::server {
// The checks run from the session to the code to the issued tokens, and the session values are
// changed only after they pass. A failed check therefore leaves the state, verifier and referrer
// in place.
Status Server::handleAuthCallbackPost(http::Request& req, http::Response& res) {
  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr || !sessionStore_ || !tokenValidator_ || !tokenIssuer_) {
    return Fail("unable to complete the sign-in: the server has no settings or session store");
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  // A reference into the loaded session, so the edits at the end are made on the object that Save
  // receives.
  session::Session& sess = loaded.session;

  const std::string* state = SessionText(sess, kSessionKeyState);
  if (state == nullptr) {
    return Fail("expecting state in the session, but it was nil");
  }
  // Ties the post to the sign-in started in this session. The comparison does not stop at the
  // first difference, so its duration gives no hint of how much of the state matched.
  if (!security::ConstantTimeEquals(*state, req.FormValue("state"))) {
    return Fail("state from session is different from state posted");
  }
  const std::string* codeVerifier = SessionText(sess, kSessionKeyCodeVerifier);
  if (codeVerifier == nullptr) {
    return Fail("expecting code verifier in the session, but it was nil");
  }
  const std::string* redirectURI = SessionText(sess, kSessionKeyRedirectURI);
  if (redirectURI == nullptr) {
    return Fail("expecting redirect URI in the session, but it was nil");
  }

  const std::string code = req.FormValue("code");
  if (code.empty()) {
    // A refused sign-in posts an error instead of a code: "access_denied" with the description "no
    // consent" is returned as "access_denied - no consent".
    if (const std::string error = req.FormValue("error"); !error.empty()) {
      return Fail(error + " - " + req.FormValue("error_description"));
    }
    return Fail("expecting code, but it was empty");
  }

  QUILLORA_TRY(const std::string codeHash, security::HashString(code));
  QUILLORA_TRY(const auto codeEntity, options_.database->GetCodeByCodeHash(codeHash, false));
  if (!codeEntity) {
    return Fail("expecting code, but it was nil");
  }
  QUILLORA_TRY(const auto client,
               options_.database->GetClientByClientIdentifier(codeEntity->Client.ClientIdentifier));
  if (!client) {
    return Fail("expecting to have a client but it was nil");
  }
  // The exchange runs in-process but goes through the token request validation, so the client's
  // own secret has to be decrypted to fill the input.
  const auto clientSecret =
      security::DecryptText(client->ClientSecretEncrypted, settings->AESEncryptionKey);
  if (!clientSecret) {
    return Fail(clientSecret.error().Wrap("unable to decrypt the client secret"));
  }

  core::ValidateTokenRequestInput input;
  input.GrantType = std::string(core::kGrantTypeAuthorizationCode);
  input.Code = code;
  // The redirect URI and the verifier come from the session, where they were kept for this
  // sign-in, and not from the post.
  input.RedirectURI = *redirectURI;
  input.CodeVerifier = *codeVerifier;
  input.ClientId = client->ClientIdentifier;
  input.ClientSecret = *clientSecret;
  input.Settings = settings;
  const auto validated = tokenValidator_->ValidateTokenRequest(input);
  if (!validated) {
    return Fail(validated.error().Cause);
  }
  // Refers to the code held by validated, which has to stay alive until the issuance below is
  // done.
  const data::Code& redeemed = *validated->CodeEntity;

  // Spent with the last write of the issuance, so that a failed issuance leaves the code
  // usable; of two simultaneous posts of one code only one gets past this point.
  QUILLORA_TRY(const core::TokenResponse response,
               tokenIssuer_->GenerateTokenResponseForAuthCode(
                   *settings, {.Code = redeemed, .SpendCode = true}));

  const auto info = tokenParser_->ParseTokenResponse(response);
  if (!info) {
    return Fail(info.error().Wrap("error parsing token response"));
  }
  // A token's signature is checked only if the token is present. An absent one passes these three
  // checks; the nonce check below is the one that can require an id token.
  if (info->AccessToken && !info->AccessToken->SignatureIsValid) {
    return Fail("signature of access token is invalid");
  }
  if (info->IdToken && !info->IdToken->SignatureIsValid) {
    return Fail("signature of id token is invalid");
  }
  if (info->RefreshToken && !info->RefreshToken->SignatureIsValid) {
    return Fail("signature of refresh token is invalid");
  }

  // With a nonce in the session, a missing id token counts as a mismatch; without one the check is
  // skipped.
  if (const std::string* nonce = SessionText(sess, kSessionKeyNonce); nonce != nullptr) {
    if (!info->IdToken || !info->IdToken->IsNonceValid(*nonce)) {
      return Fail("nonce from session is different from the one in id token");
    }
  }

  const std::string* referrer = SessionText(sess, kSessionKeyReferrer);
  if (referrer == nullptr) {
    return Fail("expecting referrer but it was nil");
  }
  // Copied because referrer points into sess.values: the erase below would leave the pointer
  // dangling before the redirect uses it.
  const std::string target = *referrer;

  sess.values[std::string(kSessionKeyJwt)] = ToSessionValue(response);
  // These values serve one sign-in. Once they are gone from the saved session, posting the same
  // callback again stops at the state check.
  for (const std::string_view key : {kSessionKeyState, kSessionKeyNonce, kSessionKeyRedirectURI,
                                     kSessionKeyCodeVerifier, kSessionKeyReferrer}) {
    sess.values.erase(std::string(key));
  }
  // Saved before the redirect, so the next page finds the tokens in the session; a failed save
  // returns without redirecting.
  QUILLORA_CHECK(sessionStore_->Save(req, res, sess));
  res.Redirect(target, 302);
  return {};
}

}  // namespace quillora::server
