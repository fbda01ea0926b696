// The group's Permissions tab and its save.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/group_admin_service.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/handlers/admin/groups_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows the permissions a group holds and saves a changed set sent by the page's script. The GET
// gives the same permissions to the template as rows and as a map, and to the script as marshalled
// JSON, together with the resources to choose from. The POST answers JSON and leaves a notice,
// which the next GET takes.
constexpr std::string_view kPermissionsPage = "/admin_groups_permissions.html";

}  // namespace

Status Server::handleAdminGroupPermissionsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  QUILLORA_TRY(const auto scopes, groupAdmin_->GetPermissionScopes(group));
  QUILLORA_TRY(const auto resources, groupAdmin_->GetResourcesSorted());
  // The notice is taken last of the reads, so a failure in the lookups above leaves it for a later
  // request.
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  nlohmann::json byId = nlohmann::json::object();
  nlohmann::json rows = nlohmann::json::array();
  nlohmann::json entries = nlohmann::json::array();
  for (const core::GroupPermissionScope& s : scopes) {
    // JSON object keys are strings, hence the conversion. Permission 7 with scope a:b becomes
    // {"7": "a:b"} here, {"Id": 7, "Scope": "a:b"} in rows and {"id": 7, "value": "a:b"} in
    // entries. The map sorts its keys as text, so "10" comes before "9"; the two arrays keep the
    // service's order.
    byId[std::to_string(s.PermissionId)] = s.Scope;
    rows.push_back({{"Id", s.PermissionId}, {"Scope", s.Scope}});
    entries.push_back({{"id", s.PermissionId}, {"value", s.Scope}});
  }
  nlohmann::json resourceRows = nlohmann::json::array();
  for (const data::Resource& r : resources) {
    resourceRows.push_back({{"Id", r.Id}, {"ResourceIdentifier", r.ResourceIdentifier}});
  }
  nlohmann::json page = admin::GroupHeader(group);
  page["group"] = {{"GroupId", group.Id},
                   {"GroupIdentifier", group.GroupIdentifier},
                   {"Permissions", byId},
                   {"PermissionRows", rows}};
  page["resources"] = resourceRows;
  render::Data data = admin::PageData(std::move(page), saved, "");
  data.set("permissionsJson",
           render::Marshal(nlohmann::json{{"groupId", group.Id}, {"entries", entries}}));
  return renderTemplate(res, req, kMenuLayout, kPermissionsPage, std::move(data));
}

Status Server::handleAdminGroupPermissionsPost(http::Request& req, http::Response& res) {
  // The path must name a group; the save itself works on the group the body names.
  QUILLORA_CHECK(groupAdmin_->GetGroup(req.PathParam("groupId")));
  // Saving comes before the notice, so a refused save does not announce success on the next page.
  QUILLORA_CHECK(groupAdmin_->SavePermissions(req.body, admin::LoggedInUser(req)));
  // The page reloads after a save and shows the notice then.
  QUILLORA_CHECK(leaveNotice(req, res));
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
