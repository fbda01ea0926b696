// Logout: the confirmation page and its post, and RP-initiated logout with plain and encrypted
// id token hints.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/token/token_response.hpp"
#include "http/url.hpp"
#include "integration/console_fixture.hpp"
#include "server/token_session_value.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// The two return addresses differ on purpose: this one has no query, the other already has one, so
// the sid is appended with "?" here and with "&" there.
constexpr const char* kReturnA = "https://rp-a.example.test/bye";
constexpr const char* kReturnB = "https://rp-b.example.test/bye?lang=en";
// Longer than 32 bytes so that cutting it matters: Encrypt uses the two runs of 0 to f as the key
// and drops "-rp-a-secret".
constexpr const char* kSecretA = "0123456789abcdef0123456789abcdef-rp-a-secret";

std::string B64(const std::string& text) {
  return security::Base64UrlEncode(text);
}

// Builds a signed token by hand: encoded header, dot, encoded claims, dot, signature over the
// first two parts. The kid names the current key whichever key signs, so a token signed with
// ForeignKey() fails on its signature and not on an unknown key.
std::string SignClaims(const security::RsaKey& key, const Json& claims) {
  const Json header = {{"alg", "RS256"}, {"kid", "key-current"}, {"typ", "JWT"}};
  const std::string input = B64(header.dump()) + "." + B64(claims.dump());
  return input + "." + B64(*security::SignRS256(key, input));
}

// A hint encrypted for a client: AES-256-GCM under the first 32 bytes of its secret, base64.
std::string Encrypt(const std::string& token, const std::string& secret) {
  return security::Base64Encode(*security::EncryptText(token, secret.substr(0, 32)));
}

// Adds two relying parties to the console fixture, each with one registered return address, and
// helpers that mint hints, take them apart and send them to the logout endpoint.
class LogoutTest : public ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    rpA_ = SaveClient("rp-a", kSecretA, {kReturnA});
    rpB_ = SaveClient("rp-b", std::string(40, 'b'), {kReturnB});
    // This switch is not part of the fixture object, so TearDown turns it off again for the tests
    // that follow.
    log::SetAuditEnabled(true);
  }
  void TearDown() override { log::SetAuditEnabled(false); }

  std::string IdToken(const data::Client& client, const std::string& sid) {
    return Mint(ann_, "openid", "urn:quillora:pwd", sid, &client).IdToken;
  }

  // Decodes the part between the two dots without checking the signature. For "aa.bb.cc" the dots
  // are at 2 and 5, so two characters from position 3 are taken.
  Json Claims(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    return Json::parse(*security::Base64UrlDecode(token.substr(first + 1, second - first - 1)));
  }

  // Without a cookie the request comes from a browser that has no current session.
  HttpResponse Logout(const http::Values& query, const std::string& cookie = "") {
    return GetWith("/auth/logout?" + query.Encode(), cookie);
  }

  // Values are given unescaped; Encode escapes them when the request is built.
  static http::Values Query(std::initializer_list<std::pair<const char*, std::string>> pairs) {
    http::Values v;
    for (const auto& [k, value] : pairs) {
      v.Set(k, value);
    }
    return v;
  }

  // A refused logout is a page with status 200, so the message has to be cut out of the HTML. The
  // pattern reads up to the next tag, and a page without the element gives a fixed text that
  // matches no expected message.
  std::string ErrorOf(const HttpResponse& res) {
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr("Logout error"));
    std::smatch m;
    static const std::regex span(R"(<span class="break-anywhere">([^<]*)</span>)");
    return std::regex_search(res.body, m, span) ? m[1].str() : "<no message>";
  }

  data::Client rpA_;
  data::Client rpB_;
};

