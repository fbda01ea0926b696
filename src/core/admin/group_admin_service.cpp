/*
 * Carries out the console's work on groups: their settings, attributes, members and permissions.
 * Record ids that arrive as text are parsed and looked up before use, and input is checked before
 * the first write. Changes follow one pattern of check, save, then audit entry, where the macros
 * return on the first error, so a failed write leaves no audit entry for itself. The service takes
 * most groups already loaded by the caller; saving permissions instead loads the group named in
 * the request body, and works out the difference between the stored and the requested set.
 */
#include "core/admin/group_admin_service.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/try.hpp"
#include "core/admin/admin_rules.hpp"
#include "log/log.hpp"

namespace quillora::core {
namespace {

// Gives ids one signed 64-bit type in the audit entries of this service.
log::AuditValue AuditId(data::Id id) {
  return static_cast<std::int64_t>(id);
}

std::string GroupDescriptionLengthMessage() {
  return "The description cannot exceed a maximum length of " +
         std::to_string(GroupAdminService::kMaxDescriptionLength) + " characters.";
}

// Looks only at the permissions loaded with the group; one added to the database afterwards does
// not show up here.
bool HoldsPermission(const data::Group& group, data::Id permissionId) {
  return std::any_of(group.Permissions.begin(), group.Permissions.end(),
                     [&](const data::Permission& p) { return p.Id == permissionId; });
}

// The requested end state: the full set of permissions the group should hold, not a list of
// changes.
struct SavePermissionsInput {
  data::Id GroupId = 0;
  std::vector<data::Id> AssignedPermissionsIds;
};

// Absent members keep their zero values; a member of the wrong type fails the whole body.
Result<SavePermissionsInput> DecodeSavePermissions(std::string_view body) {
  // Parsing without exceptions turns malformed text into a discarded value, which the object test
  // below refuses.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  const auto invalid = [](std::string_view why) {
    return Fail("unable to decode the request body: " + std::string(why));
  };
  if (!json.is_object()) {
    return invalid("not a JSON object");
  }
  SavePermissionsInput input;
  if (auto it = json.find("groupId"); it != json.end() && !it->is_null()) {
    // A negative or fractional number is not unsigned for the parser and is refused rather than
    // converted.
    if (!it->is_number_unsigned()) {
      return invalid("groupId is not an unsigned integer");
    }
    input.GroupId = it->get<data::Id>();
  }
  if (auto it = json.find("assignedPermissionsIds"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) {
      return invalid("assignedPermissionsIds is not an array");
    }
    for (const auto& item : *it) {
      if (!item.is_number_unsigned()) {
        return invalid("a permission id is not an unsigned integer");
      }
      input.AssignedPermissionsIds.push_back(item.get<data::Id>());
    }
  }
  return input;
}

}  // namespace

Result<std::vector<data::Group>> GroupAdminService::GetAllGroups() const {
  return db_.GetAllGroups();
}

Result<data::Group> GroupAdminService::GetGroup(std::string_view groupIdText) const {
  QUILLORA_TRY(const data::Id id, ParseRecordId(groupIdText, "groupId"));
  // The lookup has two kinds of failure: a database error is passed on by the macro, while an
  // empty optional means that no such record exists.
  QUILLORA_TRY(std::optional<data::Group> group, db_.GetGroupById(id));
  if (!group) {
    return Fail("group not found");
  }
  return std::move(*group);
}

