// A user's Attributes, Permissions, Groups, Consents and Sessions tabs and their saves.
#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/user_admin_service.hpp"
#include "data/database.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/handlers/admin/user_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/session_middleware.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kAttributesPage = "/admin_users_attributes.html";
constexpr std::string_view kAttributesAddPage = "/admin_users_attributes_add.html";
constexpr std::string_view kAttributesEditPage = "/admin_users_attributes_edit.html";
constexpr std::string_view kPermissionsPage = "/admin_users_permissions.html";
constexpr std::string_view kGroupsPage = "/admin_users_groups.html";
constexpr std::string_view kConsentsPage = "/admin_users_consents.html";
constexpr std::string_view kSessionsPage = "/admin_users_sessions.html";

// Shared by the add and edit saves. The braces fill UserAttributeInput by position, so the four
// values have to stay in the order of its fields; swapping the two booleans would still compile.
core::UserAttributeInput ReadAttributeForm(const http::Request& req) {
  const FormReader reader(req);
  return {reader.Text("attributeKey"), reader.Text("attributeValue"),
          reader.Checkbox("includeInAccessToken"), reader.Checkbox("includeInIdToken")};
}

// Shared by the add and edit pages, both for the first view and for a refused save. The values
// come from the input and not from a stored attribute, so a redrawn form keeps what was typed. The
// saved flag is a fixed false, as these pages take no notice.
render::Data AttributeFormData(const data::User& user, const admin::ListPosition& at,
                               const core::UserAttributeInput& input, data::Id attributeId,
                               const std::string& error) {
  nlohmann::json page = admin::UserPageJson(user, at);
  page["attribute"] = {{"Id", attributeId},
                       {"Key", input.Key},
                       {"Value", input.Value},
                       {"IncludeInAccessToken", input.IncludeInAccessToken},
                       {"IncludeInIdToken", input.IncludeInIdToken}};
  return admin::PageData(page, false, error);
}

}  // namespace

// The notice is taken after the user and the attributes are loaded, so an error in either lookup
// does not use it up.
Status Server::handleAdminUserAttributesGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const auto attributes, options_.database->GetUserAttributesByUserId(user.Id));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  nlohmann::json page = admin::UserPageJson(user, admin::ListPosition::Of(req));
  // An explicit array, because a default nlohmann::json is null: a user without attributes gives
  // the page [] and not null.
  nlohmann::json rows = nlohmann::json::array();
  for (const data::UserAttribute& a : attributes) {
    rows.push_back({{"Id", a.Id},
                    {"Key", a.Key},
                    {"Value", a.Value},
                    {"IncludeInAccessToken", a.IncludeInAccessToken},
                    {"IncludeInIdToken", a.IncludeInIdToken}});
  }
  page["attributes"] = rows;
  return renderTemplate(res, req, kMenuLayout, kAttributesPage, admin::PageData(page, saved, ""));
}

Status Server::handleAdminUserAttributesAddGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  // A new attribute starts with an empty key and value and both token boxes ticked; the id is 0
  // because nothing is stored yet.
  return renderTemplate(
      res, req, kMenuLayout, kAttributesAddPage,
      AttributeFormData(user, admin::ListPosition::Of(req), {"", "", true, true}, 0, ""));
}

// The user is const here, so the redrawn form can use it directly and needs no copy, unlike the
// profile saves.
Status Server::handleAdminUserAttributesAddPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  const core::UserAttributeInput input = ReadAttributeForm(req);
  if (auto added = userAdmin_->AddAttribute(user, input, admin::LoggedInUser(req)); !added) {
    return showFormAgain(
        res, req, kMenuLayout, kAttributesAddPage, added.error(),
        [&](const std::string& error) { return AttributeFormData(user, at, input, 0, error); });
  }
  // A plain redirect: unlike the profile tabs, this save leaves no notice for the page it leads
  // to.
  RedirectToPath(res, admin::UserTabPath(user, "attributes", at));
  return {};
}

Status Server::handleAdminUserAttributesEditGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  // Looked up with the user as well as the id, so the form is drawn only when both path parameters
  // resolve.
  QUILLORA_TRY(const data::UserAttribute attribute,
               userAdmin_->GetAttribute(user, req.PathParam("attributeId")));
  return renderTemplate(
      res, req, kMenuLayout, kAttributesEditPage,
      AttributeFormData(user, admin::ListPosition::Of(req),
                        {attribute.Key, attribute.Value, attribute.IncludeInAccessToken,
                         attribute.IncludeInIdToken},
                        attribute.Id, ""));
}

Status Server::handleAdminUserAttributesEditPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  // Not const, since UpdateAttribute works on the loaded object. The redrawn form takes only the
  // id from it and the rest from the input, so changes made before a refusal do not reach the
  // page.
  QUILLORA_TRY(data::UserAttribute attribute,
               userAdmin_->GetAttribute(user, req.PathParam("attributeId")));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  const core::UserAttributeInput input = ReadAttributeForm(req);
  if (auto saved = userAdmin_->UpdateAttribute(attribute, input, admin::LoggedInUser(req));
      !saved) {
    return showFormAgain(res, req, kMenuLayout, kAttributesEditPage, saved.error(),
                         [&](const std::string& error) {
                           return AttributeFormData(user, at, input, attribute.Id, error);
                         });
  }
  RedirectToPath(res, admin::UserTabPath(user, "attributes", at));
  return {};
}

// Answers with JSON and no redirect, leaving the next step to the caller. A failed removal returns
// at the check, before the success is written.
Status Server::handleAdminUserAttributesRemovePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_CHECK(
      userAdmin_->RemoveAttribute(user, req.PathParam("attributeId"), admin::LoggedInUser(req)));
  SendJsonSuccess(res);
  return {};
}

Status Server::handleAdminUserPermissionsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(auto resources, options_.database->GetAllResources());
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  // The comparison goes by character codes and not by alphabet, so "Zeta" comes before "alpha".
  std::sort(resources.begin(), resources.end(), [](const auto& a, const auto& b) {
    return a.ResourceIdentifier < b.ResourceIdentifier;
  });
  nlohmann::json page = admin::UserPageJson(user, admin::ListPosition::Of(req));
  // The map of id to scope, as the page's script starts from it.
  nlohmann::json userPermissions = nlohmann::json::object();
  nlohmann::json entries = nlohmann::json::array();
  // Each permission goes out in two shapes. Id 7 on resource "shop" with "read" gives "7":
  // "shop:read" in the map and {"id": 7, "value": "shop:read"} in the entries. The array keeps the
  // order of user.Permissions, while a JSON object sorts its keys as text, with "10" before "9".
  for (const data::Permission& p : user.Permissions) {
    const std::string scope = p.Resource.ResourceIdentifier + ":" + p.PermissionIdentifier;
    userPermissions[std::to_string(p.Id)] = scope;
    entries.push_back({{"id", p.Id}, {"value", scope}});
  }
  nlohmann::json resourceRows = nlohmann::json::array();
  for (const data::Resource& r : resources) {
    resourceRows.push_back({{"Id", r.Id}, {"ResourceIdentifier", r.ResourceIdentifier}});
  }
  // The risk is worked out from two accounts, the user shown and the administrator signed in;
  // isSelf below comes from it.
  const core::ConsoleLockRisk risk = userAdmin_->GetConsoleLockRisk(user, admin::LoggedInUser(req));
  page["resources"] = resourceRows;
  // The script's starting state is marshalled into one value, while "resources" stays as rows for
  // the template. The list query is inside too, so the script can build links that keep the list
  // position.
  page["permissionsJson"] =
      render::Marshal(nlohmann::json{{"userId", user.Id},
                                     {"listQuery", admin::ListPosition::Of(req).QueryString()},
                                     {"adminWebsitePermissionId", risk.AdminWebsitePermissionId},
                                     {"withdrawingLocks", risk.WithdrawingLocks()},
                                     {"isSelf", risk.IsSelf},
                                     {"entries", entries},
                                     {"userPermissions", userPermissions}});
  return renderTemplate(res, req, kMenuLayout, kPermissionsPage, admin::PageData(page, saved, ""));
}

// The body goes to the service as it arrived, with no form reading here. The notice is left only
// after the save has succeeded, and the permissions page takes it on its next load.
Status Server::handleAdminUserPermissionsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_CHECK(userAdmin_->SavePermissions(user, req.body, admin::LoggedInUser(req)));
  QUILLORA_CHECK(leaveNotice(req, res));
  SendJsonSuccess(res);
  return {};
}

