// The current signing key as the token parser reads it: from the repository, on every call.
#pragma once

#include "common/errors.hpp"
#include "core/token/token_parser.hpp"
#include "data/database.hpp"

namespace quillora::core {

class DatabaseSigningKeys final : public SigningKeySource {
 public:
  // The database must outlive this object.
  explicit DatabaseSigningKeys(data::Database& db) : db_(db) {}

  Result<SigningKey> GetCurrentSigningKey() override;

 private:
  data::Database& db_;
};

}  // namespace quillora::core
