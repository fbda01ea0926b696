// The request bodies of the console's JSON endpoints: the list editors' saves, the client and
// resource permission saves, the permission check and the end of a user session. Each decoder
// takes the body as received; absent or null members keep their zero values, and a member of
// the wrong type fails the whole body with "unable to decode the request body: …".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "data/entities.hpp"

namespace quillora::core {

// {"clientId": n, "<entries>": [texts], "ids": [n]}: the ids run parallel to the entries (0 for
// a new entry), so a body with fewer ids than entries is refused.
struct ListInput {
  data::Id ClientId = 0;
  std::vector<std::string> Entries;
  std::vector<data::Id> Ids;
};
Result<ListInput> DecodeListInput(std::string_view body, std::string_view entriesName);

// {"clientId": n, "assignedPermissionsIds": [n]}.
struct ClientPermissionsInput {
  data::Id ClientId = 0;
  std::vector<data::Id> AssignedPermissionsIds;
};
Result<ClientPermissionsInput> DecodeClientPermissionsInput(std::string_view body);

// {"resourceId": n, "permissions": [{"id": n, "permissionIdentifier", "description"}]}: a
// negative id is a permission the page added.
struct PermissionEntry {
  std::int64_t Id = 0;
  std::string PermissionIdentifier;
  std::string Description;
};
struct SavePermissionsInput {
  data::Id ResourceId = 0;
  std::vector<PermissionEntry> Permissions;
};
Result<SavePermissionsInput> DecodeSavePermissionsInput(std::string_view body);

// {"permissionIdentifier", "description"}: one permission as the page is about to add it.
struct ValidatePermissionInput {
  std::string PermissionIdentifier;
  std::string Description;
};
Result<ValidatePermissionInput> DecodeValidatePermissionInput(std::string_view body);

// {"userSessionId": n}: 0 when the member is absent, null or not a positive integer (the caller
// refuses that); only a body that is not a JSON object fails.
Result<data::Id> DecodeUserSessionId(std::string_view body);

}  // namespace quillora::core
