// The group's Members tab: the paginated member list, the add page with its user search, and
// the add and remove endpoints.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/admin/group_admin_service.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/handlers/admin/groups_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/pager.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Shows who belongs to a group and lets an administrator search for users, add them and remove
// them. The list and the add page are rendered templates, while the search, add and remove
// handlers answer JSON. The add page carries just the group's header values; its results come from
// the search handler, whose rows say whether a user is already in the group. The handlers load the
// group from the path before anything else.
constexpr std::string_view kMembersPage = "/admin_groups_members.html";
constexpr std::string_view kAddPage = "/admin_groups_members_add.html";

}  // namespace

Status Server::handleAdminGroupMembersGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  // The page text is parsed before the query runs, so a bad value ends the request without reading
  // members.
  QUILLORA_TRY(const int page, core::GroupAdminService::ParseMembersPage(req.query.Get("page")));
  QUILLORA_TRY(const auto members, groupAdmin_->GetMembers(group, page));
  nlohmann::json users = nlohmann::json::array();
  for (const data::User& u : members.Rows) {
    users.push_back({{"Id", u.Id},
                     {"Subject", u.Subject},
                     {"Username", u.Username},
                     {"Email", u.Email},
                     {"GivenName", u.GivenName},
                     {"MiddleName", u.MiddleName},
                     {"FamilyName", u.FamilyName}});
  }
  nlohmann::json data = admin::GroupHeader(group);
  // Page is the parsed request value, while Total comes from the query and counts beyond the rows
  // on this page.
  data["pageResult"] = {{"Page", page},
                        {"PageSize", core::GroupAdminService::kMembersPageSize},
                        {"Total", members.Total},
                        {"Users", users}};
  render::Data out = admin::PageData(std::move(data), false, "");
  const render::Pager pager = render::MakePager(members.Total, page);
  // The paginator key is set just when there is a second page. With a single page it is absent, so
  // the template has to cope without it.
  if (pager.lastPage > 1) {
    out.set("paginator", render::PaginatorData(pager, admin::GroupPath(group, "members")));
  }
  return renderTemplate(res, req, kMenuLayout, kMembersPage, std::move(out));
}

Status Server::handleAdminGroupMembersAddGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  return renderTemplate(res, req, kMenuLayout, kAddPage,
                        admin::PageData(admin::GroupHeader(group), false, ""));
}

Status Server::handleAdminGroupMembersSearchGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  QUILLORA_TRY(const auto found, groupAdmin_->SearchMembers(group, req.query.Get("query")));
  // Two outcomes stay apart in the answer: {"Users": null} when the search gives no list, and
  // {"Users": []} when it gives an empty one. The ordered type also keeps the keys as written,
  // where plain json would sort them and put AddedToGroup first.
  nlohmann::ordered_json users = nullptr;
  if (found) {
    users = nlohmann::ordered_json::array();
    for (const core::GroupMemberSearchResult& r : *found) {
      users.push_back(nlohmann::ordered_json{{"Id", r.User.Id},
                                             {"Subject", r.User.Subject},
                                             {"Username", r.User.Username},
                                             {"Email", r.User.Email},
                                             {"GivenName", r.User.GivenName},
                                             {"MiddleName", r.User.MiddleName},
                                             {"FamilyName", r.User.FamilyName},
                                             {"AddedToGroup", r.AddedToGroup}});
    }
  }
  SendJson(res, nlohmann::ordered_json{{"Users", users}});
  return {};
}

Status Server::handleAdminGroupMembersAddPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  // The user id is read from the query string here, whereas the remove handler takes it from the
  // path; a caller has to use the right place for each.
  QUILLORA_CHECK(groupAdmin_->AddMember(group, req.query.Get("userId"), admin::LoggedInUser(req)));
  SendJsonSuccess(res);
  return {};
}

Status Server::handleAdminGroupMembersRemoveUserPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Group group, groupAdmin_->GetGroup(req.PathParam("groupId")));
  // A failed removal returns here, before the success answer is written.
  QUILLORA_CHECK(
      groupAdmin_->RemoveMember(group, req.PathParam("userId"), admin::LoggedInUser(req)));
  SendJsonSuccess(res);
  return {};
}

}  // namespace quillora::server
