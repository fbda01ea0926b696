// JWT parsing and verification (RS256 compact JWS) under one key generated at start-up and a
// clock that stands still. The first input byte (modulo 8) picks the mode:
//   0-3: the rest is a token as received (an Authorization header's credentials, a token hint);
//      a token that verifies must really carry this key's signature over its first two segments
//      (checked here with OpenSSL directly), name RS256 and a numeric "exp", and every claim
//      getter must cope with its claims;
//   4-6: the rest gives a header and a payload, which are signed with the key; the parser must
//      then accept exactly the tokens whose header names RS256 and whose payload is an object
//      with a numeric "exp" not yet past (and no "nbf" in the future), hand back the payload as
//      the claims, and refuse the same token with one signature byte changed or signed by
//      another key;
//   7: like 4-6 with JSON nested as deep as the rest asks, in the header and in the payload.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "core/token/token_parser.hpp"
#include "fuzz_check.hpp"
#include "security/crypto.hpp"

namespace {

using namespace quillora;
using Json = nlohmann::json;

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

struct World : core::SigningKeySource {
  ManualClock clock{TimePoint(std::chrono::seconds(kNow))};
  security::RsaKey key = *security::GeneratePrivateKey(2048);
  security::RsaKey otherKey = *security::GeneratePrivateKey(2048);
  core::TokenParser parser{*this, clock};

  Result<core::SigningKey> GetCurrentSigningKey() override {
    return core::SigningKey{"fuzz", security::EncodePublicKeyToPEM(key)};
  }
};

World& TheWorld() {
  static World world;
  return world;
}

// RS256 verification written out against OpenSSL, independent of the code under test.
bool CarriesSignature(const security::RsaKey& key, std::string_view signingInput,
                      std::string_view signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(signingInput.data()),
                             signingInput.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

void UseClaims(const core::JwtToken& token) {
  for (const char* name : {"sub", "iss", "nonce", "sid", "typ", "client_id"}) {
    (void)token.GetStringClaim(name);
  }
  for (const char* name : {"exp", "iat", "nbf", "auth_time"}) {
    (void)token.GetTimeClaim(name);
  }
  (void)token.GetBoolClaim("email_verified");
  (void)token.GetAudience();
  (void)token.GetAddressClaim();
  (void)token.HasScope("openid");
  (void)token.GetAcrLevel();
  (void)token.IsNonceValid("nonce");
}

void ParseReceived(std::string_view token) {
  World& world = TheWorld();
  for (bool ignoreExpiry : {false, true}) {
    const Result<core::JwtToken> parsed = world.parser.Parse(token, world.key, ignoreExpiry);
    if (!parsed) {
      continue;
    }
    FUZZ_CHECK(parsed->TokenBase64 == token);
    if (token.empty()) {
      FUZZ_CHECK(!parsed->SignatureIsValid && !parsed->Claims);
      continue;
    }
    FUZZ_CHECK(parsed->SignatureIsValid);
    const std::size_t lastDot = token.rfind('.');
    const Result<std::string> signature = security::Base64UrlDecode(token.substr(lastDot + 1));
    FUZZ_CHECK(signature && CarriesSignature(world.key, token.substr(0, lastDot), *signature));
    const Result<std::string> header = security::Base64UrlDecode(token.substr(0, token.find('.')));
    FUZZ_CHECK(header && Json::parse(*header, nullptr, false).value("alg", "") == "RS256");
    FUZZ_CHECK(ignoreExpiry || parsed->Claims);
    if (parsed->Claims) {
      FUZZ_CHECK(parsed->Claims->is_object() && parsed->Claims->contains("exp") &&
                 (*parsed->Claims)["exp"].is_number());
    }
    UseClaims(*parsed);
  }
}

std::string Sign(const security::RsaKey& key, std::string_view header, std::string_view payload) {
  const std::string signingInput =
      security::Base64UrlEncode(header) + "." + security::Base64UrlEncode(payload);
  return signingInput + "." + security::Base64UrlEncode(*security::SignRS256(key, signingInput));
}

// What the parser must decide for a token signed with the right key.
bool Acceptable(std::string_view header, std::string_view payload) {
  const Json h = Json::parse(header, nullptr, false);
  if (!h.is_object() || !h.contains("alg") || h["alg"] != "RS256") {
    return false;
  }
  const Json p = Json::parse(payload, nullptr, false);
  if (!p.is_object() || !p.contains("exp") || !p["exp"].is_number()) {
    return false;
  }
  if (p.contains("nbf") && (!p["nbf"].is_number() || p["nbf"].get<double>() > kNow)) {
    return false;
  }
  return p["exp"].get<double>() >= kNow;
}

void ParseSigned(std::string_view header, std::string_view payload, bool deep = false) {
  World& world = TheWorld();
  const std::string token = Sign(world.key, header, payload);
  const Result<core::JwtToken> parsed = world.parser.Parse(token, world.key);
  FUZZ_CHECK(parsed.has_value() == Acceptable(header, payload));
  if (!parsed) {
    return;
  }
  FUZZ_CHECK(parsed->SignatureIsValid);
  // A token whose "exp" is this very second keeps its claims. (Comparing JSON recurses, which
  // only this check would do with the deep documents.)
  FUZZ_CHECK(parsed->Claims);
  if (!deep) {
    FUZZ_CHECK(*parsed->Claims == Json::parse(payload));
  }
  UseClaims(*parsed);

  std::string tampered = token;
  const std::size_t lastDot = tampered.rfind('.');
  std::string signature = *security::Base64UrlDecode(tampered.substr(lastDot + 1));
  signature[payload.size() % signature.size()] ^= 0x01;
  tampered = tampered.substr(0, lastDot + 1) + security::Base64UrlEncode(signature);
  FUZZ_CHECK(!world.parser.Parse(tampered, world.key).has_value());
  if (!deep) {
    FUZZ_CHECK(!world.parser.Parse(Sign(world.otherKey, header, payload), world.key).has_value());
  }
}

std::string Nest(std::size_t depth, std::string_view open, std::string_view close,
                 std::string_view inner) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) {
    out += open;
  }
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) {
    out += close;
  }
  return out;
}

