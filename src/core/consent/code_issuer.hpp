// Authorization codes: created at the end of the consent step, stored only as their hash.
#pragma once

#include <cstddef>

#include "common/errors.hpp"
#include "common/random.hpp"
#include "core/auth/auth_context.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

inline constexpr std::size_t kAuthCodeLength = 128;

class CodeIssuer {
 public:
  // The database and the random source must outlive the issuer; without a source the codes come
  // from the operating system's.
  explicit CodeIssuer(data::Database& db);
  CodeIssuer(data::Database& db, const Random& random) : db_(db), random_(random) {}

  // Stores a new unused code for the finished authorization (the client is looked up by the
  // input's ClientId, an identifier) and writes the audit record created_auth_code.
  // The code is 128 characters (a version-4 UUID's 32 hex digits, then 96 secure random
  // characters); only its SHA-256 is stored. Its scope is the consented scope when there is
  // one, else the requested scope, with white-space runs folded to one blank and trimmed. The
  // returned row carries the plain code in `Code`: hand it to the client and nowhere else. The
  // token endpoint enforces the code's 60-second life and single use.
  Result<data::Code> CreateAuthCode(const CreateCodeInput& input) const;

 private:
  data::Database& db_;
  const Random& random_;
};

}  // namespace quillora::core
