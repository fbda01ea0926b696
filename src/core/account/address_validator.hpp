// The rules for the postal address a user or an administrator enters.
#pragma once

#include <string>

#include "common/errors.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

struct ValidateAddressInput {
  std::string AddressLine1;
  std::string AddressLine2;
  std::string AddressLocality;
  std::string AddressRegion;
  std::string AddressPostalCode;
  std::string AddressCountry;
};

class AddressValidator {
 public:
  // The rules read no data; the repository is held so that callers build every validator alike.
  explicit AddressValidator(data::Database& db) : db_(db) {}

  // Lengths are UTF-8 bytes, so that the stored columns always have room. No field is required.
  // Answers the first rule that fails as a ValidationError without a code.
  Status ValidateAddress(const ValidateAddressInput& input) const;

 private:
  [[maybe_unused]] data::Database& db_;
};

}  // namespace quillora::core
