// The userinfo endpoint behind the bearer-token guard, through the real server on a real SQLite
// database, with tokens signed by the stored signing key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "data/connection.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "support/log_capture.hpp"
#include "support/signing_keys.hpp"
#include "support/test_server.hpp"

namespace quillora::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using std::chrono::seconds;

// The manual clock starts here, and the tokens' iat, auth_time and exp are counted from it, so
// expiry and update times do not depend on the real time.
constexpr std::int64_t kNow = 1714564800;  // 2024-05-01 12:00:00 UTC
// Callers append this scope to a token themselves; a token that verifies but lacks it is answered
// 403 instead of 401.
constexpr const char* kUserInfo = "authserver:userinfo";

// Bodies are compared whole, so the closing line feed is part of the expected text. The challenge
// strings carry the same error and description as header parameters, without a line feed.
constexpr const char* kInvalidToken =
    R"({"error":"invalid_token","error_description":"Access to this resource is denied. Please )"
    R"(provide a valid access token in the Authorization header and try again."})"
    "\n";
constexpr const char* kInvalidTokenChallenge =
    R"(Bearer error="invalid_token", error_description="Access to this resource is denied. )"
    R"(Please provide a valid access token in the Authorization header and try again.")";
constexpr const char* kInsufficientScope =
    R"({"error":"insufficient_scope","error_description":"The access token is not authorized )"
    R"(to access this resource. Ensure to include a valid OpenID Connect scope in your )"
    R"(authorization request and try again."})"
    "\n";
constexpr const char* kInsufficientScopeChallenge =
    R"(Bearer error="insufficient_scope", error_description="The access token is not )"
    R"(authorized to access this resource. Ensure to include a valid OpenID Connect scope in )"
    R"(your authorization request and try again.")";

// RSA key generation is slow, so each process makes its keys once.
const security::RsaKey& KeyA() {
  // Key A is the one Token() signs with, and SetUp() stores it as the current key.
  static const security::RsaKey key = *security::GeneratePrivateKey(2048);
  return key;
}
const security::RsaKey& KeyB() {
  // Key B plays the wrong signer in the 401 cases and becomes the current key in the key-change
  // test.
  static const security::RsaKey key = *security::GeneratePrivateKey(2048);
  return key;
}

std::string B64(const std::string& text) {
  return security::Base64UrlEncode(text);
}

// A compact JWS as the token issuer writes it: header and payload members in ascending order.
std::string Sign(const security::RsaKey& key, const std::string& kid, const Json& claims) {
  // The kid is taken as given and not compared with the key, which lets a test name one key and
  // sign with another. Json objects keep their members sorted by name, so the dump reads alg, kid,
  // typ.
  const Json header = {{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}};
  // The signature covers the encoded text, dot included, and not the raw JSON, so input has to go
  // into the token unchanged.
  const std::string input = B64(header.dump()) + "." + B64(claims.dump());
  return input + "." + B64(*security::SignRS256(key, input));
}

// The claims of a user's access token; scope as granted, with the user-info scope appended
// the way issuance adds it for OpenID Connect scopes.
Json AccessClaims(const std::string& subject, const std::string& scope) {
  // A full, unexpired set of claims that tests alter where they need a flaw. The token lasts 300
  // seconds from kNow, and scope goes in exactly as passed. The braces around the single "pwd"
  // make a JSON array, not a string.
  return {{"iss", "http://127.0.0.1"},
          {"sub", subject},
          {"iat", kNow},
          {"auth_time", kNow - 10},
          {"jti", "0b7c4a8e-8c3f-4a47-9d0e-5f1a2b3c4d5e"},
          {"acr", "urn:quillora:pwd"},
          {"amr", {"pwd"}},
          {"sid", "c5b0f3a2-1d4e-4f6a-8b9c-0d1e2f3a4b5c"},
          {"aud", "authserver"},
          {"typ", "Bearer"},
          {"exp", kNow + 300},
          {"scope", scope}};
}