Result<data::Group> GroupAdminService::CreateGroup(const GroupInput& input,
                                                   std::string_view loggedInUser) const {
  // Trimmed only for this test, so an identifier made of spaces counts as missing. The checks
  // below receive the identifier as entered.
  if (TrimSpace(input.GroupIdentifier).empty()) {
    return FailValidation("", "Group identifier is required.");
  }
  // Counts bytes, not characters, and leaves out surrounding space: a non-ASCII letter in UTF-8
  // uses up two or more of the allowed length.
  if (TrimSpace(input.Description).size() > kMaxDescriptionLength) {
    return FailValidation("", GroupDescriptionLengthMessage());
  }
  QUILLORA_CHECK(identifiers_.ValidateIdentifier(input.GroupIdentifier, true));
  // Runs before the save so that a taken identifier comes back as a validation message for the
  // administrator.
  QUILLORA_TRY(const auto existing, db_.GetGroupByGroupIdentifier(input.GroupIdentifier));
  if (existing) {
    return FailValidation("", "The group identifier is already in use.");
  }
  data::Group group;
  group.GroupIdentifier = SanitizedAndTrimmed(input.GroupIdentifier);
  group.Description = SanitizedAndTrimmed(input.Description);
  group.IncludeInIdToken = input.IncludeInIdToken;
  group.IncludeInAccessToken = input.IncludeInAccessToken;
  QUILLORA_CHECK(db_.SaveGroup(group));
  // Reads the id from `group` after the save, as does the caller through the returned record, so
  // this has to stay behind SaveGroup.
  log::LogAudit("created_group", {{"groupId", AuditId(group.Id)},
                                  {"groupIdentifier", group.GroupIdentifier},
                                  {"loggedInUser", std::string(loggedInUser)}});
  return group;
}

