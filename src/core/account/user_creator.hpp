// Creates a user account that can use the account area: the shared step of self-registration,
// activation and the console's new-user page.
#pragma once

#include <string>

#include "common/errors.hpp"
#include "common/random.hpp"
#include "data/entities.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

struct CreateUserInput {
  std::string Email;
  bool EmailVerified = false;
  std::string PasswordHash;  // a bcrypt hash, never the password itself
  std::string GivenName;
  std::string MiddleName;
  std::string FamilyName;
};

class UserCreator {
 public:
  UserCreator(data::Database& db, const Random& random);

  // An enabled user with a new random subject, the input's fields and exactly the permission
  // "manage-account" of the resource "authserver" ("unable to find the account permission" when
  // the seed's permission is missing). Lookup and storage failures are returned.
  Result<data::User> CreateUser(const CreateUserInput& input);

 private:
  data::Database& db_;
  const Random& random_;
};

}  // namespace quillora::core