// An attribute shown in id tokens or, when not, only in access tokens.
data::UserAttribute UserAttr(const std::string& key, const std::string& value, bool idToken) {
  data::UserAttribute a;
  a.Key = key;
  a.Value = value;
  // Exactly one of the two flags is set. The userinfo answer is expected to show id-token
  // attributes only, so a value made with false here must stay out of it.
  a.IncludeInIdToken = idToken;
  a.IncludeInAccessToken = !idToken;
  return a;
}

data::GroupAttribute GroupAttr(const data::Group& group, const std::string& key,
                               const std::string& value, bool idToken) {
  data::GroupAttribute a;
  a.Key = key;
  a.Value = value;
  a.IncludeInIdToken = idToken;
  a.IncludeInAccessToken = !idToken;
  // The id is copied at this point, so the group has to be saved before its attributes are built.
  a.GroupId = group.Id;
  return a;
}

// The fixture gives a test one fully described user (ann_), one nearly empty user (bare_) and a
// running server. Database and clock are shared with that server, so a test changes what the
// server sees by writing to db_ or moving clock_ between requests.
class UserInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenTestDatabase();
    // Set before the first save, because update times are taken from this clock: the claims tests
    // expect updated_at to be exactly kNow.
    db_->SetClock(clock_);

    data::Settings s;
    s.AppName = "Quillora";
    s.Issuer = "http://127.0.0.1";
    s.SessionAuthenticationKey = std::string(64, 'a');
    s.SessionEncryptionKey = std::string(32, 'b');
    s.AESEncryptionKey = std::string(32, 'c');
    ASSERT_TRUE(db_->SaveSettings(s));
    // Both keys are stored but only key-a is current; the key-change test later moves both states
    // on.
    StoreSigningKey(*db_, KeyA(), "key-a", "current");
    StoreSigningKey(*db_, KeyB(), "key-b", "next");

    ann_ = MakeAnn();
    bare_.Enabled = true;
    bare_.Subject = "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
    // An address of blanks counts as none: the answer for this user must have no email member, yet
    // still send email_verified.
    bare_.Email = "   ";
    bare_.PasswordHash = "hash";
    ASSERT_TRUE(db_->SaveUser(bare_));

    TestServer::Options options;
    options.database = db_;
    options.clock = clock_;
    server_ = std::make_unique<TestServer>(options);
  }

  data::User MakeAnn() {
    data::User u;
    u.Enabled = true;
    u.Subject = "3d8f1a6e-2b4c-4d5e-9f60-718293a4b5c6";
    u.Username = "ann";
    u.GivenName = "Ann";
    u.FamilyName = "Lee";
    u.Nickname = "  ";  // blank: left out
    u.Website = "https://ann.example.test";
    u.Gender = "female";
    u.BirthDate = data::TimePoint(seconds(639446400));  // 1990-04-07
    u.ZoneInfo = "Europe/Lisbon";
    u.Locale = "pt-PT";
    u.Email = "ann@example.test";
    u.EmailVerified = true;
    u.PhoneNumber = "+351 912 345 678";
    u.AddressCountry = "PT";  // a country alone is an address
    u.PasswordHash = "hash";
    // With the group values added below, the three end differently: team becomes "engines", badge
    // stays hidden as an access-token value, and floor remains "3" because the group's "9" is not
    // for id tokens.
    u.Attributes = {UserAttr("team", "mine", true), UserAttr("badge", "7", false),
                    UserAttr("floor", "3", true)};
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
    // compile in a function that returns a User.
    EXPECT_TRUE(db_->SaveUser(u));

    data::Group shown;
    shown.GroupIdentifier = "engineers";
    shown.IncludeInIdToken = true;
    data::Group unlisted;
    unlisted.GroupIdentifier = "night-shift";
    unlisted.IncludeInAccessToken = true;
    // Pointers make the loop save the two groups themselves and not copies of them; GroupAttr()
    // reads their ids afterwards.
    for (data::Group* g : {&shown, &unlisted}) {
      EXPECT_TRUE(db_->SaveGroup(*g));
      EXPECT_TRUE(db_->AddUserToGroup(u, *g));
    }
    // A group's attributes follow their own flag, whatever the group's; groups override the
    // user's own values.
    for (data::GroupAttribute a :
         {GroupAttr(shown, "team", "engines", true), GroupAttr(unlisted, "shift", "night", true),
          GroupAttr(unlisted, "floor", "9", false)}) {
      EXPECT_TRUE(db_->SaveGroupAttribute(a));
    }
    return u;
  }

  // The normal token: accepted until its exp at kNow + 300, as long as key-a is the current key.
  std::string Token(const std::string& subject, const std::string& scope) {
    return Sign(KeyA(), "key-a", AccessClaims(subject, scope));
  }

  // Headers go out as given, so a case can leave Authorization out or malform it.
  HttpResponse Call(const std::string& method, const HeaderList& headers) {
    return Fetch(method, server_->Url("/userinfo"), headers);
  }
  HttpResponse WithToken(const std::string& token, const std::string& method = "GET") {
    return Call(method, {{"Authorization", "Bearer " + token}});
  }

  // Members are destroyed in reverse order, so the server goes before the fixture lets go of the
  // database and the clock.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(kNow)));
  std::shared_ptr<data::Database> db_;
  std::unique_ptr<TestServer> server_;
  data::User ann_;
  data::User bare_;
};

