/*
 * Tests TokenParser on tokens signed with real RSA keys through OpenSSL. MakeToken encodes a
 * header and claims and signs them in a chosen way, FakeKeySource hands the parser the public key
 * it should verify with, and a manual clock holds the time at kNow. The two key pairs are costly
 * to generate and are shared by the whole suite, while the key source, clock and parser are new
 * for each test. A refused token is an error, whereas empty text and a token that expires during
 * the call come back as tokens without claims.
 */
#include "core/token/token_parser.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "security/crypto.hpp"

namespace quillora::core {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;

constexpr std::int64_t kNow = 1700000000;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The stored form of a public key: PKIX DER under the "RSA PUBLIC KEY" label.
std::string StoredPublicKeyPem(EVP_PKEY* key) {
  // With a null pointer i2d_PUBKEY allocates the buffer itself and returns its length, so it has
  // to be released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  BIO* bio = BIO_new(BIO_s_mem());
  // The label is given by hand because OpenSSL's own writer for this DER form would use PUBLIC
  // KEY.
  PEM_write_bio(bio, "RSA PUBLIC KEY", "", der, length);
  OPENSSL_free(der);
  char* data = nullptr;
  // The pointer leads into memory owned by the BIO, so the text is copied into pem before the BIO
  // is freed.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// Signs with the key's default RSA padding, PKCS #1 v1.5, which is what the RS algorithms use; the
// digest alone decides between RS256, RS384 and RS512.
std::string SignRsa(EVP_PKEY* key, const EVP_MD* md, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  // Called first without an output buffer, this only reports the largest possible size. The second
  // call writes the signature and sets the true length, to which the text is then cut.
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string signature(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  signature.resize(length);
  return signature;
}

// The signer is chosen apart from the alg named in the header, so a test can make the two
// disagree.
enum class Signer { RS256, RS384, RS512, OtherKeyRS256, HS256WithPublicPem, None };

class FakeKeySource : public SigningKeySource {
 public:
  Result<SigningKey> GetCurrentSigningKey() override {
    // Counted before the key is checked, so failed reads are included.
    ++reads;
    if (!key) {
      return Fail("unable to get the current signing key: no key pair in state current");
    }
    return *key;
  }

  std::optional<SigningKey> key;
  int reads = 0;
};

// Moves on by a fixed step at every reading, to expose what happens between two readings.
class SteppingClock final : public Clock {
 public:
  SteppingClock(TimePoint start, std::chrono::milliseconds step) : next_(start), step_(step) {}
  // Returns the present value and then moves on: the first reading is the start itself, the second
  // is one step later. Now is const in the base class, hence the mutable field.
  TimePoint Now() const override {
    const TimePoint now = next_;
    next_ += step_;
    return now;
  }

 private:
  mutable TimePoint next_;
  std::chrono::milliseconds step_;
};

class TokenParserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_.reset(EVP_RSA_gen(2048));
    otherKey_.reset(EVP_RSA_gen(2048));
    ASSERT_TRUE(key_ && otherKey_);
  }
  static void TearDownTestSuite() {
    key_.reset();
    otherKey_.reset();
  }

  // The parser gets only the public half of key_. Tests may swap or clear the key, as the next
  // test starts with this one again.
  void SetUp() override { keys_.key = SigningKey{"kid-1", StoredPublicKeyPem(key_.get())}; }

  static std::string MakeToken(const Json& header, const Json& claims,
                               Signer signer = Signer::RS256) {
    // The signature covers the two encoded parts and the dot between them, not the raw JSON.
    const std::string input =
        security::Base64UrlEncode(header.dump()) + "." + security::Base64UrlEncode(claims.dump());
    std::string signature;
    switch (signer) {
      case Signer::RS256:
        signature = SignRsa(key_.get(), EVP_sha256(), input);
        break;
      case Signer::RS384:
        signature = SignRsa(key_.get(), EVP_sha384(), input);
        break;
      case Signer::RS512:
        signature = SignRsa(key_.get(), EVP_sha512(), input);
        break;
      case Signer::OtherKeyRS256:
        signature = SignRsa(otherKey_.get(), EVP_sha256(), input);
        break;
      // The public key's text serves as the HMAC secret here. A parser that picked its algorithm
      // from the header could be led to accept such a token, as the public key is no secret.
      case Signer::HS256WithPublicPem:
        signature = security::HmacSha256(StoredPublicKeyPem(key_.get()), input);
        break;
      // The signature stays empty and the token ends with its second dot, so it still has three
      // parts.
      case Signer::None:
        break;
    }
    return input + "." + security::Base64UrlEncode(signature);
  }

  static Json Header(const std::string& alg = "RS256") {
    return {{"alg", alg}, {"kid", "kid-1"}, {"typ", "JWT"}};
  }

  static Json Claims(std::int64_t exp = kNow + 300) {
    return {{"iss", "https://auth.example"},
            {"sub", "b3c7c2a4-3f0e-4d59-9a57-0d7c1b3a2e10"},
            {"aud", Json::array({"authserver", "backend"})},
            {"scope", "openid profile authserver:userinfo"},
            {"acr", "urn:quillora:pwd:otp_ifpossible"},
            {"auth_time", kNow - 60},
            {"email_verified", true},
            {"exp", exp}};
  }

  static inline Pkey key_;
  static inline Pkey otherKey_;
  FakeKeySource keys_;
  ManualClock clock_{TimePoint(seconds(kNow))};
  // Members are initialised in the order they are declared, so keys_ and clock_ stand ahead of the
  // parser that is built from them.
  TokenParser parser_{keys_, clock_};
};

TEST_F(TokenParserTest, ParsesAGoodToken) {
  const std::string token = MakeToken(Header(), Claims());
  Result<JwtToken> parsed = parser_.ParseToken(token, true);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->TokenBase64, token);
  EXPECT_TRUE(parsed->SignatureIsValid);
  EXPECT_FALSE(parsed->IsExpired);
  ASSERT_TRUE(parsed->Claims);
  EXPECT_EQ(*parsed->Claims, Claims());
  EXPECT_EQ(parsed->GetStringClaim("sub"), "b3c7c2a4-3f0e-4d59-9a57-0d7c1b3a2e10");
  EXPECT_EQ(parsed->GetAudience(), (std::vector<std::string>{"authserver", "backend"}));
  EXPECT_TRUE(parsed->HasScope("authserver:userinfo"));
  EXPECT_EQ(parsed->GetAcrLevel(), data::AcrLevel::Level2);
  EXPECT_EQ(parsed->GetTimeClaim("auth_time"), TimePoint(seconds(kNow - 60)));
  EXPECT_EQ(parsed->GetBoolClaim("email_verified"), true);
}

