// The user list with its search, a user's Details tab and the deletion page.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/time_format.hpp"
#include "core/admin/user_admin_service.hpp"
#include "server/handlers/admin/console_page.hpp"
#include "server/handlers/admin/user_page.hpp"
#include "server/page_flow.hpp"
#include "server/render/pager.hpp"
#include "server/render/template_helpers.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"
#include "server/templated_email.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kUsersPage = "/admin_users.html";
constexpr std::string_view kDetailsPage = "/admin_users_details.html";
constexpr std::string_view kDeletePage = "/admin_users_delete.html";
constexpr std::string_view kNewPage = "/admin_users_new.html";
constexpr std::string_view kNoticeUserCreated = "userCreated";

// "02 Jan 2006 15:04:05 UTC": the RFC 1123 form without the weekday.
std::string DayAndTime(TimePoint t) {
  // In "Mon, 02 Jan 2006 15:04:05 UTC" the comma is at index 3, and 3 + 2 = 5 starts the rest at
  // "02". Text without ", " is returned whole, which also keeps npos out of the sum.
  const std::string text = FormatRfc1123(t);
  const auto comma = text.find(", ");
  return comma == std::string::npos ? text : text.substr(comma + 2);
}

// The console-lock warning the confirmation dialogs show.
nlohmann::json LockJson(const core::ConsoleLockRisk& risk) {
  // IsLastHolder alone does not mark the last administrator: HoldsAdminWebsite has to be true as
  // well before isLastAdmin is set.
  return {{"locksConsole", risk.Locks()},
          {"isSelf", risk.IsSelf},
          {"isLastAdmin", risk.IsLastHolder && risk.HoldsAdminWebsite}};
}

// The new-user form; the password is never shown again.
render::Data NewUserData(const core::NewUserInput& input, bool smtpEnabled,
                         const admin::ListPosition& at, const std::string& error) {
  // No user exists yet, so the three keys of the list position are written out here instead of
  // coming from UserPageJson.
  return admin::PageData({{"smtpEnabled", smtpEnabled},
                          {"setPasswordType", input.SetPasswordType},
                          {"setPasswordNow", input.SetPasswordType != "email"},
                          {"email", input.Email},
                          {"emailVerified", input.EmailVerified},
                          {"givenName", input.GivenName},
                          {"middleName", input.MiddleName},
                          {"familyName", input.FamilyName},
                          {"page", at.page},
                          {"query", at.query},
                          {"listQuery", at.QueryString()}},
                         false, error);
}

}  // namespace

// Shares NewUserData with the refused save, so both draw the form from an input object; here it is
// blank but for the password choice, which starts at "now".
Status Server::handleAdminUserNewGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  core::NewUserInput input;
  input.SetPasswordType = "now";
  return renderTemplate(
      res, req, kMenuLayout, kNewPage,
      NewUserData(input, settings->SMTPEnabled, admin::ListPosition::Of(req), ""));
}

Status Server::handleAdminUserNewPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  const FormReader reader(req);
  // Filled by position, so the values have to follow the order of NewUserInput's fields. All but
  // emailVerified are text, and swapping two of those would still compile and, for example, put
  // the family name in the middle name.
  const core::NewUserInput input{reader.Text("email"),          reader.Checkbox("emailVerified"),
                                 reader.Text("givenName"),      reader.Text("middleName"),
                                 reader.Text("familyName"),     reader.Text("password"),
                                 reader.Text("setPasswordType")};
  RequestEmailSender mail(*this, req, *emailSender_, *settings);
  // Kept as a result instead of returning at once on an error, since a refusal has to redraw the
  // form with what was typed. The sender built above is how CreateUser can send mail for this
  // request.
  auto created = userAdmin_->CreateUser(*settings, input, mail, admin::LoggedInUser(req));
  if (!created) {
    return showFormAgain(res, req, kMenuLayout, kNewPage, created.error(),
                         [&](const std::string& error) {
                           return NewUserData(input, settings->SMTPEnabled, at, error);
                         });
  }
  // Left under its own key, so the Details page can tell a new user from an ordinary save. The
  // redirect below takes the id for its path from the created user.
  QUILLORA_CHECK(leaveNotice(req, res, kNoticeUserCreated));
  RedirectToPath(res, admin::UserTabPath(*created, "details", at));
  return {};
}