TEST_F(UserInfoTest, TokensThatDoNotVerifyAnswer401InvalidToken) {
  const std::string good = Token(ann_.Subject, std::string("openid ") + kUserInfo);
  // Header and payload without the signature. What follows in good, from goodInput.size() on, is
  // the last dot and the signature, which the tampered case puts behind another payload.
  const std::string goodInput = good.substr(0, good.rfind('.'));
  Json expiredClaims = AccessClaims(ann_.Subject, kUserInfo);
  // One second before the server's present time.
  expiredClaims["exp"] = kNow - 1;
  Json noExp = AccessClaims(ann_.Subject, kUserInfo);
  noExp.erase("exp");
  // The two hand-written headers name algorithms other than RS256, while the payload behind them
  // is valid, so the refusal has to come from the algorithm or the signature.
  const std::string noneHeader = B64(R"({"alg":"none","typ":"JWT"})");
  const std::string hsHeader = B64(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload = B64(AccessClaims(ann_.Subject, kUserInfo).dump());

  struct Case {
    const char* name;
    HeaderList headers;
  };
  // Apart from the malformed headers, a case has one flaw in an otherwise good token. "Bearer:" is
  // seven characters long, as is "Bearer ", and so leaves an empty token. The foreign key signs
  // with B but names key-a. The HS256 case uses the public key's PEM text as HMAC secret: a
  // verifier that let the header choose the algorithm would accept it.
  const std::vector<Case> cases = {
      {"no header", {}},
      {"shorter than the prefix", {{"Authorization", "Bearer"}}},
      {"only the prefix's length", {{"Authorization", "Bearer:"}}},
      {"not a token", {{"Authorization", "Bearer not-a-token"}}},
      {"expired", {{"Authorization", "Bearer " + Sign(KeyA(), "key-a", expiredClaims)}}},
      {"without exp", {{"Authorization", "Bearer " + Sign(KeyA(), "key-a", noExp)}}},
      {"foreign key",
       {{"Authorization",
         "Bearer " + Sign(KeyB(), "key-a", AccessClaims(ann_.Subject, kUserInfo))}}},
      {"alg none", {{"Authorization", "Bearer " + noneHeader + "." + payload + "."}}},
      {"alg HS256",
       {{"Authorization", "Bearer " + hsHeader + "." + payload + "." +
                              B64(security::HmacSha256(security::EncodePublicKeyToPEM(KeyA()),
                                                       hsHeader + "." + payload))}}},
      {"tampered payload",
       {{"Authorization", "Bearer " + goodInput.substr(0, goodInput.find('.')) + "." +
                              B64(AccessClaims(bare_.Subject, kUserInfo).dump()) +
                              good.substr(goodInput.size())}}},
  };
  // The cases share one status, body and challenge, so the answer does not reveal which check
  // refused the token.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* method : {"GET", "POST"}) {
      auto res = Call(method, c.headers);
      EXPECT_EQ(res.status, 401) << method;
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
      EXPECT_EQ(res.Header("WWW-Authenticate"), kInvalidTokenChallenge);
      EXPECT_EQ(res.body, kInvalidToken);
    }
  }
}

