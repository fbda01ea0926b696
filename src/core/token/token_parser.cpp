/*
 * Verifies compact RS256 tokens against the current public key and turns them into JwtToken
 * values. The entry points first obtain the key through CurrentPublicKey, then pass it to Parse,
 * which does the checking. Parse goes through structure, algorithm and signature before it looks
 * at the payload, so claims are read only from text whose signature has been verified. The cache
 * of parsed keys is shared between calls under a mutex.
 */
#include "core/token/token_parser.hpp"

#include <algorithm>
#include <cmath>

namespace quillora::core {

namespace {

// A rotation moves "next" to "current", so a handful of entries covers every key that can still
// be current; older ones are dropped first.
constexpr std::size_t kMaxCachedKeys = 4;

using Json = nlohmann::json;

// `what` names the part of the token in the error text, here and in DecodeJsonSegment.
Result<std::string> DecodeSegment(std::string_view segment, std::string_view what) {
  // RFC 7515 section 2: base64url without padding.
  if (segment.find('=') != std::string_view::npos) {
    return Fail("token is malformed: " + std::string(what) + " is not unpadded base64url");
  }
  Result<std::string> bytes = security::Base64UrlDecode(segment);
  if (!bytes) {
    return Fail("token is malformed: " + std::string(what) + " is not base64url");
  }
  return bytes;
}

Result<Json> DecodeJsonSegment(std::string_view segment, std::string_view what) {
  Result<std::string> bytes = DecodeSegment(segment, what);
  if (!bytes) {
    return Fail(bytes.error());
  }
  // With exceptions switched off, bad JSON gives a discarded value, which is not an object. The
  // one check below therefore covers both broken text and valid JSON of another kind, such as an
  // array.
  Json json = Json::parse(*bytes, nullptr, false);
  if (!json.is_object()) {
    return Fail("token is malformed: " + std::string(what) + " is not a JSON object");
  }
  return json;
}

// Keeps fractions of a second, so expiry is judged at the clock's own precision.
double UnixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// Asks the key source on each call and caches only the parsed form by PEM text, so a changed key
// is picked up without clearing anything.
Result<security::RsaKey> TokenParser::CurrentPublicKey() const {
  Result<SigningKey> current = keys_.GetCurrentSigningKey();
  if (!current) {
    return Fail(current.error());
  }
  const std::string& pem = current->PublicKeyPEM;
  {
    std::lock_guard lock(cacheMutex_);
    const auto it = std::find_if(cache_.begin(), cache_.end(),
                                 [&pem](const auto& entry) { return entry.first == pem; });
    if (it != cache_.end()) {
      return it->second;
    }
  }
  Result<security::RsaKey> key = security::ParsePublicKeyPEM(pem);
  if (!key) {
    return Fail(key.error());
  }
  std::lock_guard lock(cacheMutex_);
  // Drops the entry added longest ago; if that key is needed again it is simply parsed once more.
  if (cache_.size() >= kMaxCachedKeys) {
    cache_.erase(cache_.begin());
  }
  cache_.emplace_back(pem, *key);
  return key;
}

Result<JwtToken> TokenParser::ParseToken(std::string_view token, bool /*strict*/) const {
  Result<security::RsaKey> key = CurrentPublicKey();
  if (!key) {
    return Fail(key.error());
  }
  return Parse(token, *key);
}

// Waives the expiry check alone: the signature, a numeric "exp" and any "nbf" must still hold.
Result<JwtToken> TokenParser::ParseTokenIgnoringExpiry(std::string_view token) const {
  Result<security::RsaKey> key = CurrentPublicKey();
  if (!key) {
    return Fail(key.error());
  }
  return Parse(token, *key, true);
}

Result<JwtInfo> TokenParser::ParseTokenResponse(const TokenResponse& response) const {
  Result<security::RsaKey> key = CurrentPublicKey();
  if (!key) {
    return Fail(key.error());
  }
  JwtInfo info;
  info.TokenResponse = response;
  // Pairs each token text with the place for its result, so one loop treats all three alike.
  const std::pair<const std::string*, std::optional<JwtToken>*> tokens[] = {
      {&response.AccessToken, &info.AccessToken},
      {&response.IdToken, &info.IdToken},
      {&response.RefreshToken, &info.RefreshToken},
  };
  for (const auto& [text, slot] : tokens) {
    if (text->empty()) {
      // A token missing from the response leaves its slot without a value and is not an error.
      continue;
    }
    Result<JwtToken> parsed = Parse(*text, *key);
    if (!parsed) {
      return Fail(parsed.error());
    }
    *slot = std::move(*parsed);
  }
  return info;
}

Result<JwtToken> TokenParser::Parse(std::string_view token, const security::RsaKey& key,
                                    bool ignoreExpiry) const {
  JwtToken result;
  result.TokenBase64 = std::string(token);
  if (token.empty()) {
    return result;
  }

  const std::size_t firstDot = token.find('.');
  // If there is no first dot the search for a second is skipped. "a.b" and "a.b.c.d" are refused,
  // and "a.b.c" goes on.
  const std::size_t secondDot =
      firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return Fail("token is malformed: a compact token has three parts");
  }
  // Taken from the received text as it stands, because the signature covers those exact characters
  // and not a re-encoded form.
  const std::string_view signingInput = token.substr(0, secondDot);

