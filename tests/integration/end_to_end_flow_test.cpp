// One confidential client's whole sign-in over HTTP: authorization request, password, consent,
// code at the redirect URI, code redemption, id token checks and refresh token rotation.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/auth/client_response.hpp"
#include "data/database.hpp"
#include "integration/auth_flow_fixture.hpp"
#include "integration/front_channel_fixture.hpp"
#include "security/crypto.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using Json = nlohmann::json;

// Identifier and secret use only letters, digits and hyphens, so form-encoding them would change
// nothing and the Basic header below can join them directly.
constexpr const char* kClientId = "end-to-end-app";
constexpr const char* kSecret = "e2e-secret-Qw7";
constexpr const char* kRedirect = "https://app.example.test/signed-in";
// PKCE asks for 43 to 128 characters and this has 48. Authorize sends only its S256 challenge; the
// verifier itself first appears when the code is redeemed.
constexpr const char* kVerifier = "end-to-end-verifier-0123456789-0123456789-abcdef";
constexpr const char* kNonce = "nonce-e2e-5Ty";
constexpr const char* kState = "state-e2e-9Lk";
// Four scopes, matching the four boxes the test expects on the consent page. The offline_access
// scope is the OpenID Connect request for a refresh token, which the second half of the test
// depends on.
constexpr const char* kScope = "openid profile email offline_access";

// Adds a confidential client and token helpers to the shared sign-in fixture. The client and its
// secret stay in the process-wide database, so a second test here would meet the same row.
class EndToEndFlowTest : public AuthFlowTest {
 protected:
  void SetUp() override {
    auto settings = db_->GetSettings();
    ASSERT_TRUE(settings && *settings);
    // A copy is kept because the AES key is needed to store the client secret and the issuer is
    // compared with the id token later.
    settings_ = **settings;
    // The database is shared by the whole process, so the client is saved once.
    auto existing = db_->GetClientByClientIdentifier(kClientId);
    // Two separate questions: the result tells whether the lookup worked, and the optional inside
    // it whether the client exists. Only the second one decides if the client must be created.
    ASSERT_TRUE(existing);
    if (*existing) {
      return;
    }
    data::Client client;
    client.ClientIdentifier = kClientId;
    client.Description = "End-to-end app";
    client.Enabled = true;
    client.IsPublic = false;
    // Forces the consent step into the flow; the test expects the password step to redirect there.
    client.ConsentRequired = true;
    client.AuthorizationCodeEnabled = true;
    // Level 1 is met by the password alone, so no one-time-password step comes between password
    // and consent. The id token's acr claim is checked against the same level.
    client.DefaultAcrLevel = std::string(data::kAcrLevel1);
    client.IncludeOpenIDConnectClaimsInAccessToken = "default";
    auto encrypted = security::EncryptText(kSecret, settings_.AESEncryptionKey);
    ASSERT_TRUE(encrypted);
    // The secret is stored encrypted under the settings' key, while the token requests send
    // kSecret in plain form.
    client.ClientSecretEncrypted = *encrypted;
    data::RedirectURI uri;
    uri.URI = kRedirect;
    // Attached to the client before SaveClient, so it is handed over together with it. The
    // redirect_uri parameter of the requests must match this value.
    client.RedirectURIs.push_back(uri);
    ASSERT_TRUE(db_->SaveClient(client));
  }

  // Builds only the path and query; the browser sends the request. State and nonce are fixed so
  // that the test can look for them in the redirect and in the id token.
  std::string Authorize() {
    // Derived from the verifier here rather than written out, so the two cannot drift apart.
    auto challenge = security::GeneratePKCECodeChallenge(kVerifier);
    const core::ResponseParams query = {{"client_id", kClientId},
                                        {"redirect_uri", kRedirect},
                                        {"response_type", "code"},
                                        {"code_challenge_method", "S256"},
                                        {"code_challenge", challenge},
                                        {"scope", kScope},
                                        {"state", kState},
                                        {"nonce", kNonce}};
    return "/auth/authorize?" + core::FormEncode(query);
  }