// The same token is sent twice and only the clock moves in between. The first 200 shows that the
// token was good, which leaves its age as the reason for the 401.
TEST_F(UserInfoTest, TokenExpiresWithTheServerClock) {
  const std::string token = Token(ann_.Subject, std::string("openid ") + kUserInfo);
  EXPECT_EQ(WithToken(token).status, 200);
  // The token's exp is kNow + 300, so this is one second past it.
  clock_->Set(TimePoint(seconds(kNow + 301)));
  auto res = WithToken(token);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kInvalidToken);
}

// The token is unexpired and its signature still matches key A, so the refusal can only come from
// the key's state. The states are changed in the database while the server runs, and the next
// request must already follow them.
TEST_F(UserInfoTest, TokenOfAKeyNoLongerCurrentIsRefused) {
  const std::string token = Token(ann_.Subject, std::string("openid ") + kUserInfo);
  EXPECT_EQ(WithToken(token).status, 200);
  auto keys = db_->GetAllSigningKeys();
  ASSERT_TRUE(keys);
  for (data::KeyPair& k : *keys) {
    // key-a goes from "current" to "previous"; any other key becomes current, which turns key-b
    // from "next" into the accepted one.
    k.State = k.KeyIdentifier == "key-a" ? "previous" : "current";
    ASSERT_TRUE(db_->SaveKeyPair(k));
  }
  auto res = WithToken(token);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.Header("WWW-Authenticate"), kInvalidTokenChallenge);
  // The new current key is accepted at once.
  EXPECT_EQ(WithToken(Sign(KeyB(), "key-b", AccessClaims(ann_.Subject, kUserInfo))).status, 200);
}

// These tokens verify, so the answer is 403 with its own challenge. The third scope,
// "authserver:userinfox", begins with the required one: scopes must be compared as whole words,
// since a substring search would let it through.
TEST_F(UserInfoTest, TokenWithoutTheUserInfoScopeAnswers403) {
  // Any prefix is accepted in place of "Bearer ": the first seven characters are skipped.
  for (const std::string& header :
       {"Bearer " + Token(ann_.Subject, "backend:read"), "Token: " + Token(ann_.Subject, "openid"),
        "Bearer " + Token(ann_.Subject, "openid authserver:userinfox")}) {
    // Seven characters label the case without printing the token; the first and third cases both
    // show as "Bearer ".
    SCOPED_TRACE(header.substr(0, 7));
    for (const char* method : {"GET", "POST"}) {
      auto res = Call(method, {{"Authorization", header}});
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.Header("Content-Type"), "application/json");
      EXPECT_EQ(res.Header("WWW-Authenticate"), kInsufficientScopeChallenge);
      EXPECT_EQ(res.body, kInsufficientScope);
    }
  }
}

