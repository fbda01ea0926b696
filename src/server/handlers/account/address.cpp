// GET and POST /account/address: the signed-in user's postal address.
#include <string>
#include <string_view>

#include "core/account/address_validator.hpp"
#include "core/account/apply_user_forms.hpp"
#include "data/database.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/handlers/forms/user_forms.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kAddressPage = "/account_address.html";

// The page shows the stored values, or the values of a refused post as typed.
render::Data PageData(const core::ValidateAddressInput& form, bool savedSuccessfully,
                      const std::string& error) {
  render::Data data = forms::AddressFormData(form);
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

// Shows the stored address. A notice left by the redirect after a successful post turns on the
// saved message.
Status Server::handleAccountAddressGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kAddressPage,
                        PageData(forms::AddressFormOf(user), saved, ""));
}

// Validates the typed address, then applies it to the loaded user and saves. The user is not const
// because the form is written into it.
Status Server::handleAccountAddressPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  // Both helpers are checked up front, as each is dereferenced further down.
  if (!addressValidator_ || !inputSanitizer_) {
    return Fail("unable to save the address: no address validator");
  }
  const core::ValidateAddressInput form = forms::ReadAddressForm(req);
  if (auto valid = addressValidator_->ValidateAddress(form); !valid) {
    // The callback rebuilds the page from the typed form, not from the stored user, so a refusal
    // does not cost the user their input.
    return showFormAgain(res, req, kMenuLayout, kAddressPage, valid.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  // Runs only after validation succeeded, so a refused form leaves the user object unchanged. The
  // sanitizer is handed over here, which is why the validator and a page shown again work with the
  // text as typed.
  core::ApplyAddressForm(form, *inputSanitizer_, user);
  return account::SaveUserAndReturn(*this, *options_.database, req, res, user,
                                    "updated_user_address", account::kAddressPath);
}

}  // namespace quillora::server
