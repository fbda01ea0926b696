/*
 * Lists who holds one permission of a resource and changes those direct assignments. The read side
 * starts from a PermissionChoice, which the paged lists and the user search use to filter or mark
 * their rows. The four changing calls share one path: load the user or group, resolve the
 * permission through pathPermission, compare it with what the holder has, write the assignment,
 * then audit it. Both sides take the offered permissions from selectable, so a permission hidden
 * on the tabs cannot be granted or withdrawn here either.
 */
#include "core/admin/permission_holders.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/try.hpp"
#include "core/admin/admin_rules.hpp"
#include "log/log.hpp"

namespace quillora::core {
namespace {

constexpr std::string_view kUserinfoPermission = "userinfo";

log::AuditValue AuditId(data::Id id) {
  return static_cast<std::int64_t>(id);
}

// Compares by id only, and sees just the list it is given: for a user that is the user's own
// Permissions, not those of the user's groups.
bool Holds(const std::vector<data::Permission>& held, data::Id permissionId) {
  return std::any_of(held.begin(), held.end(),
                     [&](const data::Permission& p) { return p.Id == permissionId; });
}

std::string NotOfResource(data::Id permissionId, const data::Resource& resource) {
  return "permission " + std::to_string(permissionId) + " does not belong to resource " +
         std::to_string(resource.Id);
}

// The rows of one page, or an empty page for one whose offset the database cannot take.
template <class T, class Load>
Result<HoldersPage<T>> LoadPage(std::int64_t page, int pageSize, std::int64_t maxPage, Load load) {
  HoldersPage<T> result;
  result.Page = page;
  result.PageSize = pageSize;
  // The range test must come before the cast to int below: a page such as 5'000'000'000 would not
  // fit. A page outside the range comes back with its number and size set, a Total of 0 and no
  // rows, and load is not called.
  if (page < 1 || page > maxPage) {
    return result;
  }
  // The loader fills Total and Rows in place; if it fails, its error is returned instead of a
  // half-filled page.
  QUILLORA_CHECK(load(static_cast<int>(page), result));
  return result;
}

}  // namespace

Result<std::vector<data::Permission>> PermissionHoldersService::selectable(
    const data::Resource& resource) const {
  QUILLORA_TRY(std::vector<data::Permission> permissions,
               db_.GetPermissionsByResourceId(resource.Id));
  // The filter depends on the resource as well as the name, so an ordinary resource may have its
  // own "userinfo" permission and still offer it.
  if (resource.IsSystemLevelResource()) {
    std::erase_if(permissions, [](const data::Permission& p) {
      return p.PermissionIdentifier == kUserinfoPermission;
    });
  }
  return permissions;
}

Result<PermissionChoice> PermissionHoldersService::SelectPermission(
    const data::Resource& resource, std::string_view permissionIdText) const {
  PermissionChoice choice;
  QUILLORA_TRY(choice.Selectable, selectable(resource));
  // This must be tested before parsing, because an empty text means the default here and not a
  // malformed id. With nothing to offer, Selected stays empty and SelectedId() gives 0.
  if (permissionIdText.empty()) {
    if (!choice.Selectable.empty()) {
      choice.Selected = choice.Selectable.front();
    }
    return choice;
  }
  QUILLORA_TRY(const data::Id id, ParseRecordId(permissionIdText, "permission"));
  // An explicit "0" is answered as a choice with no selection, not as an error: the users tab is
  // then empty and the groups tab shows its groups unmarked.
  if (id == 0) {
    return choice;
  }
  const auto found = std::find_if(choice.Selectable.begin(), choice.Selectable.end(),
                                  [&](const data::Permission& p) { return p.Id == id; });
  // Only the offered list is searched, so an id that exists under another resource fails in the
  // same way as an unknown one.
  if (found == choice.Selectable.end()) {
    return Fail(NotOfResource(id, resource));
  }
  choice.Selected = *found;
  return choice;
}

Result<HoldersPage<data::User>> PermissionHoldersService::GetUsersWithPermission(
    const PermissionChoice& choice, std::int64_t page) const {
  // Without a selected permission the upper limit becomes 0, so page 1 already lies past it and
  // LoadPage returns an empty page. The database is therefore not asked for holders of the
  // placeholder id 0.
  const std::int64_t maxPage = choice.Selected ? kMaxPage : 0;
  return LoadPage<data::User>(page, kPageSize, maxPage, [&](int n, HoldersPage<data::User>& out) {
    // A storage error passes through map untouched; the lambda runs only on success and moves the
    // rows into the page.
    return db_.GetUsersByPermissionIdPaginated(choice.SelectedId(), n, kPageSize)
        .map([&](data::Page<data::User> found) {
          out.Total = found.Total;
          out.Rows = std::move(found.Rows);
        });
  });
}

Result<HoldersPage<GroupWithPermission>> PermissionHoldersService::GetGroupsWithPermission(
    const PermissionChoice& choice, std::int64_t page) const {
  // The page limit does not depend on the choice here, unlike in GetUsersWithPermission: groups
  // are listed even with nothing selected, and then HasPermission is false on all rows.
  return LoadPage<GroupWithPermission>(
      page, kPageSize, kMaxPage, [&](int n, HoldersPage<GroupWithPermission>& out) {
        return db_.GetAllGroupsPaginated(n, kPageSize).map([&](data::Page<data::Group> found) {
          out.Total = found.Total;
          for (data::Group& g : found.Rows) {
            // This has to be worked out before the next line moves the group, permissions
            // included, into the row.
            const bool has = choice.Selected && Holds(g.Permissions, choice.SelectedId());
            out.Rows.push_back({std::move(g), has});
          }
        });
      });
}

Result<std::optional<std::vector<UserSearchResult>>> PermissionHoldersService::SearchUsers(
    const PermissionChoice& choice, std::string_view query) const {
  const std::string_view text = TrimSpace(query);
  if (text.empty()) {
    // An empty optional means that no search took place; a search that matches nobody returns an
    // optional holding an empty list. Callers can tell the two apart.
    return std::optional<std::vector<UserSearchResult>>();
  }
  QUILLORA_TRY(data::Page<data::User> found,
               db_.SearchUsersPaginated(std::string(text), 1, kSearchLimit));
  std::vector<UserSearchResult> results;
  for (data::User& user : found.Rows) {
    // Read the user's permissions before the user is moved into the result on the next line.
    const bool has = choice.Selected && Holds(user.Permissions, choice.SelectedId());
    results.push_back({std::move(user), has});
  }
  return std::optional<std::vector<UserSearchResult>>(std::move(results));
}

Result<data::Id> PermissionHoldersService::pathPermission(const data::Resource& resource,
                                                          std::string_view permissionIdText) const {
  // Unlike SelectPermission, this has no default for an empty text and no special case for 0: a
  // parsed id must be among the offered permissions or the call fails.
  QUILLORA_TRY(const data::Id id, ParseRecordId(permissionIdText, "permissionId"));
  QUILLORA_TRY(const std::vector<data::Permission> offered, selectable(resource));
  if (!Holds(offered, id)) {
    return Fail(NotOfResource(id, resource));
  }
  return id;
}

namespace {

Result<data::User> RequireUser(data::Database& db, std::string_view userIdText) {
  QUILLORA_TRY(const data::Id id, ParseRecordId(userIdText, "userId"));
  // A storage failure leaves here with its own error, while a successful lookup without a row
  // becomes "user not found" below.
  QUILLORA_TRY(std::optional<data::User> user, db.GetUserById(id));
  if (!user) {
    return Fail("user not found");
  }
  return std::move(*user);
}

Result<data::Group> RequireGroup(data::Database& db, std::string_view groupIdText) {
  QUILLORA_TRY(const data::Id id, ParseRecordId(groupIdText, "groupId"));
  QUILLORA_TRY(std::optional<data::Group> group, db.GetGroupById(id));
  if (!group) {
    return Fail("group not found");
  }
  return std::move(*group);
}

}  // namespace

Status PermissionHoldersService::GrantToUser(const data::Resource& resource,
                                             std::string_view userIdText,
                                             std::string_view permissionIdText,
                                             std::string_view loggedInUser) const {
  // The user is resolved before the permission, so when both ids are wrong the caller gets the
  // error about the user. The other three changing calls keep the same order, holder first.
  QUILLORA_TRY(const data::User user, RequireUser(db_, userIdText));
  QUILLORA_TRY(const data::Id permissionId, pathPermission(resource, permissionIdText));
  if (Holds(user.Permissions, permissionId)) {
    return {};
  }
  // A failed write returns here, so the audit entry below is recorded only for a grant that was
  // stored.
  QUILLORA_CHECK(db_.AddUserPermission(user.Id, permissionId));
  log::LogAudit("added_user_permission", {{"userId", AuditId(user.Id)},
                                          {"permissionId", AuditId(permissionId)},
                                          {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status PermissionHoldersService::WithdrawFromUser(const data::Resource& resource,
                                                  std::string_view userIdText,
                                                  std::string_view permissionIdText,
                                                  std::string_view loggedInUser) const {
  QUILLORA_TRY(const data::User user, RequireUser(db_, userIdText));
  QUILLORA_TRY(const data::Id permissionId, pathPermission(resource, permissionIdText));
  // Withdrawing is stricter than granting: a user who lacks the permission gets an error, so
  // repeating a successful withdrawal fails the second time.
  if (!Holds(user.Permissions, permissionId)) {
    return Fail("user " + std::to_string(user.Id) + " does not have permission " +
                std::to_string(permissionId));
  }
  QUILLORA_CHECK(db_.DeleteUserPermission(user.Id, permissionId));
  log::LogAudit("deleted_user_permission", {{"userId", AuditId(user.Id)},
                                            {"permissionId", AuditId(permissionId)},
                                            {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status PermissionHoldersService::AddToGroup(const data::Resource& resource,
                                            std::string_view groupIdText,
                                            std::string_view permissionIdText,
                                            std::string_view loggedInUser) const {
  QUILLORA_TRY(const data::Group group, RequireGroup(db_, groupIdText));
  QUILLORA_TRY(const data::Id permissionId, pathPermission(resource, permissionIdText));
  // A repeated assignment is an error for groups, whereas GrantToUser answers success for the same
  // case.
  if (Holds(group.Permissions, permissionId)) {
    return Fail("group " + std::to_string(group.Id) + " already has permission " +
                std::to_string(permissionId));
  }
  QUILLORA_CHECK(db_.AddGroupPermission(group.Id, permissionId));
  log::LogAudit("added_group_permission", {{"groupId", AuditId(group.Id)},
                                           {"permissionId", AuditId(permissionId)},
                                           {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status PermissionHoldersService::RemoveFromGroup(const data::Resource& resource,
                                                 std::string_view groupIdText,
                                                 std::string_view permissionIdText,
                                                 std::string_view loggedInUser) const {
  QUILLORA_TRY(const data::Group group, RequireGroup(db_, groupIdText));
  QUILLORA_TRY(const data::Id permissionId, pathPermission(resource, permissionIdText));
  // The check looks at the group's own list and stops before the delete, so neither a write nor an
  // audit entry is made for a permission the group does not have.
  if (!Holds(group.Permissions, permissionId)) {
    return Fail("group " + std::to_string(group.Id) + " does not have permission " +
                std::to_string(permissionId));
  }
  QUILLORA_CHECK(db_.DeleteGroupPermission(group.Id, permissionId));
  log::LogAudit("deleted_group_permission", {{"groupId", AuditId(group.Id)},
                                             {"permissionId", AuditId(permissionId)},
                                             {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

}  // namespace quillora::core