// A token is still good in the very second of its exp; the table below shows that one second later
// it is refused.
TEST_F(TokenParserTest, AcceptsATokenAtItsExactExpiry) {
  EXPECT_TRUE(parser_.ParseToken(MakeToken(Header(), Claims(kNow)), false));
}

TEST_F(TokenParserTest, RefusesEveryOtherToken) {
  Json stringExp = Claims();
  stringExp["exp"] = std::to_string(kNow + 300);
  Json noExp = Claims();
  noExp.erase("exp");
  Json notYetValid = Claims();
  notYetValid["nbf"] = kNow + 1;
  Json noAlg = Header();
  noAlg.erase("alg");
  const std::string good = MakeToken(Header(), Claims());
  std::string badSignature = good;
  // A character before the end is changed because the last one of a 256-byte signature holds only
  // two significant bits, and changing it might leave the decoded bytes as they were. The
  // comparison with A makes sure the character really differs.
  badSignature[badSignature.size() - 5] = badSignature[badSignature.size() - 5] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string token;
    const char* message;
  };
  // The expected texts also fix the order of checks: a wrong alg is reported as such even where
  // the signature could not verify either. The name is compared in exact case, so rs256 fails
  // despite a valid signature. Half of the token ends inside the payload, which leaves one dot and
  // two parts. Expiry and nbf miss by a single second, so no leeway is allowed.
  const Case cases[] = {
      {"alg none", MakeToken(Header("none"), Claims(), Signer::None), "none is not RS256"},
      {"HS256 keyed with the public key",
       MakeToken(Header("HS256"), Claims(), Signer::HS256WithPublicPem), "HS256 is not RS256"},
      {"RS384", MakeToken(Header("RS384"), Claims(), Signer::RS384), "RS384 is not RS256"},
      {"RS512", MakeToken(Header("RS512"), Claims(), Signer::RS512), "RS512 is not RS256"},
      {"missing alg", MakeToken(noAlg, Claims()), "names no signing algorithm"},
      {"lower-case alg", MakeToken(Header("rs256"), Claims()), "rs256 is not RS256"},
      {"other key", MakeToken(Header(), Claims(), Signer::OtherKeyRS256), "signature is invalid"},
      {"bad signature", badSignature, "signature is invalid"},
      {"signature dropped", good.substr(0, good.rfind('.') + 1), "signature is invalid"},
      {"truncated", good.substr(0, good.size() / 2), "three parts"},
      {"four parts", good + ".x", "three parts"},
      {"padded segment", good + "==", "unpadded"},
      {"non-numeric exp", MakeToken(Header(), stringExp), "exp is missing or not a number"},
      {"missing exp", MakeToken(Header(), noExp), "exp is missing or not a number"},
      {"expired", MakeToken(Header(), Claims(kNow - 1)), "token is expired"},
      {"nbf in the future", MakeToken(Header(), notYetValid), "not valid yet"},
      {"not a token", "hello", "three parts"},
  };
  for (const Case& c : cases) {
    Result<JwtToken> parsed = parser_.ParseToken(c.token, true);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << parsed.error().Message();
  }
}

