/*
 * Builds an authorization code, stores its row with only the hash, and returns the same row with
 * the plain text added. CreateAuthCode resolves the client first, so an unknown client fails
 * before any random text is drawn. The audit record is written once the save has succeeded.
 */
#include "core/consent/code_issuer.hpp"

#include <cstdint>
#include <utility>

#include "core/auth/scopes.hpp"
#include "data/uuid.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {

namespace {

Result<std::string> NewCodeText(const Random& random) {
  std::string code;
  for (char c : data::NewUuid(random)) {
    if (c != '-') {
      code += c;
    }
  }
  // A UUID has 36 characters, four of them hyphens, so 32 remain. An empty one, left by a failed
  // random source, is caught here too.
  if (code.size() != 32) {
    return Fail("the random source failed");
  }
  // The remainder is 128 - 32 = 96 characters, so changing kAuthCodeLength changes only this tail.
  const std::string tail =
      security::GenerateSecureRandomString(random, kAuthCodeLength - code.size());
  if (tail.empty()) {
    return Fail("the random source failed");
  }
  return code + tail;
}

}  // namespace

CodeIssuer::CodeIssuer(data::Database& db) : CodeIssuer(db, security::SystemRandomSource()) {}

Result<data::Code> CodeIssuer::CreateAuthCode(const CreateCodeInput& input) const {
  auto client = db_.GetClientByClientIdentifier(input.ClientId);
  if (!client) {
    return Fail(client.error());
  }
  if (!*client) {
    return Fail("unable to create auth code: client not found");
  }
  auto text = NewCodeText(random_);
  if (!text) {
    return Fail(text.error().Wrap("unable to generate the auth code"));
  }
  auto hash = security::HashString(*text);
  if (!hash) {
    return Fail(hash.error());
  }

  data::Code code;
  code.CodeHash = *hash;
  code.ClientId = (*client)->Id;
  code.CodeChallenge = input.CodeChallenge;
  code.CodeChallengeMethod = input.CodeChallengeMethod;
  // An empty consented scope means the whole requested scope is granted. A caller whose user
  // consented to nothing must therefore stop before this point.
  code.Scope = std::string(
      TrimSpace(FoldWhiteSpace(input.ConsentedScope.empty() ? input.Scope : input.ConsentedScope)));
  code.State = input.State;
  code.Nonce = input.Nonce;
  code.RedirectURI = input.RedirectURI;
  code.UserId = input.UserId;
  code.IpAddress = input.IpAddress;
  code.UserAgent = input.UserAgent;
  // A request that names no response mode is stored as "query", so readers of the row find a
  // definite value.
  code.ResponseMode = input.ResponseMode.empty() ? "query" : input.ResponseMode;
  code.AuthenticatedAt = input.AuthTime;
  code.SessionIdentifier = input.SessionIdentifier;
  code.AcrLevel = input.AcrLevel;
  code.AuthMethods = input.AuthMethods;
  code.Used = false;
  if (auto saved = db_.SaveCode(code); !saved) {
    return Fail(saved.error());
  }
  log::LogAudit("created_auth_code", {{"userId", static_cast<std::int64_t>(code.UserId)},
                                      {"clientId", static_cast<std::int64_t>(code.ClientId)}});
  // Set only after the save so that the plain code cannot reach the database.
  code.Code = std::move(*text);
  return code;
}

}  // namespace quillora::core