TEST_F(LogoutTest, ConfirmationPageAndItsPostEndTheSignIn) {
  SaveUserSession("sid-c", ann_, {systemClient_, rpA_});
  // A relying party's refresh token bound to the same user session.
  const std::string refreshToken =
      Mint(ann_, "openid", "urn:quillora:pwd", "sid-c", &rpA_).RefreshToken;
  // The browser signs in as root_ while the user session belongs to ann_. The audit check at the
  // end relies on the difference to show which value comes from where.
  const std::string cookie =
      BrowserSession({{"SessionIdentifier", std::string("sid-c")},
                      {"Jwt", server::ToSessionValue(Mint(root_, "openid"))}});

  // A plain GET without a hint ends nothing; it only shows the question and hands out the token
  // for the post.
  const HttpResponse page = GetWith("/auth/logout", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Are you sure you want to logout?"));
  std::smatch field;
  ASSERT_TRUE(
      std::regex_search(page.body, field, std::regex(R"re(name="([^"]+)" value="([^"]+)")re")));
  std::string csrfCookie;
  for (const std::string& v : page.HeaderValues("Set-Cookie")) {
    // rfind from position 0 tests for a prefix. Any cookie other than the session cookie is taken
    // as the CSRF cookie, and cutting at the first semicolon leaves name=value without the
    // attributes.
    if (v.rfind("quillora=", 0) != 0) {
      csrfCookie = v.substr(0, v.find(';'));
    }
  }
  ASSERT_NE(csrfCookie, "");

  LogCapture logs;
  // The form field and the CSRF cookie go back together with the session cookie. The field value
  // is escaped because characters such as "+" would change meaning in a form body.
  const HttpResponse posted =
      Post(server_->Url("/auth/logout"), field[1].str() + "=" + QueryEscape(field[2].str()),
           {{"Content-Type", "application/x-www-form-urlencoded"},
            {"Cookie", csrfCookie + "; quillora=" + cookie}});
  ASSERT_EQ(posted.status, 302) << posted.body;
  EXPECT_EQ(posted.Header("Location"), server_->Url(""));
  EXPECT_TRUE(SessionValues(cookie).empty());
  // The browser continues under a new session id; the old row is gone.
  EXPECT_NE(SessionCookieOf(posted), "");
  EXPECT_NE(SessionCookieOf(posted), cookie);
  EXPECT_TRUE(store_->New(cookie).session.isNew);
  // The user session ends with the sign-in, and with it every client's session-bound token.
  auto row = db_->GetUserSessionBySessionIdentifier("sid-c");
  // Two levels: the outer value says that the query worked, the inner one whether a row was found.
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
  http::Values refresh;
  refresh.Set("grant_type", "refresh_token");
  refresh.Set("refresh_token", refreshToken);
  refresh.Set("client_id", "rp-a");
  refresh.Set("client_secret", kSecretA);
  // The client's credentials are right, so the refusal comes from the ended session that the
  // refresh token was bound to.
  const HttpResponse refreshed = Post(server_->Url("/auth/token"), refresh.Encode(),
                                      {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(refreshed.status, 400);
  EXPECT_THAT(refreshed.body, HasSubstr("the associated session has expired or been terminated"));
  // The subject is taken from the browser's own token (root_), the user id from the user session
  // (ann_).
  EXPECT_THAT(
      logs.Text(),
      HasSubstr(
          R"(audit: logout; details: {"loggedInUser":"subject-root","sessionIdentifier":"sid-c","userId":)" +
          std::to_string(ann_.Id) + "}"));
}

TEST_F(LogoutTest, RefusedHintsShowTheirMessageInOrder) {
  SaveUserSession("sid-1", ann_, {rpA_});
  const std::string good = IdToken(rpA_, "sid-1");
  Json claims = Claims(good);
  // Drops one claim and signs again with the server's current key, so the missing claim is the
  // only thing wrong with the hint.
  const auto without = [&](const char* name) {
    Json c = claims;
    c.erase(name);
    return SignClaims(CurrentKey(), c);
  };
  Json otherIssuer = claims;
  // The server's own base address is refused as issuer, so the claim is compared with the
  // configured issuer and not with the request address.
  otherIssuer["iss"] = server_->Url("");
  Json otherSid = claims;
  otherSid["sid"] = "sid-other";
  // Passed only by the two sid cases: the sid is compared with the browser's current user session,
  // so without one there is nothing to compare.
  const std::string current = BrowserSession({{"SessionIdentifier", std::string("sid-1")}});

  const std::string invalid = "The id_token_hint parameter is invalid: ";
  // The rows follow the order of the checks, each hint passing those before its own. With a
  // client_id, a hint that is no plain token is first decoded and decrypted, so "%%%" fails in
  // base64; without one, "abc" goes straight to token validation.
  const struct {
    const char* name;
    http::Values query;
    std::string cookie;
    std::string message;  // a prefix of the shown message
  } cases[] = {
      {"no return address", Query({{"id_token_hint", good}}), "",
       "The post_logout_redirect_uri parameter is required. This parameter must match one of the "
       "redirect URIs that was registered for this client."},
      {"not base64",
       Query({{"id_token_hint", "%%%"},
              {"post_logout_redirect_uri", kReturnA},
              {"client_id", "rp-a"}}),
       "", "Failed to base64 decode the id_token_hint: "},
      {"other key",
       Query({{"id_token_hint", Encrypt(good, std::string(32, 'z'))},
              {"post_logout_redirect_uri", kReturnA},
              {"client_id", "rp-a"}}),
       "", "Failed to decrypt the id_token_hint: "},
      {"garbage", Query({{"id_token_hint", "abc"}, {"post_logout_redirect_uri", kReturnA}}), "",
       invalid},
      {"foreign signature",
       Query({{"id_token_hint", SignClaims(ForeignKey(), claims)},
              {"post_logout_redirect_uri", kReturnA}}),
       "", invalid + "token signature is invalid"},
      {"no iss", Query({{"id_token_hint", without("iss")}, {"post_logout_redirect_uri", kReturnA}}),
       "", invalid + "the iss claim is missing."},
      {"other iss",
       Query({{"id_token_hint", SignClaims(CurrentKey(), otherIssuer)},
              {"post_logout_redirect_uri", kReturnA}}),
       "", invalid + "the iss claim does not match the issuer of this server."},
      {"no aud", Query({{"id_token_hint", without("aud")}, {"post_logout_redirect_uri", kReturnA}}),
       "", invalid + "the aud claim is missing."},
      {"plain hint for another client",
       Query({{"id_token_hint", good},
              {"post_logout_redirect_uri", kReturnA},
              {"client_id", "rp-b"}}),
       "", invalid + "the aud claim does not match the client_id parameter."},
      {"address of another client",
       Query({{"id_token_hint", good}, {"post_logout_redirect_uri", kReturnB}}), "",
       "The post_logout_redirect_uri parameter is invalid: it is not registered as a redirect URI "
       "for the client."},
      {"no sid", Query({{"id_token_hint", without("sid")}, {"post_logout_redirect_uri", kReturnA}}),
       current, invalid + "the sid claim is missing."},
      {"other sid",
       Query({{"id_token_hint", SignClaims(CurrentKey(), otherSid)},
              {"post_logout_redirect_uri", kReturnA}}),
       current,
       invalid + "the sid claim does not match the session identifier of the current session."},
  };
  for (const auto& c : cases) {
    const HttpResponse res = Logout(c.query, c.cookie);
    const std::string shown = ErrorOf(res);
    // Only the beginning is compared, because some messages go on with details of the underlying
    // error.
    EXPECT_EQ(shown.substr(0, c.message.size()), c.message) << c.name << ": " << shown;
  }
  // Nothing changed: the browser and the user session are as they were.
  EXPECT_EQ(SessionValues(current).count("SessionIdentifier"), 1u);
  auto row = db_->GetUserSessionBySessionIdentifier("sid-1");
  ASSERT_TRUE(row && *row);
  // The client is still attached, so no refusal got as far as removing it.
  EXPECT_EQ((*row)->Clients.size(), 1u);
}

TEST_F(LogoutTest, TwoClientSessionLosesOneClientThenTheSession) {
  SaveUserSession("sid-2", ann_, {rpA_, rpB_});
  const std::string tokenA = IdToken(rpA_, "sid-2");
  const std::string tokenB = IdToken(rpB_, "sid-2");

  LogCapture logs;
  const std::string first = BrowserSession({{"SessionIdentifier", std::string("sid-2")}});
  // Client A sends the encrypted form. The client_id tells the server whose secret opens it, and
  // the state has characters that need escaping.
  const HttpResponse a = Logout(Query({{"id_token_hint", Encrypt(tokenA, kSecretA)},
                                       {"post_logout_redirect_uri", kReturnA},
                                       {"client_id", "rp-a"},
                                       {"state", "a&b c"}}),
                                first);
  ASSERT_EQ(a.status, 302) << a.body;
  // In the state "&" becomes %26 and the space "+", so "a&b c" cannot break into a second
  // parameter.
  EXPECT_EQ(a.Header("Location"), std::string(kReturnA) + "?sid=sid-2&state=a%26b+c");
  // This browser is signed out even though the user session goes on for the other client.
  EXPECT_TRUE(SessionValues(first).empty());
  auto row = db_->GetUserSessionBySessionIdentifier("sid-2");
  ASSERT_TRUE(row && *row);
  ASSERT_EQ((*row)->Clients.size(), 1u);
  EXPECT_EQ((*row)->Clients[0].Client.ClientIdentifier, "rp-b");
  EXPECT_THAT(logs.Text(), HasSubstr("audit: deleted_user_session_client; details: {\"clientId\":" +
                                     std::to_string(rpA_.Id)));
  // The logout event is kept for the end of the whole user session, and rp-b is still in it.
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("audit: logout;")));

  // The registered address already has a query: the values follow with "&".
  const std::string second = BrowserSession({{"SessionIdentifier", std::string("sid-2")}});
  const HttpResponse b =
      Logout(Query({{"id_token_hint", tokenB}, {"post_logout_redirect_uri", kReturnB}}), second);
  ASSERT_EQ(b.status, 302) << b.body;
  EXPECT_EQ(b.Header("Location"), std::string(kReturnB) + "&sid=sid-2");
  row = db_->GetUserSessionBySessionIdentifier("sid-2");
  ASSERT_TRUE(row);
  // Removing the last client deletes the user session itself.
  EXPECT_FALSE(row->has_value());
  // The user is empty because this browser session holds only a SessionIdentifier and no token to
  // take a subject from.
  EXPECT_THAT(logs.Text(), HasSubstr("audit: logout; details: {\"loggedInUser\":\"\","
                                     "\"sessionIdentifier\":\"sid-2\""));
}

TEST_F(LogoutTest, HintFormsThatPass) {
  SaveUserSession("sid-3", ann_, {rpA_});
  const std::string token = IdToken(rpA_, "sid-3");
  std::string unpadded = Encrypt(token, kSecretA);
  // Base64 ends in zero, one or two "=", depending on the length, so the loop removes however many
  // there are.
  while (!unpadded.empty() && unpadded.back() == '=') {
    unpadded.pop_back();
  }
  // The encrypted form needs its client_id to find the secret; a plain token names its client in
  // the aud claim, so there the parameter is optional.
  const struct {
    const char* name;
    http::Values query;
  } cases[] = {
      {"unpadded encrypted", Query({{"id_token_hint", unpadded},
                                    {"post_logout_redirect_uri", kReturnA},
                                    {"client_id", "rp-a"}})},
      {"plain with its client_id", Query({{"id_token_hint", token},
                                          {"post_logout_redirect_uri", kReturnA},
                                          {"client_id", "rp-a"}})},
      {"plain alone", Query({{"id_token_hint", token}, {"post_logout_redirect_uri", kReturnA}})},
  };
  for (const auto& c : cases) {
    // No current user session in this browser: no sid check and an empty sid.
    const HttpResponse res = Logout(c.query);
    ASSERT_EQ(res.status, 302) << c.name << ": " << res.body;
    EXPECT_EQ(res.Header("Location"), std::string(kReturnA) + "?sid=") << c.name;
  }
}

TEST_F(LogoutTest, ExpiredHintIsAcceptedWhenItsSignatureVerifies) {
  SaveUserSession("sid-4", ann_, {rpA_});
  const std::string token = IdToken(rpA_, "sid-4");
  Json claims = Claims(token);
  // Carries the same claims as the real token and differs only in the signing key.
  const std::string forged = SignClaims(ForeignKey(), claims);
  // Moves the test clock ten minutes ahead without waiting, after both hints were made, so both
  // are equally old.
  clock_->Advance(std::chrono::seconds(600));

  const std::string cookie = BrowserSession({{"SessionIdentifier", std::string("sid-4")}});
  const HttpResponse res =
      Logout(Query({{"id_token_hint", token}, {"post_logout_redirect_uri", kReturnA}}), cookie);
  ASSERT_EQ(res.status, 302) << res.body;
  // The sid is filled in here because the browser has a current user session, and it equals the
  // sid in the hint.
  EXPECT_EQ(res.Header("Location"), std::string(kReturnA) + "?sid=sid-4");
  auto row = db_->GetUserSessionBySessionIdentifier("sid-4");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());

  // Leniency about age does not extend to the signature: the equally old hint signed with the
  // foreign key is still refused.
  EXPECT_THAT(
      ErrorOf(Logout(Query({{"id_token_hint", forged}, {"post_logout_redirect_uri", kReturnA}}))),
      HasSubstr("The id_token_hint parameter is invalid: token signature is invalid"));
}

}  // namespace
}  // namespace quillora::testing