// The payload is valid JSON but an array, and its signature is genuine, so the refusal can only
// come from the check that claims form an object.
TEST_F(TokenParserTest, RefusesAWellSignedPayloadThatIsNotJson) {
  const std::string input =
      security::Base64UrlEncode(Header().dump()) + "." + security::Base64UrlEncode("[1,2]");
  const std::string token =
      input + "." + security::Base64UrlEncode(SignRsa(key_.get(), EVP_sha256(), input));
  Result<JwtToken> parsed = parser_.ParseToken(token, true);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "token is malformed: payload is not a JSON object");
}

// The first reading equals exp, so the token passes; a later one is past it and sets IsExpired.
// The call still succeeds, but the claims are withheld, so a caller that overlooks the flag finds
// no scopes.
TEST_F(TokenParserTest, FlagsATokenThatExpiresDuringTheCall) {
  SteppingClock clock(TimePoint(seconds(kNow)), std::chrono::milliseconds(1000));
  TokenParser parser(keys_, clock);
  Result<JwtToken> parsed = parser.ParseToken(MakeToken(Header(), Claims(kNow)), true);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_TRUE(parsed->SignatureIsValid);
  EXPECT_TRUE(parsed->IsExpired);
  EXPECT_FALSE(parsed->Claims);
  EXPECT_FALSE(parsed->HasScope("openid"));
}

TEST_F(TokenParserTest, EmptyTextIsAnUnsignedTokenWithoutClaims) {
  Result<JwtToken> parsed = parser_.ParseToken("", false);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->SignatureIsValid);
  EXPECT_FALSE(parsed->IsExpired);
  EXPECT_FALSE(parsed->Claims);
  EXPECT_FALSE(parsed->HasScope("openid"));
}

TEST_F(TokenParserTest, FailsWithoutAUsableCurrentKey) {
  keys_.key.reset();
  // Even empty text fails without a key, so the key is fetched before the text is looked at.
  Result<JwtToken> parsed = parser_.ParseToken("", true);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(),
            "unable to get the current signing key: no key pair in state current");
  EXPECT_FALSE(parser_.ParseTokenResponse({}));

  // The PEM framing is right but the content is not a key, so the failure comes from parsing it.
  keys_.key = SigningKey{"kid-1",
                         "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC "
                         "KEY-----\n"};
  EXPECT_FALSE(parser_.ParseToken(MakeToken(Header(), Claims()), true));
}

TEST_F(TokenParserTest, ReadsTheKeyOnEveryCallSoARotationAppliesAtOnce) {
  const std::string token = MakeToken(Header(), Claims());
  ASSERT_TRUE(parser_.ParseToken(token, true));
  ASSERT_TRUE(parser_.ParseToken(token, true));
  EXPECT_EQ(keys_.reads, 2);

  keys_.key = SigningKey{"kid-2", StoredPublicKeyPem(otherKey_.get())};
  EXPECT_FALSE(parser_.ParseToken(token, true));
  // The header still says kid-1 while the current key is kid-2. The token passes because the
  // parser goes by the signature and does not compare the two identifiers.
  EXPECT_TRUE(parser_.ParseToken(MakeToken(Header(), Claims(), Signer::OtherKeyRS256), true));

  keys_.key = SigningKey{"kid-1", StoredPublicKeyPem(key_.get())};
  EXPECT_TRUE(parser_.ParseToken(token, true));
}

TEST_F(TokenParserTest, ParsesEachTokenOfAResponse) {
  Json idClaims = Claims();
  idClaims["aud"] = "system-website";
  // The fields are filled by position: the empty second one is the id token and the fifth is the
  // refresh token.
  const TokenResponse response{MakeToken(Header(), Claims()),
                               "",
                               "Bearer",
                               300,
                               MakeToken(Header(), Claims(kNow + 3600)),
                               3600,
                               "openid"};
  Result<JwtInfo> info = parser_.ParseTokenResponse(response);
  ASSERT_TRUE(info) << info.error().Message();
  // The key is read once for the whole response, so its tokens are all checked against the same
  // key even if a rotation happens meanwhile.
  EXPECT_EQ(keys_.reads, 1);
  EXPECT_EQ(info->TokenResponse, response);
  ASSERT_TRUE(info->AccessToken && info->RefreshToken);
  // An empty token text leaves its optional unset, unlike ParseToken, which answers empty text
  // with a blank token.
  EXPECT_FALSE(info->IdToken);
  EXPECT_EQ(info->AccessToken->TokenBase64, response.AccessToken);
  EXPECT_EQ(info->RefreshToken->GetTimeClaim("exp"), TimePoint(seconds(kNow + 3600)));

  TokenResponse withId = response;
  withId.IdToken = MakeToken(Header(), idClaims);
  info = parser_.ParseTokenResponse(withId);
  ASSERT_TRUE(info && info->IdToken);
  EXPECT_EQ(info->IdToken->GetAudience(), std::vector<std::string>{"system-website"});

  // One token with a bad signature fails the whole response, although the other two are good.
  withId.IdToken = MakeToken(Header(), idClaims, Signer::OtherKeyRS256);
  EXPECT_FALSE(parser_.ParseTokenResponse(withId));
}

}  // namespace
}  // namespace quillora::core
