// The group's Attributes tab: the list, the add and edit forms and the remove endpoint.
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

// Serves the attributes of one group: a list, a form used for both adding and editing, and a
// removal call. The handlers load the group from the path first, and the edit handlers then load
// the attribute with that group, so nothing is rendered or changed when either lookup fails. Form
// posts either show the form again with the typed values and the message or redirect to the list.
// The removal answers a script with JSON instead of a page, so it neither renders nor redirects.
constexpr std::string_view kAttributesPage = "/admin_groups_attributes.html";
constexpr std::string_view kAddPage = "/admin_groups_attributes_add.html";
constexpr std::string_view kEditPage = "/admin_groups_attributes_edit.html";

// The order of the braces must follow the members of GroupAttributeInput; the two flags at the end
// have the same type, so the compiler would not notice an exchange.
core::GroupAttributeInput ReadAttributeForm(const http::Request& req) {
  const FormReader form(req);
  return {form.Text("attributeKey"), form.Text("attributeValue"), form.Checkbox("includeInIdToken"),
          form.Checkbox("includeInAccessToken")};
}

// Turns the stored attribute into the shape a submitted form has, so FormData needs no separate
// path for the first display of the edit form.
core::GroupAttributeInput StoredForm(const data::GroupAttribute& attribute) {
  return {attribute.Key, attribute.Value, attribute.IncludeInIdToken,
          attribute.IncludeInAccessToken};
}

// The add form (attributeId 0) or the edit form of one attribute.
render::Data FormData(const data::Group& group, data::Id attributeId,
                      const core::GroupAttributeInput& input, const std::string& error) {
  // The header keys come first, then the attribute's own. The group's description sits beside
  // attributeValue in the same object, so new keys must not reuse groupId, groupIdentifier or
  // description.
  nlohmann::json page = admin::GroupHeader(group);
  page["attributeId"] = attributeId;
  page["attributeKey"] = input.Key;
  page["attributeValue"] = input.Value;
  page["includeInIdToken"] = input.IncludeInIdToken;
  page["includeInAccessToken"] = input.IncludeInAccessToken;
  return admin::PageData(std::move(page), false, error);
}

// After a save the browser goes back to the list by path alone.
void RedirectToAttributes(http::Response& res, const data::Group& group) {
  // A browser follows the 302 with a GET, so a reload afterwards repeats the list request and not
  // the save. For group 12 the target is /admin/groups/12/attributes.
  res.Redirect(admin::GroupPath(group, "attributes"), 302);
}

}  // namespace

Status Server::handleAdminGroupAttributesGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  QUILLORA_TRY(const auto attributes, groupAdmin_->GetAttributes(group));
  // An explicit array keeps a group without attributes at [] instead of null.
  nlohmann::json rows = nlohmann::json::array();
  for (const data::GroupAttribute& a : attributes) {
    rows.push_back({{"Id", a.Id},
                    {"Key", a.Key},
                    {"Value", a.Value},
                    {"IncludeInIdToken", a.IncludeInIdToken},
                    {"IncludeInAccessToken", a.IncludeInAccessToken}});
  }
  nlohmann::json page = admin::GroupHeader(group);
  page["attributes"] = rows;
  return renderTemplate(res, req, kMenuLayout, kAttributesPage,
                        admin::PageData(std::move(page), false, ""));
}

Status Server::handleAdminGroupAttributesAddGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  // Id 0 stands for an attribute that does not exist yet, and both token boxes start ticked.
  return renderTemplate(res, req, kMenuLayout, kAddPage,
                        FormData(group, 0, {"", "", true, true}, ""));
}

Status Server::handleAdminGroupAttributesAddPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  const core::GroupAttributeInput input = ReadAttributeForm(req);
  if (auto added = groupAdmin_->AddAttribute(group, input, admin::LoggedInUser(req)); !added) {
    // The page is rebuilt from input with id 0 again, so the administrator can correct the entry
    // without typing it anew.
    return showFormAgain(
        res, req, kMenuLayout, kAddPage, added.error(),
        [&](const std::string& error) { return FormData(group, 0, input, error); });
  }
  RedirectToAttributes(res, group);
  return {};
}

Status Server::handleAdminGroupAttributesEditGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  // The lookup gets the group as well as the attribute id, so both parts of the path take part in
  // finding the attribute.
  QUILLORA_TRY(const data::GroupAttribute attribute,
               groupAdmin_->GetAttribute(group, req.PathParam("attributeId")));
  return renderTemplate(res, req, kMenuLayout, kEditPage,
                        FormData(group, attribute.Id, StoredForm(attribute), ""));
}

Status Server::handleAdminGroupAttributesEditPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  QUILLORA_TRY(const data::GroupAttribute attribute,
               groupAdmin_->GetAttribute(group, req.PathParam("attributeId")));
  const core::GroupAttributeInput input = ReadAttributeForm(req);
  // The update receives both the loaded attribute and the new input. The loaded one is const and
  // stays as it was, which is why the refusal below takes the values from input and just the id
  // from attribute.
  if (auto saved = groupAdmin_->UpdateAttribute(group, attribute, input, admin::LoggedInUser(req));
      !saved) {
    return showFormAgain(
        res, req, kMenuLayout, kEditPage, saved.error(),
        [&](const std::string& error) { return FormData(group, attribute.Id, input, error); });
  }
  RedirectToAttributes(res, group);
  return {};
}

Status Server::handleAdminGroupAttributesRemovePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  // The attribute id goes to the service as path text, without a GetAttribute call first. A
  // failure returns from here, so the success answer below is not sent for a removal that did not
  // happen.
  QUILLORA_CHECK(
      groupAdmin_->RemoveAttribute(group, req.PathParam("attributeId"), admin::LoggedInUser(req)));
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