// Deep enough to show a parser that recurses per level and keeps its stack frames large; a
// nesting of 150,000 levels is a case of the ordinary suites, too slow to repeat here.
constexpr std::size_t kMaxDepth = 5000;

void ParseDeep(FuzzedDataProvider& provider) {
  const std::size_t headerDepth = provider.ConsumeIntegralInRange<std::size_t>(0, kMaxDepth);
  const std::size_t payloadDepth = provider.ConsumeIntegralInRange<std::size_t>(0, kMaxDepth);
  const bool objects = provider.ConsumeBool();
  const std::string open = objects ? "{\"a\":" : "[";
  const std::string close = objects ? "}" : "]";
  const std::string header =
      "{\"alg\":\"RS256\",\"x\":" + Nest(headerDepth, open, close, "1") + "}";
  const std::string payload = "{\"exp\":" + std::to_string(kNow + 60) +
                              ",\"address\":" + Nest(payloadDepth, open, close, "\"x\"") + "}";
  ParseSigned(header, payload, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  switch (data[0] % 8) {
    case 0:
    case 1:
    case 2:
    case 3:
      ParseReceived(fuzz::AsText(data + 1, size - 1));
      break;
    case 4:
    case 5:
    case 6: {
      FuzzedDataProvider provider(data + 1, size - 1);
      const std::string header = provider.ConsumeRandomLengthString(512);
      const std::string payload = provider.ConsumeRemainingBytesAsString();
      ParseSigned(header, payload);
      break;
    }
    default: {
      FuzzedDataProvider provider(data + 1, size - 1);
      ParseDeep(provider);
      break;
    }
  }
  return 0;
}
