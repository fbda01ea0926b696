// Whether a user holds a "resource:permission" scope, directly or through one of the user's
// groups.
#pragma once

#include <string_view>

#include "common/errors.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

class PermissionChecker {
 public:
  // The database must outlive the checker.
  explicit PermissionChecker(data::Database& db) : db_(db) {}

  // False for an unknown user, resource or permission. A scope that is not two parts joined by
  // one ":" is an error.
  Result<bool> UserHasScopePermission(data::Id userId, std::string_view scope) const;
  // Same, for a user already loaded with Permissions and Groups.Permissions (as GetUserById
  // loads it), which saves reading the user again for every scope of a request.
  Result<bool> UserHasScopePermission(const data::User& user, std::string_view scope) const;

 private:
  data::Database& db_;
};

}  // namespace quillora::core
