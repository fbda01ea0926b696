// Mints the RS256-signed access, id and refresh tokens of the token endpoint and records every
// refresh token it issues.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"
#include "core/token/jwt_token.hpp"
#include "core/token/token_response.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"
#include "security/crypto.hpp"

namespace quillora::core {

inline constexpr std::string_view kRefreshTokenTypeOffline = "Offline";
inline constexpr std::string_view kRefreshTokenTypeRefresh = "Refresh";
// The refusal (invalid_grant) for a code that is unknown or already spent.
inline constexpr std::string_view kCodeIsInvalid = "Code is invalid.";

// The code must come with its client and its user, the user with attributes and groups, and
// each group with its attributes (as the code and refresh-token lookups load them).
struct GenerateTokenResponseForAuthCodeInput {
  const data::Code& Code;
  // Spend the code together with saving the refresh token (one transaction), as the token
  // endpoint does: a code some other exchange spent first is refused with invalid_grant "Code is
  // invalid." and nothing is saved. Otherwise the code is left as it is.
  bool SpendCode = false;
};

struct GenerateTokenForRefreshInput {
  // The code the presented refresh token descends from, loaded as for the code grant.
  const data::Code& Code;
  // The scope asked for in the refresh request; empty for the code's whole scope.
  std::string ScopeRequested;
  // The stored record of the presented token: continues its chain and its maximum lifetime.
  const data::RefreshToken& RefreshToken;
  // The presented token as parsed.
  const JwtToken* RefreshTokenInfo = nullptr;
  // Where to write the jti of the refresh token saved, when wanted.
  std::string* SavedRefreshTokenJti = nullptr;
};

class TokenIssuer {
 public:
  // `baseUrl` (no trailing slash) prefixes the profile claim. The database and the clock must
  // outlive the issuer, as must `random`, which draws the token identifiers (version 4 UUIDs).
  TokenIssuer(data::Database& db, const Clock& clock, const Random& random, std::string baseUrl);

  Result<TokenResponse> GenerateTokenResponseForAuthCode(
      const data::Settings& settings, const GenerateTokenResponseForAuthCodeInput& input) const;
  Result<TokenResponse> GenerateTokenResponseForClientCred(const data::Settings& settings,
                                                           const data::Client& client,
                                                           std::string_view scope) const;
  Result<TokenResponse> GenerateTokenResponseForRefresh(
      const data::Settings& settings, const GenerateTokenForRefreshInput& input) const;

 private:
  struct IssuingKey {
    security::RsaKey PrivateKey;
    std::string KeyIdentifier;
  };
  struct SignedToken {
    std::string Token;
    std::string Scope;           // access token: its scope claim
    std::int64_t ExpiresIn = 0;  // refresh token: seconds until exp
    std::string Jti;             // refresh token: its saved jti
  };

  Result<IssuingKey> currentSigningKey() const;
  Result<std::string> sign(const nlohmann::json& claims, const IssuingKey& key,
                           std::string_view what) const;
  Result<std::string> newJti() const;

  Result<SignedToken> generateAccessToken(const data::Settings& settings, const data::Code& code,
                                          std::string_view scope, std::int64_t now,
                                          const IssuingKey& key) const;
  Result<std::string> generateIdToken(const data::Settings& settings, const data::Code& code,
                                      std::string_view scope, std::int64_t now,
                                      const IssuingKey& key) const;
  // Signs the refresh token, then saves its record, spending `code` in the same transaction
  // when `spendCode` is set.
  Result<SignedToken> generateRefreshToken(const data::Settings& settings, const data::Code& code,
                                           std::string_view scope, std::int64_t now,
                                           const IssuingKey& key,
                                           const data::RefreshToken* presented,
                                           bool spendCode = false) const;
  Result<std::int64_t> getRefreshTokenExpiration(std::string_view type, std::int64_t now,
                                                 const data::Settings& settings,
                                                 const data::Client& client) const;
  Result<std::int64_t> getRefreshTokenMaxLifetime(std::string_view type, std::int64_t now,
                                                  const data::Settings& settings,
                                                  const data::Client& client,
                                                  const std::string& sessionIdentifier) const;
  void addOpenIdConnectClaims(nlohmann::json& claims, const data::Code& code) const;

  data::Database& db_;
  const Clock& clock_;
  std::string baseUrl_;
  const Random& random_;

  // Parsed private keys by PEM text: the key row is read for every response, but parsing its PEM
  // costs far more than the read and the text only changes at a rotation.
  mutable std::mutex keyCacheMutex_;
  mutable std::vector<std::pair<std::string, security::RsaKey>> keyCache_;
};

}  // namespace quillora::core
