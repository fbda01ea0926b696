// The resource's Users with permission and Groups with permission tabs, the grant page with its
// user search, and the grant, withdraw, add and remove calls. The resource and the selected
// permission are checked first and answer the error page; the calls answer later failures as
// JSON errors.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/permission_holders.hpp"
#include "core/admin/resource_admin.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/pager.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows which users and groups hold a permission of a resource, and changes those grants. The
// pages and the search load the resource, then pick the permission through SelectPermission, and
// pass that choice on to the query and to SharedKeys. The four changing calls load just the
// resource with an error-page answer and leave the other ids to the service, whose outcome
// AnswerCall turns into JSON. The two lists differ in their rows but share the paginator code,
// which keeps the chosen permission in the links.
constexpr std::string_view kUsersPage = "/admin_resources_users_with_permission.html";
constexpr std::string_view kGrantPage = "/admin_resources_users_with_permission_add.html";
constexpr std::string_view kGroupsPage = "/admin_resources_groups_with_permission.html";

// For resource 5 and the tab users-with-permission this gives
// /admin/resources/5/users-with-permission.
std::string ResourcePath(const data::Resource& resource, std::string_view tab) {
  return "/admin/resources/" + std::to_string(resource.Id) + "/" + std::string(tab);
}

// The keys the three pages share.
nlohmann::json SharedKeys(const data::Resource& resource, const core::PermissionChoice& choice) {
  // The Selected flag is worked out per entry by comparing ids, so the template can mark the
  // current option without comparing anything itself.
  nlohmann::json permissions = nlohmann::json::array();
  for (const data::Permission& p : choice.Selectable) {
    permissions.push_back({{"Id", p.Id},
                           {"PermissionIdentifier", p.PermissionIdentifier},
                           {"Description", p.Description},
                           {"Selected", p.Id == choice.SelectedId()}});
  }
  // hasPermissions tells whether there is anything to choose from, hasSelection whether something
  // is chosen. The identifier falls back to an empty text without a selection, because reading
  // Selected then would be undefined; templates should test hasSelection and not the text.
  return {{"resourceId", resource.Id},
          {"resourceIdentifier", resource.ResourceIdentifier},
          {"description", resource.Description},
          {"isSystemLevelResource", resource.IsSystemLevelResource()},
          {"permissions", permissions},
          {"hasPermissions", !choice.Selectable.empty()},
          {"selectedPermission", choice.SelectedId()},
          {"hasSelection", choice.Selected.has_value()},
          {"selectedPermissionIdentifier",
           choice.Selected ? choice.Selected->PermissionIdentifier : ""}};
}

render::Data ListPageData(nlohmann::json page, std::int64_t total, std::int64_t current,
                          const std::string& tabPath, const core::PermissionChoice& choice) {
  render::Data data = admin::PageData(std::move(page), false, "");
  // The links must carry the permission as well as the page, or moving to page 2 would lose the
  // selection. For resource 5 and permission 12 the base is the tab path with permission=12 as a
  // query parameter.
  const std::string base =
      render::AddUrlParam(tabPath, "permission", static_cast<std::int64_t>(choice.SelectedId()));
  // Unlike the group's member list, the paginator is set here even when the rows fit on one page.
  data.set("paginator", render::PaginatorData(render::MakePager(total, current), base));
  return data;
}

}  // namespace

Status Server::handleAdminResourceUsersWithPermissionGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  // The permission comes from the query string on the two list tabs, but from the path on the
  // grant page and in its search.
  QUILLORA_TRY(const core::PermissionChoice choice,
               permissionHolders_->SelectPermission(resource, req.query.Get("permission")));
  // Parsed after the permission is selected, so a request with both wrong is refused for its
  // permission.
  QUILLORA_TRY(const std::int64_t page, admin::ListPage(req));
  QUILLORA_TRY(const auto found, permissionHolders_->GetUsersWithPermission(choice, page));
  // A notice another page left is not for this one.
  QUILLORA_CHECK(takeNotice(req, res));
  nlohmann::json users = nlohmann::json::array();
  for (const data::User& u : found.Rows) {
    users.push_back({{"Id", u.Id},
                     {"Subject", u.Subject},
                     {"Username", u.Username},
                     {"Email", u.Email},
                     {"GivenName", u.GivenName},
                     {"MiddleName", u.MiddleName},
                     {"FamilyName", u.FamilyName}});
  }
  nlohmann::json keys = SharedKeys(resource, choice);
  // Page and PageSize are taken from the result and not from the request, so the numbers shown,
  // the paginator and the rows describe the same query.
  keys["pageResult"] = {{"Page", found.Page},
                        {"PageSize", found.PageSize},
                        {"Total", found.Total},
                        {"Users", users},
                        {"HasUsers", !users.empty()}};
  // keys is moved away in this call; the total and the page come from found, which the move does
  // not touch.
  return renderTemplate(res, req, kMenuLayout, kUsersPage,
                        ListPageData(std::move(keys), found.Total, found.Page,
                                     ResourcePath(resource, "users-with-permission"), choice));
}

Status Server::handleAdminResourceUsersWithPermissionAddGet(http::Request& req,
                                                            http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  QUILLORA_TRY(const core::PermissionChoice choice,
               permissionHolders_->SelectPermission(resource, req.PathParam("permissionId")));
  QUILLORA_TRY(const std::int64_t page, admin::ListPage(req));
  nlohmann::json keys = SharedKeys(resource, choice);
  // No users are listed on this page. The number is checked by the same rule as on the lists and
  // handed to the template.
  keys["page"] = page;
  return renderTemplate(res, req, kMenuLayout, kGrantPage, admin::PageData(keys, false, ""));
}