// Both tokens pass the signature and scope checks, so the failure lies with the account. It is
// reported as JSON with status 500, and the disabled case also checks that no bearer challenge is
// sent.
TEST_F(UserInfoTest, VanishedAndDisabledUsersAnswer500Json) {
  data::User disabled = ann_;
  // The copy still carries ann's id and has to lose it to be stored as a user of its own. The new
  // subject is what leads the token below to this row.
  disabled.Id = 0;
  disabled.Subject = "9e8d7c6b-5a49-4382-9170-6f5e4d3c2b1a";
  disabled.Username = "gone";
  disabled.Email = "gone@example.test";
  disabled.Enabled = false;
  disabled.Attributes.clear();
  disabled.Groups.clear();
  ASSERT_TRUE(db_->SaveUser(disabled));

  // The capture is built with its default, Audit::Off, which leaves the audit switch alone. The
  // test therefore turns it on here and off again after the check, so that later tests in the
  // process do not write audit records.
  log::SetAuditEnabled(true);
  LogCapture capture;
  auto res = WithToken(Token(disabled.Subject, kUserInfo));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.Header("WWW-Authenticate"), "");
  EXPECT_EQ(res.body,
            R"({"error":"server_error","error_description":"The user account is disabled."})"
            "\n");
  // The id is read from disabled after the save, so the audit line is checked against the stored
  // user and not against the 0 set above.
  EXPECT_THAT(
      capture.Text(),
      HasSubstr("audit: user_disabled; details: {\"userId\":" + std::to_string(disabled.Id) + "}"));
  log::SetAuditEnabled(false);

  // A well-formed subject that belongs to no stored user.
  res = WithToken(Token("00000000-0000-4000-8000-000000000000", kUserInfo), "POST");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            R"({"error":"server_error","error_description":"The user could not be found."})"
            "\n");
}

