// The resource's Users with permission and Groups with permission tabs: who holds one selected
// permission of the resource directly, the user search of the grant page, and the grant and
// withdrawal of that permission for users and groups. A user also holds a permission through
// its groups; these pages edit the two kinds of assignment separately. Every failure is an
// error (the tabs answer their error page, the calls their JSON error); none is a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

// The permissions the tabs offer (the resource's, in stored order, without the system
// resource's "userinfo") and the one selected; none when the resource offers none.
struct PermissionChoice {
  std::vector<data::Permission> Selectable;
  std::optional<data::Permission> Selected;

  data::Id SelectedId() const { return Selected ? Selected->Id : 0; }
};

struct GroupWithPermission {
  data::Group Group;
  bool HasPermission = false;
};

// One user found by the grant page's search.
struct UserSearchResult {
  data::User User;
  // The user holds the selected permission directly (not only through a group).
  bool HasPermission = false;
};

template <class T>
struct HoldersPage {
  std::int64_t Page = 1;
  std::int64_t PageSize = 0;
  std::int64_t Total = 0;
  std::vector<T> Rows;
};

class PermissionHoldersService {
 public:
  static constexpr int kPageSize = 10;
  static constexpr int kSearchLimit = 15;
  // Pages past this one are empty without asking the database (their offset would not fit).
  static constexpr std::int64_t kMaxPage = 1'000'000;

  // The database must outlive the service.
  explicit PermissionHoldersService(data::Database& db) : db_(db) {}

  // The permission named by `permissionIdText` (an unsigned decimal; empty: the first
  // selectable one). Errors: the parse error, "permission <id> does not belong to resource
  // <id>" for one the resource does not offer.
  Result<PermissionChoice> SelectPermission(const data::Resource& resource,
                                            std::string_view permissionIdText) const;

  // `page` is 1 or more. No users for a choice without a permission.
  Result<HoldersPage<data::User>> GetUsersWithPermission(const PermissionChoice& choice,
                                                         std::int64_t page) const;
  // Every group, each marked whether it holds the selected permission.
  Result<HoldersPage<GroupWithPermission>> GetGroupsWithPermission(const PermissionChoice& choice,
                                                                   std::int64_t page) const;
  // The first kSearchLimit users matching the trimmed query; nothing for an empty one.
  Result<std::optional<std::vector<UserSearchResult>>> SearchUsers(const PermissionChoice& choice,
                                                                   std::string_view query) const;

  // The path's {userId} and {permissionId}. Granting a permission the user already holds
  // directly changes nothing and is not audited; otherwise audit added_user_permission.
  // Errors: "userId is required", the parse errors, "user not found", "permission <id> does
  // not belong to resource <id>".
  Status GrantToUser(const data::Resource& resource, std::string_view userIdText,
                     std::string_view permissionIdText, std::string_view loggedInUser) const;
  // As above, and "user <id> does not have permission <id>" when it does not hold it directly.
  // Audit deleted_user_permission.
  Status WithdrawFromUser(const data::Resource& resource, std::string_view userIdText,
                          std::string_view permissionIdText, std::string_view loggedInUser) const;
  // Errors: "groupId is required", "permissionId is required", the parse errors, "group not
  // found", the resource check above, "group <id> already has permission <id>". Audit
  // added_group_permission.
  Status AddToGroup(const data::Resource& resource, std::string_view groupIdText,
                    std::string_view permissionIdText, std::string_view loggedInUser) const;
  // As above, with "group <id> does not have permission <id>". Audit deleted_group_permission.
  Status RemoveFromGroup(const data::Resource& resource, std::string_view groupIdText,
                         std::string_view permissionIdText, std::string_view loggedInUser) const;

 private:
  Result<std::vector<data::Permission>> selectable(const data::Resource& resource) const;
  // The permission of the path, which must be one the resource offers.
  Result<data::Id> pathPermission(const data::Resource& resource,
                                  std::string_view permissionIdText) const;

  data::Database& db_;
};

}  // namespace quillora::core