Status Server::handleAdminResourceUsersWithPermissionSearchGet(http::Request& req,
                                                               http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  QUILLORA_TRY(const core::PermissionChoice choice,
               permissionHolders_->SelectPermission(resource, req.PathParam("permissionId")));
  // Not wrapped in QUILLORA_TRY like the lookups above: the caller from here on is a script, so a
  // failure has to reach it as JSON and not as an error page.
  auto found = permissionHolders_->SearchUsers(choice, req.query.Get("query"));
  if (!found) {
    jsonError(res, req, found.error());
    // The JSON error is already the answer, so the handler reports success; returning the failure
    // as well would have it answered a second time.
    return {};
  }
  nlohmann::ordered_json users = nullptr;
  // found holds a result that itself may hold a list: the first star opens the result, the second
  // the list. Without a list Users stays null, and with an empty one it is [], so a script can
  // tell the two apart.
  if (*found) {
    users = nlohmann::ordered_json::array();
    for (const core::UserSearchResult& r : **found) {
      users.push_back({{"Id", r.User.Id},
                       {"Subject", r.User.Subject},
                       {"Username", r.User.Username},
                       {"Email", r.User.Email},
                       {"GivenName", r.User.GivenName},
                       {"MiddleName", r.User.MiddleName},
                       {"FamilyName", r.User.FamilyName},
                       {"HasPermission", r.HasPermission}});
    }
  }
  // The ordered type writes the keys in the order given above; plain json would sort them by name.
  SendJson(res, nlohmann::ordered_json{{"Users", users}});
  return {};
}

Status Server::handleAdminResourceUsersWithPermissionAddPermissionPost(http::Request& req,
                                                                       http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  // The grant runs first, as an argument, and AnswerCall then writes the answer for its outcome.
  // The user and permission ids go in as path text without a check here, so a bad one comes back
  // as a JSON error, while a bad resource id above gives the error page.
  admin::AnswerCall(
      *this, req, res,
      permissionHolders_->GrantToUser(resource, req.PathParam("userId"),
                                      req.PathParam("permissionId"), admin::LoggedInUser(req)));
  return {};
}

Status Server::handleAdminResourceUsersWithPermissionRemovePermissionPost(http::Request& req,
                                                                          http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  // Success is returned below whatever the outcome, because AnswerCall has already answered a
  // failed withdrawal.
  admin::AnswerCall(*this, req, res,
                    permissionHolders_->WithdrawFromUser(resource, req.PathParam("userId"),
                                                         req.PathParam("permissionId"),
                                                         admin::LoggedInUser(req)));
  return {};
}

Status Server::handleAdminResourceGroupsWithPermissionGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  // Keeps the order of the users tab: resource, permission, page, query, and the notice last, so a
  // request that fails earlier does not discard a waiting notice.
  QUILLORA_TRY(const core::PermissionChoice choice,
               permissionHolders_->SelectPermission(resource, req.query.Get("permission")));
  QUILLORA_TRY(const std::int64_t page, admin::ListPage(req));
  QUILLORA_TRY(const auto found, permissionHolders_->GetGroupsWithPermission(choice, page));
  // A notice another page left is not for this one.
  QUILLORA_CHECK(takeNotice(req, res));
  nlohmann::json groups = nlohmann::json::array();
  for (const core::GroupWithPermission& g : found.Rows) {
    // Rows carry their own HasPermission flag, which the users tab does not have, so the template
    // must read it per group and not take being listed as holding the permission.
    groups.push_back({{"Id", g.Group.Id},
                      {"GroupIdentifier", g.Group.GroupIdentifier},
                      {"Description", g.Group.Description},
                      {"HasPermission", g.HasPermission}});
  }
  nlohmann::json keys = SharedKeys(resource, choice);
  keys["pageResult"] = {{"Page", found.Page},
                        {"PageSize", found.PageSize},
                        {"Total", found.Total},
                        {"Groups", groups},
                        {"HasGroups", !groups.empty()}};
  // The tab name must be the groups one, since the page links are built from it; the users path
  // would lead to the other list.
  return renderTemplate(res, req, kMenuLayout, kGroupsPage,
                        ListPageData(std::move(keys), found.Total, found.Page,
                                     ResourcePath(resource, "groups-with-permission"), choice));
}

Status Server::handleAdminResourceGroupsWithPermissionAddPermissionPost(http::Request& req,
                                                                        http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  // The group id is path text for the service to resolve, so an unknown group is answered as JSON
  // and not as a page.
  admin::AnswerCall(
      *this, req, res,
      permissionHolders_->AddToGroup(resource, req.PathParam("groupId"),
                                     req.PathParam("permissionId"), admin::LoggedInUser(req)));
  return {};
}

Status Server::handleAdminResourceGroupsWithPermissionRemovePermissionPost(http::Request& req,
                                                                           http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  // Takes its ids from the same path parameters as the add call and differs in the service method;
  // the resource is passed along so the removal is made in its context.
  admin::AnswerCall(
      *this, req, res,
      permissionHolders_->RemoveFromGroup(resource, req.PathParam("groupId"),
                                          req.PathParam("permissionId"), admin::LoggedInUser(req)));
  return {};
}

}  // namespace quillora::server
