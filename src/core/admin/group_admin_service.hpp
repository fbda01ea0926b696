// The console's group pages: the list, creation, settings, attributes, members with the user
// search, permissions and deletion, each checking in the order its page shows the refusals.
// Refusals are ValidationErrors; everything else (an unknown or malformed id, an unknown user or
// permission, storage failures) is an error that the page answers with its error page and a
// JSON endpoint with its JSON error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "core/admin/identifier_validator.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

// What the group forms post: the new-group form and the Settings tab.
struct GroupInput {
  std::string GroupIdentifier;
  std::string Description;
  bool IncludeInIdToken = false;
  bool IncludeInAccessToken = false;
};

// What the attribute add and edit forms post; stored exactly as typed.
struct GroupAttributeInput {
  std::string Key;
  std::string Value;
  bool IncludeInIdToken = false;
  bool IncludeInAccessToken = false;
};

// One user found by the member search, with whether the user is in the group already.
struct GroupMemberSearchResult {
  data::User User;
  bool AddedToGroup = false;
};

// A permission of the group with its scope text, "<resource>:<permission>".
struct GroupPermissionScope {
  data::Id PermissionId = 0;
  std::string Scope;
};

class GroupAdminService {
 public:
  static constexpr std::size_t kMaxDescriptionLength = 100;
  static constexpr std::size_t kMaxAttributeValueLength = 250;
  static constexpr int kMembersPageSize = 10;
  static constexpr int kSearchPageSize = 15;

  // The database must outlive the service.
  explicit GroupAdminService(data::Database& db) : db_(db) {}

  Result<std::vector<data::Group>> GetAllGroups() const;
  // The group named by the path's {groupId} (with its permissions): "groupId is required",
  // "invalid groupId: …" and "group not found".
  Result<data::Group> GetGroup(std::string_view groupIdText) const;

  // Checks the trimmed identifier is there, the trimmed description's length, the identifier
  // as typed against the identifier rules, and that no group holds it. Stores identifier and
  // description without markup and surrounding blanks; audit created_group.
  Result<data::Group> CreateGroup(const GroupInput& input, std::string_view loggedInUser) const;
  // The identifier as typed against the rules, then that no other group holds it, then the
  // description's length as typed. Audit updated_group.
  Status UpdateSettings(const data::Group& group, const GroupInput& input,
                        std::string_view loggedInUser) const;

  Result<std::vector<data::GroupAttribute>> GetAttributes(const data::Group& group) const;
  // The attribute named by `attributeIdText` when it belongs to `group`, else "attribute not
  // found"; an empty text is "<idName> is required".
  Result<data::GroupAttribute> GetAttribute(const data::Group& group,
                                            std::string_view attributeIdText,
                                            std::string_view idName = "attributeId") const;
  // Key present, key against the identifier rules without the minimum length, value at most
  // 250 bytes. Audit added_group_attribute.
  Result<data::GroupAttribute> AddAttribute(const data::Group& group,
                                            const GroupAttributeInput& input,
                                            std::string_view loggedInUser) const;
  // The same checks; audit updated_group_attribute.
  Status UpdateAttribute(const data::Group& group, const data::GroupAttribute& attribute,
                         const GroupAttributeInput& input, std::string_view loggedInUser) const;
  // Audit deleted_group_attribute.
  Status RemoveAttribute(const data::Group& group, std::string_view attributeIdText,
                         std::string_view loggedInUser) const;

  // The members page number from the query's "page" text ("" is page 1): not an integer is
  // the parse error, 0 or less "invalid page <n>".
  static Result<int> ParseMembersPage(std::string_view pageText);
  // Ten members a page, by given name.
  Result<data::Page<data::User>> GetMembers(const data::Group& group, int page) const;
  int CountMembers(const data::Group& group) const;
  // The first 15 users matching the trimmed query; none (not an empty list) for a blank query.
  Result<std::optional<std::vector<GroupMemberSearchResult>>> SearchMembers(
      const data::Group& group, std::string_view query) const;
  // "userId is required", "invalid userId: …" and "user not found" are errors. Audit
  // user_added_to_group; adding a member again changes nothing.
  Status AddMember(const data::Group& group, std::string_view userIdText,
                   std::string_view loggedInUser) const;
  // Audit user_removed_from_group.
  Status RemoveMember(const data::Group& group, std::string_view userIdText,
                      std::string_view loggedInUser) const;

  // The group's permissions as scope texts, in the group's order.
  Result<std::vector<GroupPermissionScope>> GetPermissionScopes(const data::Group& group) const;
  // Every resource, by resource identifier in byte order.
  Result<std::vector<data::Resource>> GetResourcesSorted() const;
  // The permissions page's save, body {"groupId", "assignedPermissionsIds"}: the group named by
  // the body is to hold exactly the listed permissions. Grants the new ones in the listed order
  // (an unknown id stops with "permission not found"; what was granted before it stays), then
  // withdraws the ones left out. Audit added_group_permission / deleted_group_permission per
  // change.
  Status SavePermissions(std::string_view body, std::string_view loggedInUser) const;

  // `groupIdentifier` is what the administrator typed to confirm. Removes the group with its
  // attributes, permission links and memberships (the users remain); audit deleted_group.
  Status DeleteGroup(const data::Group& group, std::string_view groupIdentifier,
                     std::string_view loggedInUser) const;

 private:
  Status ValidateAttribute(const GroupAttributeInput& input) const;
  Result<data::User> GetUser(std::string_view userIdText) const;

  data::Database& db_;
  IdentifierValidator identifiers_;
};

}  // namespace quillora::core