Status GroupAdminService::UpdateSettings(const data::Group& group, const GroupInput& input,
                                         std::string_view loggedInUser) const {
  QUILLORA_CHECK(identifiers_.ValidateIdentifier(input.GroupIdentifier, true));
  QUILLORA_TRY(const auto existing, db_.GetGroupByGroupIdentifier(input.GroupIdentifier));
  // Finding the group itself is fine: when group 7 is saved with its identifier unchanged, the
  // lookup returns record 7 and the update goes on.
  if (existing && existing->Id != group.Id) {
    return FailValidation("", "The group identifier is already in use.");
  }
  // Measured in bytes on the description as received, surrounding space included.
  if (input.Description.size() > kMaxDescriptionLength) {
    return FailValidation("", GroupDescriptionLengthMessage());
  }
  // Only the group's own columns: the record carries no members or attributes to link again.
  data::Group updated = group;
  // Clears the list of the copy only; the caller's `group` keeps its permissions.
  updated.Permissions.clear();
  updated.GroupIdentifier = SanitizedAndTrimmed(input.GroupIdentifier);
  updated.Description = SanitizedAndTrimmed(input.Description);
  updated.IncludeInIdToken = input.IncludeInIdToken;
  updated.IncludeInAccessToken = input.IncludeInAccessToken;
  QUILLORA_CHECK(db_.SaveGroup(updated));
  // Logs the identifier after the change, as it was stored, not the one the group had before.
  log::LogAudit("updated_group", {{"groupId", AuditId(group.Id)},
                                  {"groupIdentifier", updated.GroupIdentifier},
                                  {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Result<std::vector<data::GroupAttribute>> GroupAdminService::GetAttributes(
    const data::Group& group) const {
  return db_.GetGroupAttributesByGroupId(group.Id);
}

Result<data::GroupAttribute> GroupAdminService::GetAttribute(const data::Group& group,
                                                             std::string_view attributeIdText,
                                                             std::string_view idName) const {
  // `idName` is what a parse error calls the value, so that each caller can use its own wording.
  QUILLORA_TRY(const data::Id id, ParseRecordId(attributeIdText, idName));
  QUILLORA_TRY(std::optional<data::GroupAttribute> attribute, db_.GetGroupAttributeById(id));
  // An attribute of another group gets the same answer as a missing one, so an id is only usable
  // together with the group it belongs to.
  if (!attribute || attribute->GroupId != group.Id) {
    return Fail("attribute not found");
  }
  return std::move(*attribute);
}

Status GroupAdminService::ValidateAttribute(const GroupAttributeInput& input) const {
  // The key is required, while an empty value passes. Adding and updating both run through these
  // checks, so a new rule placed here applies to both.
  if (input.Key.empty()) {
    return FailValidation("", "Attribute key is required");
  }
  QUILLORA_CHECK(identifiers_.ValidateIdentifier(input.Key, false));
  if (input.Value.size() > kMaxAttributeValueLength) {
    return FailValidation("", "The attribute value cannot exceed a maximum length of " +
                                  std::to_string(kMaxAttributeValueLength) +
                                  " characters. Please make the value shorter.");
  }
  return {};
}

Result<data::GroupAttribute> GroupAdminService::AddAttribute(const data::Group& group,
                                                             const GroupAttributeInput& input,
                                                             std::string_view loggedInUser) const {
  // Runs before the record is built, so an invalid key or value leaves the database untouched.
  QUILLORA_CHECK(ValidateAttribute(input));
  data::GroupAttribute attribute;
  attribute.Key = input.Key;
  attribute.Value = input.Value;
  attribute.IncludeInIdToken = input.IncludeInIdToken;
  attribute.IncludeInAccessToken = input.IncludeInAccessToken;
  attribute.GroupId = group.Id;
  QUILLORA_CHECK(db_.SaveGroupAttribute(attribute));
  // Uses the attribute's id as it stands after the save; moving this up would log the value of a
  // record not yet stored.
  log::LogAudit("added_group_attribute", {{"groupAttributeId", AuditId(attribute.Id)},
                                          {"groupId", AuditId(group.Id)},
                                          {"groupIdentifier", group.GroupIdentifier},
                                          {"loggedInUser", std::string(loggedInUser)}});
  return attribute;
}

Status GroupAdminService::UpdateAttribute(const data::Group& group,
                                          const data::GroupAttribute& attribute,
                                          const GroupAttributeInput& input,
                                          std::string_view loggedInUser) const {
  // The attribute comes from the caller and is not loaded here, so its group is compared again
  // before anything is written.
  if (attribute.GroupId != group.Id) {
    return Fail("attribute not found");
  }
  QUILLORA_CHECK(ValidateAttribute(input));
  // Starting from a copy keeps the attribute's id and group id, so the save addresses the same
  // record and changes only the four input fields.
  data::GroupAttribute updated = attribute;
  updated.Key = input.Key;
  updated.Value = input.Value;
  updated.IncludeInIdToken = input.IncludeInIdToken;
  updated.IncludeInAccessToken = input.IncludeInAccessToken;
  QUILLORA_CHECK(db_.SaveGroupAttribute(updated));
  log::LogAudit("updated_group_attribute", {{"groupAttributeId", AuditId(attribute.Id)},
                                            {"groupId", AuditId(group.Id)},
                                            {"groupIdentifier", group.GroupIdentifier},
                                            {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status GroupAdminService::RemoveAttribute(const data::Group& group,
                                          std::string_view attributeIdText,
                                          std::string_view loggedInUser) const {
  // Going through GetAttribute brings its group check along: the id of another group's attribute
  // fails here and does not reach the delete.
  QUILLORA_TRY(const data::GroupAttribute attribute,
               GetAttribute(group, attributeIdText, "attribute id"));
  QUILLORA_CHECK(db_.DeleteGroupAttributeById(attribute.Id));
  log::LogAudit("deleted_group_attribute", {{"groupAttributeId", AuditId(attribute.Id)},
                                            {"groupId", AuditId(group.Id)},
                                            {"groupIdentifier", group.GroupIdentifier},
                                            {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Result<int> GroupAdminService::ParseMembersPage(std::string_view pageText) {
  // No page in the request means the first page, not an error.
  if (pageText.empty()) {
    return 1;
  }
  int page = 0;
  const char* end = pageText.data() + pageText.size();
  auto [ptr, ec] = std::from_chars(pageText.data(), end, page);
  // from_chars stops at the first character it can't use, so "2x" parses as 2 with `ptr` short of
  // the end and is refused. A leading space or plus sign and a number too large for int set `ec`.
  if (ec != std::errc() || ptr != end) {
    return Fail("invalid page: " + std::string(pageText) + " is not an integer");
  }
  // "0" and "-1" are proper integers and get this far; they fail because pages count from 1.
  if (page <= 0) {
    return Fail("invalid page " + std::to_string(page));
  }
  return page;
}

Result<data::Page<data::User>> GroupAdminService::GetMembers(const data::Group& group,
                                                             int page) const {
  // `page` goes to the database unchecked; ParseMembersPage is what yields a number of 1 or more.
  return db_.GetGroupMembersPaginated(group.Id, page, kMembersPageSize);
}

int GroupAdminService::CountMembers(const data::Group& group) const {
  return db_.CountGroupMembers(group.Id);
}

Result<std::optional<std::vector<GroupMemberSearchResult>>> GroupAdminService::SearchMembers(
    const data::Group& group, std::string_view query) const {
  query = TrimSpace(query);
  if (query.empty()) {
    // The empty optional says that no search took place, which differs from a search without
    // matches: that one returns an empty vector.
    return std::optional<std::vector<GroupMemberSearchResult>>();
  }
  // Asks for the first page only, so a broad query shows at most kSearchPageSize users.
  QUILLORA_TRY(data::Page<data::User> found,
               db_.SearchUsersPaginated(std::string(query), 1, kSearchPageSize));
  std::vector<GroupMemberSearchResult> results;
  results.reserve(found.Rows.size());
  for (data::User& user : found.Rows) {
    // Has to be worked out before the user is moved into the result, because the move takes the
    // user's groups along. It relies on the search returning users with their groups loaded.
    const bool member = std::any_of(user.Groups.begin(), user.Groups.end(),
                                    [&](const data::Group& g) { return g.Id == group.Id; });
    results.push_back({std::move(user), member});
  }
  return std::optional(std::move(results));
}

Result<data::User> GroupAdminService::GetUser(std::string_view userIdText) const {
  // AddMember and RemoveMember share this lookup, so text that is no id and an id without a user
  // give the same errors in both.
  QUILLORA_TRY(const data::Id id, ParseRecordId(userIdText, "userId"));
  QUILLORA_TRY(std::optional<data::User> user, db_.GetUserById(id));
  if (!user) {
    return Fail("user not found");
  }
  return std::move(*user);
}

Status GroupAdminService::AddMember(const data::Group& group, std::string_view userIdText,
                                    std::string_view loggedInUser) const {
  // Loading the user first means an unknown id fails before any membership is written.
  QUILLORA_TRY(const data::User user, GetUser(userIdText));
  QUILLORA_CHECK(db_.AddUserToGroup(user, group));
  log::LogAudit("user_added_to_group", {{"userId", AuditId(user.Id)},
                                        {"groupId", AuditId(group.Id)},
                                        {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status GroupAdminService::RemoveMember(const data::Group& group, std::string_view userIdText,
                                       std::string_view loggedInUser) const {
  // The user is loaded even though only a link is removed: the database call and the audit entry
  // both work from the record.
  QUILLORA_TRY(const data::User user, GetUser(userIdText));
  QUILLORA_CHECK(db_.RemoveUserFromGroup(user, group));
  log::LogAudit("user_removed_from_group", {{"userId", AuditId(user.Id)},
                                            {"groupId", AuditId(group.Id)},
                                            {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Result<std::vector<GroupPermissionScope>> GroupAdminService::GetPermissionScopes(
    const data::Group& group) const {
  QUILLORA_TRY(const std::vector<data::Resource> resources, db_.GetAllResources());
  // One query for all resources fills this map, which spares a lookup per permission.
  std::map<data::Id, std::string> identifiers;
  for (const data::Resource& r : resources) {
    identifiers[r.Id] = r.ResourceIdentifier;
  }
  std::vector<GroupPermissionScope> scopes;
  for (const data::Permission& p : group.Permissions) {
    // Joins both identifiers with a colon: the permission "read" of the resource "billing" becomes
    // "billing:read". The order follows the group's own list of permissions.
    scopes.push_back({p.Id, identifiers[p.ResourceId] + ":" + p.PermissionIdentifier});
  }
  return scopes;
}

Result<std::vector<data::Resource>> GroupAdminService::GetResourcesSorted() const {
  QUILLORA_TRY(std::vector<data::Resource> resources, db_.GetAllResources());
  // Compares bytes, so capital letters sort before small ones: "Zebra" comes before "apple".
  std::sort(resources.begin(), resources.end(),
            [](const data::Resource& a, const data::Resource& b) {
              return a.ResourceIdentifier < b.ResourceIdentifier;
            });
  return resources;
}

Status GroupAdminService::SavePermissions(std::string_view body,
                                          std::string_view loggedInUser) const {
  QUILLORA_TRY(const SavePermissionsInput input, DecodeSavePermissions(body));
  // Loads the group afresh, and both loops below compare against the permissions that came with
  // it. A body without groupId looks up id 0.
  QUILLORA_TRY(const std::optional<data::Group> found, db_.GetGroupById(input.GroupId));
  if (!found) {
    return Fail("group not found");
  }
  const data::Group& group = *found;
  // Captures by reference and is used only inside this method, while `group` and `loggedInUser`
  // are still alive.
  const auto audit = [&](std::string_view event, data::Id permissionId) {
    log::LogAudit(event, {{"groupId", AuditId(group.Id)},
                          {"permissionId", AuditId(permissionId)},
                          {"loggedInUser", std::string(loggedInUser)}});
  };
  const std::vector<data::Id>& assigned = input.AssignedPermissionsIds;
  // Additions come before removals, so an unknown permission id returns an error before any
  // permission has been taken away.
  for (auto it = assigned.begin(); it != assigned.end(); ++it) {
    const data::Id id = *it;
    // Skips ids the group already holds and repeats within the list; the search covers only the
    // items before `it`. With 3 and 4 held and 3, 5, 5, 9 requested, 5 and 9 are added once each,
    // and the loop below removes 4.
    if (HoldsPermission(group, id) || std::find(assigned.begin(), it, id) != it) {
      continue;
    }
    // Confirms that the permission exists, so an unknown id gets its own message instead of
    // reaching the insert.
    QUILLORA_TRY(const auto permission, db_.GetPermissionById(id));
    if (!permission) {
      return Fail("permission not found");
    }
    QUILLORA_CHECK(db_.AddGroupPermission(group.Id, id));
    audit("added_group_permission", id);
  }
  // Walks the list loaded before the additions, so it visits only permissions held at the start.
  // An empty request therefore removes every one of them.
  for (const data::Permission& p : group.Permissions) {
    if (std::find(assigned.begin(), assigned.end(), p.Id) == assigned.end()) {
      QUILLORA_CHECK(db_.DeleteGroupPermission(group.Id, p.Id));
      audit("deleted_group_permission", p.Id);
    }
  }
  return {};
}

Status GroupAdminService::DeleteGroup(const data::Group& group, std::string_view groupIdentifier,
                                      std::string_view loggedInUser) const {
  if (groupIdentifier.empty()) {
    return FailValidation("", "Group identifier is required.");
  }
  // The caller must repeat the group's identifier to confirm the deletion. The comparison is
  // exact, so a difference in case or a stray space refuses it.
  if (groupIdentifier != group.GroupIdentifier) {
    return FailValidation("", "Group identifier does not match the group being deleted.");
  }
  QUILLORA_CHECK(db_.DeleteGroup(group.Id));
  // Id and identifier come from the caller's record, which is still at hand after the stored group
  // is deleted.
  log::LogAudit("deleted_group", {{"groupId", AuditId(group.Id)},
                                  {"groupIdentifier", group.GroupIdentifier},
                                  {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

}  // namespace quillora::core
