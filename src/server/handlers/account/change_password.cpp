// GET and POST /account/change-password: a new password for the signed-in user.
#include <string>
#include <string_view>

#include "core/account/password_change_service.hpp"
#include "data/database.hpp"
#include "server/guards.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kChangePasswordPage = "/account_change_password.html";

// The page never shows a password back, not even after a refusal.
render::Data PageData(bool savedSuccessfully, const std::string& error) {
  render::Data data;
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

// Needs no user lookup, since the form starts empty. The saved flag is false here because the post
// shows its own success instead of redirecting with a notice.
Status Server::handleAccountChangePasswordGet(http::Request& req, http::Response& res) {
  return renderTemplate(res, req, kMenuLayout, kChangePasswordPage, PageData(false, ""));
}

// Gathers the user, the request's settings and the three typed passwords, then leaves the decision
// to the password service.
Status Server::handleAccountChangePasswordPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const data::Settings* settings, RequestSettings(req));
  if (!passwordChange_) {
    return Fail("unable to change the password: no password service");
  }
  const FormReader reader(req);
  const core::ChangePasswordInput input{reader.Text("currentPassword"), reader.Text("newPassword"),
                                        reader.Text("newPasswordConfirmation")};
  // The policy comes from the settings of this request, so the rules in force now apply to the new
  // password. The subject is passed along as the one who makes the change.
  if (auto changed = passwordChange_->ChangePassword(user, settings->PasswordPolicy, input,
                                                     getLoggedInSubject(req));
      !changed) {
    // The callback receives only the error text, so the typed passwords cannot reach the page.
    return showFormAgain(res, req, kMenuLayout, kChangePasswordPage, changed.error(),
                         [](const std::string& error) { return PageData(false, error); });
  }
  // Success renders the same page directly with the saved flag set.
  return renderTemplate(res, req, kMenuLayout, kChangePasswordPage, PageData(true, ""));
}

}  // namespace quillora::server