// Two sources meet here: GetAllGroups gives the groups to choose from, and user.Groups gives the
// ones the user is in.
Status Server::handleAdminUserGroupsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const auto groups, options_.database->GetAllGroups());
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  nlohmann::json page = admin::UserPageJson(user, admin::ListPosition::Of(req));
  nlohmann::json userGroups = nlohmann::json::object();
  nlohmann::json entries = nlohmann::json::array();
  // As with permissions, a map and an ordered list: group 3 with identifier "staff" gives "3":
  // "staff" and {"id": 3, "value": "staff"}.
  for (const data::Group& g : user.Groups) {
    userGroups[std::to_string(g.Id)] = g.GroupIdentifier;
    entries.push_back({{"id", g.Id}, {"value", g.GroupIdentifier}});
  }
  nlohmann::json allGroups = nlohmann::json::array();
  for (const data::Group& g : groups) {
    allGroups.push_back(
        {{"Id", g.Id}, {"GroupIdentifier", g.GroupIdentifier}, {"Description", g.Description}});
  }
  page["allGroups"] = allGroups;
  page["groupsJson"] =
      render::Marshal(nlohmann::json{{"userId", user.Id},
                                     {"listQuery", admin::ListPosition::Of(req).QueryString()},
                                     {"entries", entries},
                                     {"userGroups", userGroups}});
  return renderTemplate(res, req, kMenuLayout, kGroupsPage, admin::PageData(page, saved, ""));
}

// Save, notice, then answer: a refused save returns before its notice is left, so the page does
// not report a success that did not happen.
Status Server::handleAdminUserGroupsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_CHECK(userAdmin_->SaveGroups(user, req.body, admin::LoggedInUser(req)));
  QUILLORA_CHECK(leaveNotice(req, res));
  SendJsonSuccess(res);
  return {};
}

// No notice is taken and the saved flag is fixed at false, matching the POST below, which leaves
// none.
Status Server::handleAdminUserConsentsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const auto lines, userAdmin_->GetConsentLines(user));
  nlohmann::json page = admin::UserPageJson(user, admin::ListPosition::Of(req));
  nlohmann::json consents = nlohmann::json::array();
  for (const core::ConsentLine& c : lines) {
    consents.push_back({{"ConsentId", c.ConsentId},
                        {"Client", c.Client},
                        {"ClientDescription", c.ClientDescription},
                        {"GrantedAt", c.GrantedAt},
                        {"Scope", c.Scope}});
  }
  page["consents"] = consents;
  return renderTemplate(res, req, kMenuLayout, kConsentsPage, admin::PageData(page, false, ""));
}

Status Server::handleAdminUserConsentsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_CHECK(userAdmin_->RevokeConsent(user, req.body, admin::LoggedInUser(req)));
  SendJsonSuccess(res);
  return {};
}

Status Server::handleAdminUserSessionsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  // The pointer is null when the request's context holds no session identifier; GetSessionLines
  // then receives an empty string in its place.
  const std::string* current = req.context.Get<std::string>(kSessionIdentifierKey);
  QUILLORA_TRY(const auto lines,
               userAdmin_->GetSessionLines(user, *settings, current ? *current : ""));
  nlohmann::json page = admin::UserPageJson(user, admin::ListPosition::Of(req));
  nlohmann::json sessions = nlohmann::json::array();
  for (const core::SessionLine& s : lines) {
    std::string clients;
    for (const std::string& c : s.Clients) {
      // The separator is added once the text has content: "web" and "app" give "web, app", and a
      // session without clients gives an empty text. The parentheses are needed, as + binds
      // tighter than the conditional operator.
      clients += (clients.empty() ? "" : ", ") + c;
    }
    // The clients go out both as an array and as the joined text, so the template can loop over
    // them or print them directly.
    sessions.push_back({{"UserSessionId", s.UserSessionId},
                        {"IsCurrent", s.IsCurrent},
                        {"StartedAt", s.StartedAt},
                        {"DurationSinceStarted", s.DurationSinceStarted},
                        {"LastAcessedAt", s.LastAcessedAt},
                        {"DurationSinceLastAccessed", s.DurationSinceLastAccessed},
                        {"IpAddress", s.IpAddress},
                        {"DeviceName", s.DeviceName},
                        {"DeviceType", s.DeviceType},
                        {"DeviceOS", s.DeviceOS},
                        {"Clients", s.Clients},
                        {"ClientList", clients}});
  }
  page["sessions"] = sessions;
  return renderTemplate(res, req, kMenuLayout, kSessionsPage, admin::PageData(page, false, ""));
}

// Like the consent save, this passes the raw body on and leaves no notice; an error returns before
// the JSON success.
Status Server::handleAdminUserSessionsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_CHECK(userAdmin_->EndSession(user, req.body, admin::LoggedInUser(req)));
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
