// Verifies and decodes the tokens this server issued (RS256 compact JWS, current signing key).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "core/token/jwt_token.hpp"
#include "core/token/token_response.hpp"
#include "security/crypto.hpp"

namespace quillora::core {

// The signing key in the "current" state. Only the public half is needed to verify.
struct SigningKey {
  std::string KeyIdentifier;
  std::string PublicKeyPEM;
};

class SigningKeySource {
 public:
  virtual ~SigningKeySource() = default;
  // Read on every parse, so that a key rotation applies to the next request. A missing current
  // key is an error.
  virtual Result<SigningKey> GetCurrentSigningKey() = 0;
};

class TokenParser {
 public:
  // Both collaborators must outlive the parser.
  TokenParser(SigningKeySource& keys, const Clock& clock) : keys_(keys), clock_(clock) {}

  // An empty text yields an unsigned token without claims and no error. Otherwise the token must
  // be a compact JWS with "alg" exactly "RS256", signed by the current key (the "kid" header is
  // not consulted, so tokens of the previous or next key fail), with a numeric "exp" not in the
  // past and no "nbf" in the future; any other token is an error. Every token is checked the
  // same way: the flag is accepted from the callers and changes nothing.
  Result<JwtToken> ParseToken(std::string_view token, bool strict) const;
  // Parses the access, id and refresh token of the response (each when present) with one read
  // of the current key; the first failure is returned.
  Result<JwtInfo> ParseTokenResponse(const TokenResponse& response) const;

  // ParseToken in its two steps, for callers that must tell a key that cannot be read (a server
  // fault) from a token that does not verify (the client's fault).
  Result<security::RsaKey> CurrentPublicKey() const;
  Result<JwtToken> Parse(std::string_view token, const security::RsaKey& key) const;

 private:
  SigningKeySource& keys_;
  const Clock& clock_;

  // Parsed public keys by PEM text: the key row is read on every call, but turning its PEM into
  // a key costs far more than the read, and the text changes only at a rotation.
  mutable std::mutex cacheMutex_;
  mutable std::vector<std::pair<std::string, security::RsaKey>> cache_;
};

}  // namespace quillora::core
