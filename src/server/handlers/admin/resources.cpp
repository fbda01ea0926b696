// The resource list, the new-resource form, the Settings tab and the deletion page.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/resource_admin.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Serves the console pages that list, create, edit and delete resources, leaving the work on the
// records to resourceAdmin_. GET handlers load what a page shows and render it; POST handlers read
// the form, call resourceAdmin_ with the logged-in user, then either redirect or hand the refusal
// to showFormAgain. The builders in the unnamed namespace shape the page data for both paths, so a
// refused form has the same keys as a fresh one. The settings and deletion handlers first load the
// resource named by the resourceId path parameter, and a failed lookup ends the request there.
constexpr std::string_view kResourcesPage = "/admin_resources.html";
constexpr std::string_view kNewResourcePage = "/admin_resources_new.html";
constexpr std::string_view kSettingsPage = "/admin_resources_settings.html";
constexpr std::string_view kDeletePage = "/admin_resources_delete.html";

// Shared by the list page and the deletion page, so a key renamed here has to change in both
// templates.
nlohmann::json ResourceRow(const data::Resource& resource) {
  return {{"Id", resource.Id},
          {"ResourceIdentifier", resource.ResourceIdentifier},
          {"Description", resource.Description},
          {"IsSystemLevelResource", resource.IsSystemLevelResource()}};
}

// The blank form passes three empty strings; a refused one passes the typed values and the
// message.
render::Data NewResourceData(const std::string& identifier, const std::string& description,
                             const std::string& error) {
  return admin::PageData({{"resourceIdentifier", identifier}, {"description", description}}, false,
                         error);
}

// The identifier and description come separately from the resource, so that a refused save can
// show what was typed while the id and the system-level flag still come from the loaded record.
render::Data SettingsData(const data::Resource& resource, const std::string& identifier,
                          const std::string& description, bool saved, const std::string& error) {
  return admin::PageData({{"resourceId", resource.Id},
                          {"resourceIdentifier", identifier},
                          {"description", description},
                          {"isSystemLevelResource", resource.IsSystemLevelResource()}},
                         saved, error);
}

render::Data DeleteData(const data::Resource& resource,
                        const std::vector<data::Permission>& permissions,
                        const std::string& error) {
  // Starts as an explicit array: a default json value is null, and would stay null for a resource
  // without permissions.
  nlohmann::json list = nlohmann::json::array();
  for (const data::Permission& p : permissions) {
    // The doubled braces make a one-key object. A single pair of braces around two strings would
    // append a two-element array instead.
    list.push_back({{"PermissionIdentifier", p.PermissionIdentifier}});
  }
  return admin::PageData({{"resource", ResourceRow(resource)}, {"permissions", list}}, false,
                         error);
}

}  // namespace

Status Server::handleAdminResourcesGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const auto resources, resourceAdmin_->GetAllResources());
  nlohmann::json rows = nlohmann::json::array();
  for (const data::Resource& resource : resources) {
    rows.push_back(ResourceRow(resource));
  }
  return renderTemplate(res, req, kMenuLayout, kResourcesPage,
                        admin::PageData({{"resources", rows}}, false, ""));
}

Status Server::handleAdminResourceNewGet(http::Request& req, http::Response& res) {
  return renderTemplate(res, req, kMenuLayout, kNewResourcePage, NewResourceData("", "", ""));
}

Status Server::handleAdminResourceNewPost(http::Request& req, http::Response& res) {
  const FormReader form(req);
  const std::string identifier = form.Text("resourceIdentifier");
  const std::string description = form.Text("description");
  if (auto created =
          resourceAdmin_->CreateResource(identifier, description, admin::LoggedInUser(req));
      !created) {
    // The builder captures the typed values by reference, so the page comes back filled in, with
    // only the error text supplied by showFormAgain.
    return showFormAgain(
        res, req, kMenuLayout, kNewResourcePage, created.error(),
        [&](const std::string& error) { return NewResourceData(identifier, description, error); });
  }
  // Goes back to the list without a notice, which matches the list handler: it passes false for
  // the saved flag and never calls takeNotice.
  RedirectToPath(res, admin::kResourcesPath);
  return {};
}

Status Server::handleAdminResourceSettingsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  // The saved flag is the other end of redirectWithNotice in the POST handler below.
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(
      res, req, kMenuLayout, kSettingsPage,
      SettingsData(resource, resource.ResourceIdentifier, resource.Description, saved, ""));
}

Status Server::handleAdminResourceSettingsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  const FormReader form(req);
  const std::string identifier = form.Text("resourceIdentifier");
  const std::string description = form.Text("description");
  // The loaded resource goes in beside the new values and is const here, so it still holds the old
  // ones after the call.
  if (auto saved = resourceAdmin_->UpdateSettings(resource, identifier, description,
                                                  admin::LoggedInUser(req));
      !saved) {
    return showFormAgain(res, req, kMenuLayout, kSettingsPage, saved.error(),
                         [&](const std::string& error) {
                           return SettingsData(resource, identifier, description, false, error);
                         });
  }
  // The path uses the id, not the identifier that may just have changed: a resource with Id 7
  // leads to kResourcesPath followed by "/7/settings".
  return redirectWithNotice(
      req, res,
      std::string(admin::kResourcesPath) + "/" + std::to_string(resource.Id) + "/settings");
}

Status Server::handleAdminResourceDeleteGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  QUILLORA_TRY(const auto permissions, resourceAdmin_->GetPermissions(resource));
  return renderTemplate(res, req, kMenuLayout, kDeletePage, DeleteData(resource, permissions, ""));
}

// The typed identifier goes to DeleteResource together with the loaded resource, so the decision
// whether it confirms the deletion is made there and not in this handler.
Status Server::handleAdminResourceDeletePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Resource resource,
               resourceAdmin_->GetResource(req.PathParam("resourceId")));
  const std::string typed = FormReader(req).Text("resourceIdentifier");
  if (auto deleted = resourceAdmin_->DeleteResource(resource, typed, admin::LoggedInUser(req));
      !deleted) {
    // Errors other than validation leave at once, before the permissions are queried for a page
    // that would not be shown.
    if (!deleted.error().IsValidation()) {
      return Fail(deleted.error());
    }
    // The page lists the permissions, so they are loaded again for the refusal; the POST itself
    // does not carry them.
    QUILLORA_TRY(const auto permissions, resourceAdmin_->GetPermissions(resource));
    return showFormAgain(
        res, req, kMenuLayout, kDeletePage, deleted.error(),
        [&](const std::string& error) { return DeleteData(resource, permissions, error); });
  }
  // The resource's own pages have nothing left to load after a deletion, so the redirect goes to
  // the list.
  RedirectToPath(res, admin::kResourcesPath);
  return {};
}

}  // namespace quillora::server