// Unlike a missing or disabled user, these failures are answered with an HTML page. Each request
// sends its own X-Request-Id, and finding that id in the page ties the page to the request.
TEST_F(UserInfoTest, InternalFailuresAnswerTheErrorPage) {
  LogCapture capture;
  // A token without a subject.
  Json claims = AccessClaims("", kUserInfo);
  // AccessClaims() wrote an empty sub; erasing it tests an absent claim instead of an empty one.
  claims.erase("sub");
  auto res = Call("GET", {{"Authorization", "Bearer " + Sign(KeyA(), "key-a", claims)},
                          {"X-Request-Id", "userinfo-req-1"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(res.body, HasSubstr("userinfo-req-1"));
  EXPECT_EQ(res.Header("WWW-Authenticate"), "");
  EXPECT_THAT(capture.Text(), HasSubstr("unable to get the sub claim from the access token"));

  // The user table cannot be read.
  const std::string token = Token(ann_.Subject, kUserInfo);
  // The signing keys stay in place, so the token can still be verified and the request fails at
  // the user lookup.
  ASSERT_TRUE(db_->WithSession("drop", [](data::Connection& c) { c.Exec("DROP TABLE users"); }));
  res = Call("POST", {{"Authorization", "Bearer " + token}, {"X-Request-Id", "userinfo-req-2"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(res.body, HasSubstr("userinfo-req-2"));
}

TEST_F(UserInfoTest, ClaimBlocksFollowTheTokenScope) {
  // The profile link is built on the address of the running server, so it is asked for here and
  // not written as a constant.
  const std::string base = server_->Url("");
  const Json profile = {{"name", "Ann Lee"},
                        {"given_name", "Ann"},
                        {"family_name", "Lee"},
                        {"preferred_username", "ann"},
                        {"profile", base + "/account/profile"},
                        {"website", "https://ann.example.test"},
                        {"gender", "female"},
                        {"birthdate", "1990-04-07"},
                        {"zoneinfo", "Europe/Lisbon"},
                        {"locale", "pt-PT"},
                        {"updated_at", kNow}};
  const Json email = {{"email", "ann@example.test"}, {"email_verified", true}};
  const Json address = {{"address", ann_.GetAddressClaim()}};
  // MakeAnn() sets no verified flag for the phone, so false is expected, in contrast to the email.
  const Json phone = {{"phone_number", "+351 912 345 678"}, {"phone_number_verified", false}};
  // The night-shift group is missing because it is marked for access tokens only, although ann_
  // belongs to it.
  const Json groups = {{"groups", {"engineers"}}};
  // The group's "engines" replaces the user's "mine". The shift value comes from the unlisted
  // night-shift group, because the attribute's own flag decides. The badge and the group's floor
  // "9" are access-token values and stay out.
  const Json attributes = {
      {"attributes", {{"team", "engines"}, {"floor", "3"}, {"shift", "night"}}}};

  // Starts from sub, which is in every answer, and merges the given blocks. Their member names do
  // not overlap, so the order of the blocks does not matter.
  auto with = [&](std::initializer_list<const Json*> blocks) {
    Json claims = {{"sub", ann_.Subject}};
    for (const Json* block : blocks) {
      claims.update(*block);
    }
    return claims;
  };
  struct Case {
    std::string scope;
    Json expected;
  };
  // Each scope is tried alone to show that it adds its own block and nothing else. The last case
  // joins them all with backend:read and offline_access, which must add no members.
  const std::vector<Case> cases = {
      {"openid", with({})},
      {"openid profile", with({&profile})},
      {"openid email", with({&email})},
      {"openid address", with({&address})},
      {"openid phone", with({&phone})},
      {"openid groups", with({&groups})},
      {"openid attributes", with({&attributes})},
      {"backend:read openid profile email address phone groups attributes offline_access",
       with({&profile, &email, &address, &phone, &groups, &attributes})},
  };
  // The expected address comes from ann_.GetAddressClaim(), the product's own code; this check
  // pins its content, so that an empty claim on both sides cannot pass as a match.
  ASSERT_EQ(address["address"]["country"], "PT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    // Without the appended scope every case would end in 403.
    const std::string token = Token(ann_.Subject, c.scope + " " + kUserInfo);
    auto get = WithToken(token);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Content-Type"), "application/json");
    EXPECT_EQ(get.Header("WWW-Authenticate"), "");
    EXPECT_EQ(get.Header("Cache-Control"), "no-store");
    EXPECT_EQ(get.Header("X-Frame-Options"), "") << "only pages";
    // Members in ascending key order, compact, with a final line feed.
    EXPECT_EQ(get.body, c.expected.dump() + "\n");
    auto post = WithToken(token, "POST");
    EXPECT_EQ(post.status, get.status);
    EXPECT_EQ(post.body, get.body);
  }
}

// The token asks for all the claim scopes, so whatever is absent is absent because bare_ has no
// value for it. Name, address, groups and attributes disappear entirely, while the two verified
// flags are sent as false even without an email or a number.
TEST_F(UserInfoTest, EmptyFieldsAreLeftOutAndFlagsAlwaysSent) {
  auto res = WithToken(
      Token(bare_.Subject,
            std::string("openid profile email address phone groups attributes ") + kUserInfo));
  ASSERT_EQ(res.status, 200);
  const Json expected = {{"sub", bare_.Subject},
                         {"profile", server_->Url("/account/profile")},
                         {"updated_at", kNow},
                         {"email_verified", false},
                         {"phone_number_verified", false}};
  EXPECT_EQ(res.body, expected.dump() + "\n");
}

TEST_F(UserInfoTest, ClaimsComeFromTheUserRowNotTheToken) {
  Json claims = AccessClaims(ann_.Subject, std::string("openid email ") + kUserInfo);
  // The altered claim is signed with the real key, so the token is accepted; only reading the
  // stored user can give the right address.
  claims["email"] = "forged@example.test";
  auto res = WithToken(Sign(KeyA(), "key-a", claims));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(Json::parse(res.body)["email"], "ann@example.test");

  // Edits show on the next request, with the new update time.
  clock_->Set(TimePoint(seconds(kNow + 60)));
  auto user = db_->GetUserBySubject(ann_.Subject);
  // Two checks before the double dereference below: the query succeeded, and it found a user.
  ASSERT_TRUE(user && *user);
  (*user)->Email = "ann.lee@example.test";
  ASSERT_TRUE(db_->SaveUser(**user));
  // The profile scope is added this time because updated_at belongs to that block.
  res = WithToken(Token(ann_.Subject, std::string("openid profile email ") + kUserInfo));
  ASSERT_EQ(res.status, 200);
  const Json body = Json::parse(res.body);
  EXPECT_EQ(body["email"], "ann.lee@example.test");
  EXPECT_EQ(body["updated_at"], kNow + 60);
}

}  // namespace
}  // namespace quillora::testing
