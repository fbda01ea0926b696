// GET and POST /account/profile: the signed-in user's profile claims.
#include <string>
#include <string_view>

#include "core/account/apply_user_forms.hpp"
#include "core/account/profile_validator.hpp"
#include "data/database.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/handlers/forms/user_forms.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Used by the GET and by a refused post, so both fill the template through PageData.
constexpr std::string_view kProfilePage = "/account_profile.html";

// The page shows the stored values, or the values of a refused post as typed.
render::Data PageData(const core::ValidateProfileInput& form, bool savedSuccessfully,
                      const std::string& error) {
  // The shared helper supplies the data for the form fields, and the two keys added below concern
  // this page's outcome alone.
  render::Data data = forms::ProfileFormData(form);
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

// The stored user is converted to the form type first, so PageData need not know whether its
// values come from the database or from a post.
Status Server::handleAccountProfileGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kProfilePage,
                        PageData(forms::ProfileFormOf(user), saved, ""));
}

Status Server::handleAccountProfilePost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  // The validator and the sanitizer are both tested up front, although the sanitizer is needed
  // only after validation. A server lacking either one refuses before reading the form.
  if (!profileValidator_ || !inputSanitizer_) {
    return Fail("unable to save the profile: no profile validator");
  }
  // A form that cannot be read ends the request as an error here. One that is read but breaks a
  // rule is shown again by the next step.
  QUILLORA_TRY(const core::ValidateProfileInput form, forms::ReadProfileForm(req, user));
  if (auto valid = profileValidator_->ValidateProfile(form); !valid) {
    return showFormAgain(res, req, kMenuLayout, kProfilePage, valid.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  // Applied only after validation, so a refused form never alters the user. This changes the
  // object in memory, and the call below stores it.
  core::ApplyProfileForm(form, *inputSanitizer_, user);
  return account::SaveUserAndReturn(*this, *options_.database, req, res, user,
                                    "updated_user_profile", account::kProfilePath);
}

}  // namespace quillora::server