  // Carries both ways for a client to authenticate: a Basic header when an authorization value is
  // given, or otherwise the client_id and client_secret fields in the form.
  HttpResponse PostToken(const core::ResponseParams& form, const std::string& authorization = "") {
    HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!authorization.empty()) {
      headers.emplace_back("Authorization", authorization);
    }
    return Post(BaseUrl("/auth/token"), core::FormEncode(form), headers);
  }

  // Uses EXPECT because ASSERT needs a void function. On any other status it returns an empty
  // object, so the caller's check for a missing token fails with a readable message instead of a
  // parse error.
  static Json Tokens(const HttpResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Cache-Control"), "no-store");
    return res.status == 200 ? Json::parse(res.body) : Json::object();
  }

  // The claims of a compact token whose RS256 signature verifies against the current key.
  Json VerifiedClaims(const std::string& token) {
    // For "hhh.ppp.sss" the dots are at 3 and 7: the header is the first three characters, the
    // payload the three from 4, the signature everything from 8, and the signed part "hhh.ppp".
    // With no dot at all, both searches fail and the guard below catches it.
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      ADD_FAILURE() << "not a compact token: " << token;
      return Json::object();
    }
    const Json header =
        Json::parse(security::Base64UrlDecode(token.substr(0, first)).value_or("{}"));
    auto key = db_->GetCurrentSigningKey();
    EXPECT_TRUE(key && *key);
    // EXPECT records the failure but goes on, so the key is tested again before it is
    // dereferenced.
    if (!key || !*key) {
      return Json::object();
    }
    EXPECT_EQ(header.value("alg", ""), "RS256");
    // The kid must name the current key, so a token signed by a different key is reported even
    // before its signature is checked.
    EXPECT_EQ(header.value("kid", ""), (*key)->KeyIdentifier);
    auto publicKey = security::ParsePublicKeyPEM((*key)->PublicKeyPEM);
    EXPECT_TRUE(publicKey);
    const auto signature = security::Base64UrlDecode(token.substr(second + 1));
    EXPECT_TRUE(signature);
    EXPECT_TRUE(publicKey && signature &&
                security::VerifyRS256(*publicKey, token.substr(0, second), *signature))
        << "the signature does not verify";
    // A flipped byte in the signed part must break it, or the check above proves nothing.
    std::string tampered = token.substr(0, second);
    // Changes the second character of the payload. Choosing B when it is already A makes sure that
    // the text really differs from the signed one.
    tampered[first + 2] = tampered[first + 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(publicKey && signature && security::VerifyRS256(*publicKey, tampered, *signature));
    // The claims are returned even when a check above has failed; the test is marked as failed but
    // can still report on the claims.
    return Json::parse(
        security::Base64UrlDecode(token.substr(first + 1, second - first - 1)).value_or("{}"));
  }

  data::Settings settings_;
};

