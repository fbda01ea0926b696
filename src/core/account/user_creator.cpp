/*
 * Builds a user record in memory, attaches one permission to it and saves it in a single call at
 * the end. The permission is looked up through its resource, so a missing resource, a missing
 * permission or a failed lookup ends the call before anything is written.
 */
#include "core/account/user_creator.hpp"

#include <string_view>

#include "common/try.hpp"
#include "data/database.hpp"
#include "data/uuid.hpp"

namespace quillora::core {
namespace {

constexpr std::string_view kSystemResource = "authserver";
constexpr std::string_view kAccountPermission = "manage-account";

}  // namespace

UserCreator::UserCreator(data::Database& db, const Random& random) : db_(db), random_(random) {}

Result<data::User> UserCreator::CreateUser(const CreateUserInput& input) {
  data::User user;
  user.Subject = data::NewUuid(random_);
  // An empty text is how a failed random source shows here; stopping keeps a user without a
  // subject from being stored.
  if (user.Subject.empty()) {
    return Fail("unable to generate a subject for the new user");
  }
  user.Enabled = true;
  user.Email = input.Email;
  user.EmailVerified = input.EmailVerified;
  user.GivenName = input.GivenName;
  user.MiddleName = input.MiddleName;
  user.FamilyName = input.FamilyName;
  user.PasswordHash = input.PasswordHash;

  QUILLORA_TRY(const auto resource,
               db_.GetResourceByResourceIdentifier(std::string(kSystemResource)));
  if (!resource) {
    return Fail("unable to find the account permission");
  }
  QUILLORA_TRY(const auto permissions, db_.GetPermissionsByResourceId(resource->Id));
  for (const data::Permission& permission : permissions) {
    if (permission.PermissionIdentifier == kAccountPermission) {
      user.Permissions.push_back(permission);
      break;
    }
  }
  // Still empty when the loop met no match, for instance when the resource has no permissions at
  // all.
  if (user.Permissions.empty()) {
    return Fail("unable to find the account permission");
  }
  QUILLORA_CHECK(db_.SaveUser(user));
  return user;
}

}  // namespace quillora::core
