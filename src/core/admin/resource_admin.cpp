/*
 * Manages resources and the permissions defined under them: lookup, creation, settings, the
 * permission list and deletion. Input is trimmed or stripped of markup, checked and then stored,
 * with an audit entry after the last successful write. A refusal meant for the administrator is a
 * ValidationError or a result struct carrying a message, while bad ids, storage failures and
 * changes to system level resources that are not allowed come back as plain errors.
 * SavePermissions is the most order-dependent part, since it matches posted entries to stored ones
 * by id but removes the leftovers by identifier.
 */
#include "core/admin/resource_admin.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/text.hpp"
#include "core/admin/admin_rules.hpp"
#include "core/admin/console_json.hpp"
#include "log/log.hpp"
#include "security/sanitizer.hpp"

namespace quillora::core {
namespace {

constexpr std::string_view kUserinfoPermission = "userinfo";

log::AuditValue AuditId(data::Id id) {
  return static_cast<std::int64_t>(id);
}

}  // namespace

Result<std::vector<data::Resource>> ResourceAdminService::GetAllResources() const {
  return db_.GetAllResources();
}

Result<data::Resource> ResourceAdminService::GetResource(std::string_view resourceIdText) const {
  auto id = ParseRecordId(resourceIdText, "resourceId");
  if (!id) {
    return Fail(id.error());
  }
  auto resource = db_.GetResourceById(*id);
  if (!resource) {
    return Fail(resource.error());
  }
  // The lookup has two layers: the Result reports storage failures and the optional inside it
  // reports a missing row. Both must be checked before the double dereference below.
  if (!resource->has_value()) {
    return Fail("resource not found");
  }
  return std::move(**resource);
}

Result<std::vector<data::Permission>> ResourceAdminService::GetPermissions(
    const data::Resource& resource) const {
  return db_.GetPermissionsByResourceId(resource.Id);
}

Result<data::Resource> ResourceAdminService::CreateResource(std::string_view resourceIdentifier,
                                                            std::string_view description,
                                                            std::string_view loggedInUser) const {
  // The trimmed views are used for all the checks that follow, so surrounding blanks count neither
  // towards the lengths nor against the identifier pattern.
  const std::string_view identifier = TrimSpace(resourceIdentifier);
  description = TrimSpace(description);
  if (identifier.empty()) {
    return FailValidation("", "Resource identifier is required.");
  }
  if (DescriptionTooLong(description)) {
    return FailValidation("", DescriptionLengthMessage());
  }
  if (auto valid = identifiers_.ValidateIdentifier(identifier, true); !valid) {
    return Fail(valid.error());
  }
  auto existing = db_.GetResourceByResourceIdentifier(std::string(identifier));
  if (!existing) {
    return Fail(existing.error());
  }
  if (existing->has_value()) {
    return FailValidation("", "The resource identifier is already in use.");
  }
  data::Resource resource;
  // The identifier has already passed a pattern that leaves no room for markup characters. The
  // description has only had its length checked, so its markup is taken out here.
  resource.ResourceIdentifier = SanitizedAndTrimmed(identifier);
  resource.Description = SanitizedAndTrimmed(description);
  if (auto saved = db_.SaveResource(resource); !saved) {
    return Fail(saved.error());
  }
  log::LogAudit("created_resource", {{"resourceId", AuditId(resource.Id)},
                                     {"resourceIdentifier", resource.ResourceIdentifier},
                                     {"loggedInUser", std::string(loggedInUser)}});
  return resource;
}

Status ResourceAdminService::UpdateSettings(const data::Resource& resource,
                                            std::string_view resourceIdentifier,
                                            std::string_view description,
                                            std::string_view loggedInUser) const {
  if (resource.IsSystemLevelResource()) {
    return Fail("cannot update settings for a system level resource");
  }
  const std::string_view identifier = TrimSpace(resourceIdentifier);
  description = TrimSpace(description);
  // The refusals come in a different order than in CreateResource: identifier format, identifier
  // in use, then description length. An empty identifier has no message of its own here and fails
  // the minimum length instead.
  if (auto valid = identifiers_.ValidateIdentifier(identifier, true); !valid) {
    return valid;
  }
  auto existing = db_.GetResourceByResourceIdentifier(std::string(identifier));
  if (!existing) {
    return Fail(existing.error());
  }
  // A resource that keeps its identifier finds itself in the lookup, so the ids are compared:
  // resource 7 matching row 7 passes, matching row 9 is refused.
  if (existing->has_value() && (*existing)->Id != resource.Id) {
    return FailValidation("", "The resource identifier is already in use.");
  }
  if (DescriptionTooLong(description)) {
    return FailValidation("", DescriptionLengthMessage());
  }
  // Starting from a copy keeps the id, so that the save refers to the existing resource, and
  // carries over the fields that the form does not set.
  data::Resource updated = resource;
  updated.ResourceIdentifier = SanitizedAndTrimmed(identifier);
  updated.Description = SanitizedAndTrimmed(description);
  if (auto saved = db_.SaveResource(updated); !saved) {
    return saved;
  }
  log::LogAudit("updated_resource", {{"resourceId", AuditId(resource.Id)},
                                     {"resourceIdentifier", updated.ResourceIdentifier},
                                     {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

// Checks one permission without storing it or looking for duplicates; SavePermissions repeats the
// identifier and length checks when the list is saved.
ValidatePermissionResult ResourceAdminService::ValidatePermission(
    std::string_view permissionIdentifier, std::string_view description) const {
  const security::InputSanitizer sanitizer;
  const std::string identifier = sanitizer.Sanitize(TrimSpace(permissionIdentifier));
  description = TrimSpace(description);
  // A description that sanitizing would alter is refused here, whereas SavePermissions strips the
  // markup and carries on.
  if (sanitizer.Sanitize(description) != description) {
    return {false,
            "The description contains invalid characters, as we do not permit the use of HTML "
            "in the description."};
  }
  if (identifier.empty()) {
    return {false, "Permission identifier is required."};
  }
  if (auto valid = identifiers_.ValidateIdentifier(identifier, true); !valid) {
    // A ValidationError gives its description, the text meant for display; another kind of error
    // falls back to its general message.
    return {false, valid.error().AsValidation() ? valid.error().AsValidation()->description
                                                : valid.error().Message()};
  }
  if (DescriptionTooLong(description)) {
    return {false, DescriptionLengthMessage()};
  }
  return {true, ""};
}

Result<SavePermissionsResult> ResourceAdminService::SavePermissions(
    const data::Resource& resource, std::string_view body, std::string_view loggedInUser) const {
  if (resource.IsSystemLevelResource()) {
    return Fail("system level resources cannot be modified");
  }
  auto input = DecodeSavePermissionsInput(body);
  if (!input) {
    return Fail(input.error());
  }
  // The body names its resource too, and it must be the one passed in, or the entries would be
  // applied to a different resource than the one they were posted for.
  if (input->ResourceId != resource.Id) {
    return Fail("resourceId mismatch");
  }

  // Collects the cleaned identifiers, first to find duplicates and at the end as the list of
  // permissions to keep. Cleaning comes first so that "read" and " read " count as the same. The
  // loop completes before the first write, so a duplicate is refused with nothing changed.
  std::vector<std::string> identifiers;
  for (PermissionEntry& entry : input->Permissions) {
    entry.PermissionIdentifier = SanitizedAndTrimmed(entry.PermissionIdentifier);
    entry.Description = SanitizedAndTrimmed(entry.Description);
    if (std::find(identifiers.begin(), identifiers.end(), entry.PermissionIdentifier) !=
        identifiers.end()) {
      return SavePermissionsResult{false,
                                   "Permission " + entry.PermissionIdentifier + " is duplicated."};
    }
    identifiers.push_back(entry.PermissionIdentifier);
  }

  // A permission removed on the page and then created again under the same identifier is a new
  // entry while the stored one still holds the identifier: the stored one goes first (it would
  // go with the removals anyway), so that the unique identifier does not refuse the new one.
  auto stored = db_.GetPermissionsByResourceId(resource.Id);
  if (!stored) {
    return Fail(stored.error());
  }
  // Tells whether a posted entry still refers to this stored permission. The sign test comes
  // before the cast, so the negative id of a new entry is not taken for a stored one.
  const auto keptById = [&](data::Id id) {
    return std::any_of(
        input->Permissions.begin(), input->Permissions.end(),
        [&](const PermissionEntry& e) { return e.Id > 0 && static_cast<data::Id>(e.Id) == id; });
  };

  for (const PermissionEntry& entry : input->Permissions) {
    if (entry.PermissionIdentifier.empty()) {
      return SavePermissionsResult{false, "Permission identifier is required."};
    }
    if (auto valid = identifiers_.ValidateIdentifier(entry.PermissionIdentifier, true); !valid) {
      if (!valid.error().IsValidation()) {
        return Fail(valid.error());
      }
      // A broken identifier rule goes back as an unsuccessful result with its text, not as an
      // error; only failures of another kind leave through Fail.
      return SavePermissionsResult{false, valid.error().AsValidation()->description};
    }
    if (DescriptionTooLong(entry.Description)) {
      return SavePermissionsResult{false, DescriptionLengthMessage()};
    }
    data::Permission permission;
    permission.PermissionIdentifier = entry.PermissionIdentifier;
    permission.Description = entry.Description;
    permission.ResourceId = resource.Id;
    // A negative id marks a new entry; zero and above are treated as the id of a stored permission
    // and go to the update below.
    if (entry.Id < 0) {
      for (const data::Permission& old : *stored) {
        // For example, stored permission 12 "read" was removed on the page and a new entry -1
        // "read" was posted: 12 is deleted, then the new one is saved. If 12 is still among the
        // posted entries, even under another identifier, it is left alone.
        if (old.PermissionIdentifier == entry.PermissionIdentifier && !keptById(old.Id)) {
          if (auto deleted = db_.DeletePermission(old.Id); !deleted) {
            return Fail(deleted.error());
          }
        }
      }
      if (auto saved = db_.SavePermission(permission); !saved) {
        return Fail(saved.error());
      }
      continue;
    }
    permission.Id = static_cast<data::Id>(entry.Id);
    auto updated = db_.UpdateResourcePermission(resource.Id, permission);
    if (!updated) {
      return Fail(updated.error());
    }
    // The call can succeed and still answer false, which is not a storage failure but is reported
    // as an error all the same.
    if (!*updated) {
      return Fail("permission not found");
    }
  }

  // This must run after the loop, because it goes by identifier. If permission 5 is renamed from
  // "read" to "view", the list holds only "view"; run earlier, the removal would still see "read"
  // and take permission 5 away.
  if (auto deleted = db_.DeleteResourcePermissionsNotIn(resource.Id, identifiers); !deleted) {
    return Fail(deleted.error());
  }
  log::LogAudit("updated_resource_permissions", {{"resourceId", AuditId(resource.Id)},
                                                 {"loggedInUser", std::string(loggedInUser)}});
  return SavePermissionsResult{true, ""};
}

Result<std::vector<data::Permission>> ResourceAdminService::GetAssignablePermissions(
    std::string_view resourceIdText) const {
  // The lookup's id is a query value: unlike a path's, an empty one is not a number either.
  auto id = ParseRecordId(resourceIdText, "resourceId");
  if (!id) {
    return Fail(id.error());
  }
  auto resource = db_.GetResourceById(*id);
  if (!resource) {
    return Fail(resource.error());
  }
  // An unknown resource gives an empty list here, whereas GetResource treats it as an error.
  if (!resource->has_value()) {
    return std::vector<data::Permission>();
  }
  auto permissions = db_.GetPermissionsByResourceId(*id);
  if (!permissions) {
    return Fail(permissions.error());
  }
  // GetPermissions does not apply this filter, so the permission is left out of the assignable
  // list but still appears in the resource's own.
  if ((*resource)->IsSystemLevelResource()) {
    std::erase_if(*permissions, [](const data::Permission& p) {
      return p.PermissionIdentifier == kUserinfoPermission;
    });
  }
  return permissions;
}

Status ResourceAdminService::DeleteResource(const data::Resource& resource,
                                            std::string_view resourceIdentifier,
                                            std::string_view loggedInUser) const {
  if (resource.IsSystemLevelResource()) {
    return Fail("system level resources cannot be deleted");
  }
  if (TrimSpace(resourceIdentifier).empty()) {
    return FailValidation("", "Resource identifier is required.");
  }
  // Trimming served only the blank check above; the comparison uses the text exactly as typed, so
  // "api " or "API" does not confirm the deletion of "api".
  if (resourceIdentifier != resource.ResourceIdentifier) {
    return FailValidation("", "Resource identifier does not match the resource being deleted.");
  }
  if (auto deleted = db_.DeleteResource(resource.Id); !deleted) {
    return deleted;
  }
  // The id and identifier come from the caller's copy of the resource, which still has them after
  // the stored one is deleted.
  log::LogAudit("deleted_resource", {{"resourceId", AuditId(resource.Id)},
                                     {"resourceIdentifier", resource.ResourceIdentifier},
                                     {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

}  // namespace quillora::core