  Result<Json> header = DecodeJsonSegment(token.substr(0, firstDot), "header");
  if (!header) {
    return Fail(header.error());
  }
  // The algorithm is fixed rather than taken from the token, so neither "none" nor an HMAC keyed
  // with the public key can pass (RFC 8725 section 3.1).
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return Fail("token is unverifiable: the header names no signing algorithm");
  }
  if (alg->get_ref<const std::string&>() != "RS256") {
    return Fail("token is unverifiable: signing algorithm " + alg->get<std::string>() +
                " is not RS256");
  }
  Result<std::string> signature = DecodeSegment(token.substr(secondDot + 1), "signature");
  if (!signature) {
    return Fail(signature.error());
  }
  if (!security::VerifyRS256(key, signingInput, *signature)) {
    return Fail("token signature is invalid");
  }

  // The middle part without its dots: in "aa.bbb.c" the dots are at 2 and 6, so three characters
  // from position 3 are taken.
  Result<Json> claims =
      DecodeJsonSegment(token.substr(firstDot + 1, secondDot - firstDot - 1), "payload");
  if (!claims) {
    return Fail(claims.error());
  }
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) {
    return Fail("token has invalid claims: exp is missing or not a number");
  }
  // Unlike "exp", this claim may be absent, but when present it must be a number.
  const auto nbf = claims->find("nbf");
  if (nbf != claims->end() && !nbf->is_number()) {
    return Fail("token has invalid claims: nbf is not a number");
  }
  const double expiresAt = exp->get<double>();
  const double verifiedAt = UnixSeconds(clock_.Now());
  // The very instant of expiry still passes: with "exp" 1000, a clock at 1000.0 is accepted and
  // one at 1000.4 is refused.
  if (!ignoreExpiry && verifiedAt > expiresAt) {
    return Fail("token has invalid claims: token is expired");
  }
  if (nbf != claims->end() && verifiedAt < nbf->get<double>()) {
    return Fail("token has invalid claims: token is not valid yet");
  }
  result.SignatureIsValid = true;

  // The clock is read again: a token that expires between verification and this point is
  // reported through the flag rather than as an error.
  if (std::floor(UnixSeconds(clock_.Now())) > std::trunc(expiresAt)) {
    // Compared in whole seconds, so with "exp" 1000 the flag appears from 1001 on. The claims are
    // then withheld unless the caller asked to ignore expiry.
    result.IsExpired = true;
    if (ignoreExpiry) {
      result.Claims = std::move(*claims);
    }
  } else {
    result.Claims = std::move(*claims);
  }
  return result;
}

}  // namespace quillora::core
