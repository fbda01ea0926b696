// The current signing key as the token parser needs it, read from the repository on every call.
#pragma once

#include "core/token/token_parser.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

class RepositorySigningKeys final : public SigningKeySource {
 public:
  explicit RepositorySigningKeys(data::Database& database) : database_(database) {}
  // A missing current key is an error: nothing can be verified without one.
  Result<SigningKey> GetCurrentSigningKey() override;

 private:
  data::Database& database_;
};

}  // namespace quillora::core
