// The console's resource pages: creation, settings, the permission list with its check and its
// save, the permission lookup other pages use, and deletion. Refusals are ValidationErrors (or,
// for the JSON endpoints, the Valid/Success answers below); everything else is an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "core/admin/identifier_validator.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::core {

// The answer of the permission check: Error is the refusal's sentence when Valid is false.
struct ValidatePermissionResult {
  bool Valid = false;
  std::string Error;
};

// The answer of the permission list's save when it gets as far as the list.
struct SavePermissionsResult {
  bool Success = false;
  std::string Error;
};

class ResourceAdminService {
 public:
  // The database must outlive the service.
  explicit ResourceAdminService(data::Database& db) : db_(db) {}

  Result<std::vector<data::Resource>> GetAllResources() const;
  // The resource named by the path's {resourceId}: "resourceId is required", "invalid
  // resourceId: …" and "resource not found" are errors, not refusals.
  Result<data::Resource> GetResource(std::string_view resourceIdText) const;
  Result<std::vector<data::Permission>> GetPermissions(const data::Resource& resource) const;

  // Audit created_resource.
  Result<data::Resource> CreateResource(std::string_view resourceIdentifier,
                                        std::string_view description,
                                        std::string_view loggedInUser) const;
  // Audit updated_resource. Changing the identifier changes the scope text of every permission
  // of the resource; tokens already issued keep the old text.
  Status UpdateSettings(const data::Resource& resource, std::string_view resourceIdentifier,
                        std::string_view description, std::string_view loggedInUser) const;

  // One entry as the permissions page is about to add it; does not look at other permissions.
  ValidatePermissionResult ValidatePermission(std::string_view permissionIdentifier,
                                              std::string_view description) const;
  // Saves the page's whole list, the JSON body {"resourceId": n, "permissions": [{"id",
  // "permissionIdentifier", "description"}]}: a negative id is a new permission, any other id
  // must name a permission of this resource (else the error "permission not found"; another
  // resource's permissions are never touched). Entries are checked and stored in order, so
  // those before a refused one stay stored; the permissions missing from the list are deleted
  // with their assignments only when every entry passed. Audit updated_resource_permissions.
  // Errors: "system level resources cannot be modified", an undecodable body, "resourceId
  // mismatch", and storage failures (an identifier another resource defines among them).
  Result<SavePermissionsResult> SavePermissions(const data::Resource& resource,
                                                std::string_view body,
                                                std::string_view loggedInUser) const;
  // The lookup of the client and group pages: the permissions of the resource with the id in
  // the query, without the system resource's "userinfo"; none for an unknown resource.
  Result<std::vector<data::Permission>> GetAssignablePermissions(
      std::string_view resourceIdText) const;

  // `resourceIdentifier` is what the administrator typed to confirm. Removes the resource with
  // its permissions and their assignments; audit deleted_resource.
  Status DeleteResource(const data::Resource& resource, std::string_view resourceIdentifier,
                        std::string_view loggedInUser) const;

 private:
  data::Database& db_;
  IdentifierValidator identifiers_;
};

}  // namespace quillora::core