Status Server::handleAdminUsersGet(http::Request& req, http::Response& res) {
  // The parsed number, not the raw parameter, goes into the list position below, so the links
  // carry the page that was actually searched.
  const int page = FormReader(req.query).Page();
  const std::string query = req.query.Get("query");
  QUILLORA_TRY(const auto found, userAdmin_->SearchUsers(query, page));
  const admin::ListPosition at{std::to_string(page), query};
  nlohmann::json users = nlohmann::json::array();
  for (const data::User& u : found.Rows) {
    users.push_back({{"Id", u.Id},
                     {"Subject", u.Subject},
                     {"Username", u.Username},
                     {"Email", u.Email},
                     {"GivenName", u.GivenName},
                     {"MiddleName", u.MiddleName},
                     {"FamilyName", u.FamilyName},
                     {"Enabled", u.Enabled}});
  }
  render::Data data = admin::PageData({{"pageResult",
                                        {{"Users", users},
                                         {"Total", found.Total},
                                         {"Query", query},
                                         {"Page", page},
                                         {"PageSize", core::kUserListPageSize}}},
                                       {"page", at.page},
                                       {"query", query},
                                       {"listQuery", at.QueryString()}},
                                      false, "");
  // The base link carries the search text but no page number: with an empty search it is just
  // "/admin/users", otherwise the query parameter is added.
  const std::string base = query.empty() ? std::string(admin::kUsersPath)
                                         : render::AddUrlParam(admin::kUsersPath, "query", query);
  data.set("paginator", render::PaginatorData(render::MakePager(found.Total, page), base));
  return renderTemplate(res, req, kMenuLayout, kUsersPage, std::move(data));
}

Status Server::handleAdminUserDetailsGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  // A separate notice from the one above: a save on this tab sets the first, a creation the
  // second. Both are taken on a view, so neither waits for a later one.
  QUILLORA_TRY(const bool created, takeNotice(req, res, kNoticeUserCreated));
  const admin::ListPosition at = admin::ListPosition::Of(req);
  nlohmann::json page = admin::UserPageJson(user, at);
  page["createdAt"] = DayAndTime(user.CreatedAt);
  page["updatedAt"] = DayAndTime(user.UpdatedAt);
  page["userCreated"] = created;
  page["lock"] = LockJson(userAdmin_->GetConsoleLockRisk(user, admin::LoggedInUser(req)));
  return renderTemplate(res, req, kMenuLayout, kDetailsPage, admin::PageData(page, saved, ""));
}

Status Server::handleAdminUserDetailsPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  // A browser sends nothing for an unticked box, so its absence is read as false and disables the
  // user. There is no typed text to keep, so a refusal returns its error and does not redraw the
  // form.
  QUILLORA_CHECK(userAdmin_->UpdateDetails(user, FormReader(req).Checkbox("enabled"),
                                           admin::LoggedInUser(req)));
  return redirectWithNotice(req, res,
                            admin::UserTabPath(user, "details", admin::ListPosition::Of(req)));
}

Status Server::handleAdminUserDeleteGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  nlohmann::json page = admin::UserPageJson(user, admin::ListPosition::Of(req));
  page["createdAt"] = DayAndTime(user.CreatedAt);
  std::string groups;
  for (const data::Group& g : user.Groups) {
    groups += (groups.empty() ? "" : ", ") + g.GroupIdentifier;
  }
  // Groups "a" and "b" are shown as "a, b", and a user in no group as "(none)", so that the line
  // is not blank.
  page["groups"] = groups.empty() ? "(none)" : groups;
  page["lock"] = LockJson(userAdmin_->GetConsoleLockRisk(user, admin::LoggedInUser(req)));
  return renderTemplate(res, req, kMenuLayout, kDeletePage, admin::PageData(page, false, ""));
}

Status Server::handleAdminUserDeletePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, userAdmin_->GetUser(req.PathParam("userId")));
  QUILLORA_CHECK(userAdmin_->DeleteUser(user, admin::LoggedInUser(req)));
  // The deleted user has no tab to return to, so the redirect goes to the list at the position it
  // was left, such as "/admin/users/?page=2&query=ann".
  RedirectToPath(res,
                 std::string(admin::kUsersPath) + "/" + admin::ListPosition::Of(req).QueryString());
  return {};
}

}  // namespace quillora::server
