// The group list, the new-group form, the Settings tab and the deletion page.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/group_admin_service.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/handlers/admin/groups_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Serves the pages that list, create, change and delete groups, handing the work to groupAdmin_
// and the outcome to a template. Handlers for an existing group first load it by the groupId in
// the path, and a failed lookup ends them there. A refused POST shows its form again with the
// message, while an accepted one redirects, so reloading the browser does not submit the form
// twice. The settings save also leaves a notice, which the settings GET takes and shows.
constexpr std::string_view kGroupsPage = "/admin_groups.html";
constexpr std::string_view kNewGroupPage = "/admin_groups_new.html";
constexpr std::string_view kSettingsPage = "/admin_groups_settings.html";
constexpr std::string_view kDeletePage = "/admin_groups_delete.html";

// The braces fill GroupInput by position, and the last two values are both checkbox flags:
// swapping them would still compile but exchange the ID token and access token choices.
core::GroupInput ReadGroupForm(const http::Request& req) {
  const FormReader form(req);
  return {form.Text("groupIdentifier"), form.Text("description"), form.Checkbox("includeInIdToken"),
          form.Checkbox("includeInAccessToken")};
}

// The keys match the field names ReadGroupForm reads, so a submitted form can be put back into the
// same fields. Renaming a key means changing both functions and the templates.
nlohmann::json FormData(const core::GroupInput& input) {
  return {{"groupIdentifier", input.GroupIdentifier},
          {"description", input.Description},
          {"includeInIdToken", input.IncludeInIdToken},
          {"includeInAccessToken", input.IncludeInAccessToken}};
}

// The field values come from input and the id from group, so a refused save keeps the
// administrator's edits on screen instead of the stored values.
render::Data SettingsData(const data::Group& group, const core::GroupInput& input, bool saved,
                          const std::string& error) {
  nlohmann::json page = FormData(input);
  page["groupId"] = group.Id;
  return admin::PageData(std::move(page), saved, error);
}

// The identifier shown is the stored one; text typed as confirmation is not put back on the page.
render::Data DeleteData(const data::Group& group, int countOfUsers, const std::string& error) {
  nlohmann::json page = admin::GroupHeader(group);
  page["countOfUsers"] = countOfUsers;
  return admin::PageData(std::move(page), false, error);
}

}  // namespace

Status Server::handleAdminGroupsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const auto groups, groupAdmin_->GetAllGroups());
  // Starts as an explicit array because a default json value is null; without groups the template
  // then gets [].
  nlohmann::json rows = nlohmann::json::array();
  for (const data::Group& group : groups) {
    rows.push_back({{"Id", group.Id},
                    {"GroupIdentifier", group.GroupIdentifier},
                    {"Description", group.Description},
                    {"IncludeInIdToken", group.IncludeInIdToken},
                    {"IncludeInAccessToken", group.IncludeInAccessToken}});
  }
  return renderTemplate(res, req, kMenuLayout, kGroupsPage,
                        admin::PageData({{"groups", rows}}, false, ""));
}

Status Server::handleAdminGroupNewGet(http::Request& req, http::Response& res) {
  // A new group starts with both token boxes ticked. After a refusal the POST handler renders the
  // submitted values instead, so an unticked box is not reset to this default.
  const core::GroupInput blank{"", "", true, true};
  return renderTemplate(res, req, kMenuLayout, kNewGroupPage,
                        admin::PageData(FormData(blank), false, ""));
}

Status Server::handleAdminGroupNewPost(http::Request& req, http::Response& res) {
  const core::GroupInput input = ReadGroupForm(req);
  if (auto created = groupAdmin_->CreateGroup(input, admin::LoggedInUser(req)); !created) {
    // The lambda captures input by reference, so it has to run before this handler returns.
    return showFormAgain(
        res, req, kMenuLayout, kNewGroupPage, created.error(),
        [&](const std::string& error) { return admin::PageData(FormData(input), false, error); });
  }
  RedirectToPath(res, admin::kGroupsPath);
  return {};
}

Status Server::handleAdminGroupSettingsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  // Taken after the group lookup, so a request for an unknown group does not use up the notice.
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  const core::GroupInput stored{group.GroupIdentifier, group.Description, group.IncludeInIdToken,
                                group.IncludeInAccessToken};
  return renderTemplate(res, req, kMenuLayout, kSettingsPage,
                        SettingsData(group, stored, saved, ""));
}

Status Server::handleAdminGroupSettingsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  const core::GroupInput input = ReadGroupForm(req);
  if (auto saved = groupAdmin_->UpdateSettings(group, input, admin::LoggedInUser(req)); !saved) {
    return showFormAgain(
        res, req, kMenuLayout, kSettingsPage, saved.error(),
        [&](const std::string& error) { return SettingsData(group, input, false, error); });
  }
  // For group 12 this leads to /admin/groups/12/settings, built from the loaded id and not from
  // the path text.
  return redirectWithNotice(req, res, admin::GroupPath(group, "settings"));
}

Status Server::handleAdminGroupDeleteGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  return renderTemplate(res, req, kMenuLayout, kDeletePage,
                        DeleteData(group, groupAdmin_->CountMembers(group), ""));
}

Status Server::handleAdminGroupDeletePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  const std::string typed = FormReader(req).Text("groupIdentifier");
  if (auto deleted = groupAdmin_->DeleteGroup(group, typed, admin::LoggedInUser(req)); !deleted) {
    return showFormAgain(res, req, kMenuLayout, kDeletePage, deleted.error(),
                         [&](const std::string& error) {
                           // The members are counted again when the page is redrawn, so the number
                           // can differ from the one the administrator first saw.
                           return DeleteData(group, groupAdmin_->CountMembers(group), error);
                         });
  }
  RedirectToPath(res, admin::kGroupsPath);
  return {};
}

}  // namespace quillora::server
