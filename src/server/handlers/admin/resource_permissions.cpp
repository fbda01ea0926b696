// The resource's Permissions tab with its check and its save, and the permission lookup of the
// client and group pages.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/console_json.hpp"
#include "core/admin/resource_admin.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows and saves the permissions a resource defines, checks a single permission on request, and
// lists permissions for other pages. The GET builds the tab for the template and for its script;
// the script's save and check calls then get JSON answers that carry a refusal as data. A
// successful save leaves a notice for the GET that follows.
constexpr std::string_view kPermissionsPage = "/admin_resources_permissions.html";

}  // namespace

Status Server::handleAdminResourcePermissionsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  QUILLORA_TRY(const auto permissions, resourceAdmin_->GetPermissions(resource));
  // Taken after both lookups, so a failed request does not use up the notice.
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  nlohmann::json rows = nlohmann::json::array();
  nlohmann::json entries = nlohmann::json::array();
  for (const data::Permission& p : permissions) {
    rows.push_back({{"Id", p.Id},
                    {"PermissionIdentifier", p.PermissionIdentifier},
                    {"Description", p.Description}});
    // The same permissions as in rows, but with lower-case key names for the script; a field added
    // for both needs both spellings.
    entries.push_back({{"id", p.Id},
                       {"permissionIdentifier", p.PermissionIdentifier},
                       {"description", p.Description}});
  }
  // readOnly repeats isSystemLevelResource for the script, so the template and the script follow
  // the same answer.
  const nlohmann::json script = {{"resourceId", resource.Id},
                                 {"readOnly", resource.IsSystemLevelResource()},
                                 {"permissions", entries}};
  render::Data data = admin::PageData({{"resourceId", resource.Id},
                                       {"resourceIdentifier", resource.ResourceIdentifier},
                                       {"resourceDescription", resource.Description},
                                       {"isSystemLevelResource", resource.IsSystemLevelResource()},
                                       {"permissions", rows}},
                                      saved, "");
  data.set("permissionsJson", render::Marshal(script));
  return renderTemplate(res, req, kMenuLayout, kPermissionsPage, std::move(data));
}

Status Server::handleAdminResourcePermissionsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  // Two kinds of failure are kept apart: a failed call returns from the handler here, while a
  // refused save comes back as a result with Success false and its Error text for the script.
  QUILLORA_TRY(const core::SavePermissionsResult result,
               resourceAdmin_->SavePermissions(resource, req.body, admin::LoggedInUser(req)));
  // A refusal must not leave a notice, or the next page load would report a save that did not
  // happen.
  if (result.Success) {
    // The page reloads after a save and shows the notice then.
    QUILLORA_CHECK(leaveNotice(req, res));
  }
  SendJson(res, nlohmann::ordered_json{{"Success", result.Success}, {"Error", result.Error}});
  return {};
}

Status Server::handleAdminResourceValidatePermissionPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const core::ValidatePermissionInput input,
               core::DecodeValidatePermissionInput(req.body));
  // Checks the two texts alone, without loading a resource and without saving; a body that cannot
  // be decoded has already ended the request above.
  const core::ValidatePermissionResult result =
      resourceAdmin_->ValidatePermission(input.PermissionIdentifier, input.Description);
  SendJson(res, nlohmann::ordered_json{{"Valid", result.Valid}, {"Error", result.Error}});
  return {};
}

Status Server::handleAdminGetPermissionsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const auto permissions,
               resourceAdmin_->GetAssignablePermissions(req.query.Get("resourceId")));
  // Starts as an array so that a resource with nothing to assign answers {"Permissions": []} and
  // the caller can loop over it without a null check.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const data::Permission& p : permissions) {
    list.push_back(nlohmann::ordered_json{{"Id", p.Id},
                                          {"PermissionIdentifier", p.PermissionIdentifier},
                                          {"Description", p.Description}});
  }
  SendJson(res, nlohmann::ordered_json{{"Permissions", list}});
  return {};
}

}  // namespace quillora::server