TEST_F(EndToEndFlowTest, CodeFlowWithConsentIdTokenAndRefreshRotation) {
  const data::User user = AddUser("end-to-end@example.com", true);
  // One browser makes all the front-channel requests, because the sign-in in progress is held in
  // its HTTP session. The token requests below go without it, as a client's own server would send
  // them.
  Browser browser(*server_);

  // Front channel: authorize, password, consent.
  HttpResponse authorize = browser.Get(Authorize());
  ASSERT_EQ(authorize.status, 302) << authorize.body;
  ASSERT_EQ(authorize.Header("Location"), BaseUrl("/auth/pwd"));
  ASSERT_EQ(browser.Get("/auth/pwd").status, 200);
  HttpResponse password =
      browser.PostForm("/auth/pwd", {{"email", user.Email}, {"password", kAdminPassword}});
  ASSERT_EQ(password.status, 302) << password.body;
  ASSERT_EQ(password.Header("Location"), BaseUrl("/auth/consent"));
  // Read once the password has been accepted, and compared later with the sid claim to show that
  // the tokens belong to this very session.
  const std::string sessionIdentifier = StoredSessionValue(browser, "SessionIdentifier");
  ASSERT_FALSE(sessionIdentifier.empty());

  HttpResponse consentPage = browser.Get("/auth/consent");
  ASSERT_EQ(consentPage.status, 200) << consentPage.body;
  for (const char* box : {"consent0", "consent1", "consent2", "consent3"}) {
    EXPECT_NE(consentPage.body.find(std::string("name=\"") + box + "\""), std::string::npos) << box;
  }
  // All four boxes are ticked, so every requested scope is granted and the token response can be
  // compared with the whole of kScope.
  HttpResponse consented = browser.PostForm("/auth/consent", {{"consent0", "on"},
                                                              {"consent1", "on"},
                                                              {"consent2", "on"},
                                                              {"consent3", "on"},
                                                              {"btnSubmit", "submit"}});
  ASSERT_EQ(consented.status, 302) << consented.body;
  const std::string location = consented.Header("Location");
  // Including the question mark proves that the code comes in the query, not the fragment, and
  // that the address is not merely one that starts like the registered one.
  ASSERT_EQ(location.rfind(std::string(kRedirect) + "?", 0), 0u) << location;
  const std::map<std::string, std::string> params = RedirectParams(consented);
  ASSERT_EQ(params.count("code"), 1u) << location;
  EXPECT_EQ(params.count("state") ? params.at("state") : "", kState);

  // Back channel: the code, with the client authenticated by HTTP Basic.
  const std::string basic =
      "Basic " + security::Base64Encode(std::string(kClientId) + ":" + kSecret);
  // Redemption repeats the redirect URI of the authorization request and reveals the verifier,
  // which ties the code to the party that started the flow.
  const Json tokens = Tokens(PostToken({{"grant_type", "authorization_code"},
                                        {"code", params.at("code")},
                                        {"redirect_uri", kRedirect},
                                        {"code_verifier", kVerifier}},
                                       basic));
  ASSERT_TRUE(tokens.contains("id_token")) << tokens.dump();
  ASSERT_TRUE(tokens.contains("refresh_token")) << tokens.dump();
  EXPECT_EQ(tokens.value("token_type", ""), "Bearer");
  // An openid access token also opens the userinfo endpoint.
  EXPECT_EQ(tokens.value("scope", ""), std::string(kScope) + " authserver:userinfo");

  const Json id = VerifiedClaims(tokens.at("id_token").get<std::string>());
  EXPECT_EQ(id.value("iss", ""), settings_.Issuer);
  const Json aud = id.value("aud", Json());
  // A JWT audience may be a single string or an array, so both forms are accepted, but only with
  // this client in it.
  EXPECT_TRUE(aud == Json(kClientId) || aud == Json::array({kClientId})) << aud.dump();
  EXPECT_EQ(id.value("nonce", ""), kNonce);
  EXPECT_EQ(id.value("sub", ""), user.Subject);
  EXPECT_EQ(id.value("acr", ""), data::kAcrLevel1);
  EXPECT_EQ(id.value("amr", Json()), Json::array({"pwd"}));
  EXPECT_EQ(id.value("sid", ""), sessionIdentifier);
  EXPECT_EQ(id.value("email", ""), user.Email);
  // The returned claims are not needed; the call is made for the signature, algorithm and key
  // checks inside it.
  VerifiedClaims(tokens.at("access_token").get<std::string>());

  // Refresh, with the client authenticated in the form: new tokens, the old one retired.
  const std::string firstRefresh = tokens.at("refresh_token").get<std::string>();
  // Kept in a variable because exactly the same request is sent again later to present the retired
  // token.
  const core::ResponseParams refreshForm = {{"grant_type", "refresh_token"},
                                            {"refresh_token", firstRefresh},
                                            {"client_id", kClientId},
                                            {"client_secret", kSecret}};
  const Json refreshed = Tokens(PostToken(refreshForm));
  ASSERT_TRUE(refreshed.contains("refresh_token")) << refreshed.dump();
  EXPECT_NE(refreshed.value("refresh_token", ""), firstRefresh);
  EXPECT_NE(refreshed.value("access_token", ""), tokens.value("access_token", ""));
  const Json refreshedAccess = VerifiedClaims(refreshed.value("access_token", ""));
  EXPECT_EQ(refreshedAccess.value("sub", ""), user.Subject);
  // OpenID Connect lets a refresh response leave out the id token. When there is one, it must
  // still name the same user and the original session.
  if (refreshed.contains("id_token")) {
    const Json refreshedId = VerifiedClaims(refreshed.value("id_token", ""));
    EXPECT_EQ(refreshedId.value("sub", ""), user.Subject);
    EXPECT_EQ(refreshedId.value("sid", ""), sessionIdentifier);
  }

  // The rotated token works once.
  const Json rotated = Tokens(PostToken({{"grant_type", "refresh_token"},
                                         {"refresh_token", refreshed.value("refresh_token", "")},
                                         {"client_id", kClientId},
                                         {"client_secret", kSecret}}));
  EXPECT_TRUE(rotated.contains("access_token")) << rotated.dump();

  // The first token presented again is refused, and the newest token of its chain with it.
  HttpResponse reused = PostToken(refreshForm);
  EXPECT_EQ(reused.status, 400) << reused.body;
  const Json refusal = Json::parse(reused.body, nullptr, false);
  EXPECT_EQ(refusal.value("error", ""), "invalid_grant") << reused.body;
  EXPECT_EQ(refusal.value("error_description", ""), "This refresh token has been revoked.");
  // This token has not been presented before, so its refusal can only come from the reuse just
  // above: reusing the first token revokes its successors too.
  HttpResponse newest = PostToken({{"grant_type", "refresh_token"},
                                   {"refresh_token", rotated.value("refresh_token", "")},
                                   {"client_id", kClientId},
                                   {"client_secret", kSecret}});
  EXPECT_EQ(newest.status, 400) << newest.body;
  EXPECT_THAT(newest.body, ::testing::HasSubstr("This refresh token has been revoked."));

  // The code is spent (presenting it again would also revoke what it issued).
  HttpResponse again = PostToken({{"grant_type", "authorization_code"},
                                  {"code", params.at("code")},
                                  {"redirect_uri", kRedirect},
                                  {"code_verifier", kVerifier}},
                                 basic);
  EXPECT_EQ(again.status, 400) << again.body;
}

}  // namespace
}  // namespace quillora::testing
