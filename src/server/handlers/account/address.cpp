// GET and POST /account/address: the signed-in user's postal address.
#include <string>
#include <string_view>

#include "core/account/address_validator.hpp"
#include "core/reference/countries.hpp"
#include "data/database.hpp"
#include "security/sanitizer.hpp"
#include "server/handlers/account/account_page.hpp"
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

constexpr std::string_view kAddressPage = "/account_address.html";

// Every field of the form: form field, template key, form value and stored value. All are
// trimmed when read and sanitized when stored.
struct AddressField {
  std::string_view field;
  const char* key;
  std::string core::ValidateAddressInput::*form;
  std::string data::User::*stored;
};
using Form = core::ValidateAddressInput;
constexpr AddressField kFields[] = {
    {"addressLine1", "AddressLine1", &Form::AddressLine1, &data::User::AddressLine1},
    {"addressLine2", "AddressLine2", &Form::AddressLine2, &data::User::AddressLine2},
    {"addressLocality", "AddressLocality", &Form::AddressLocality, &data::User::AddressLocality},
    {"addressRegion", "AddressRegion", &Form::AddressRegion, &data::User::AddressRegion},
    {"addressPostalCode", "AddressPostalCode", &Form::AddressPostalCode,
     &data::User::AddressPostalCode},
    {"addressCountry", "AddressCountry", &Form::AddressCountry, &data::User::AddressCountry},
};

Form FormOf(const data::User& user) {
  Form form;
  for (const AddressField& f : kFields) {
    form.*f.form = user.*f.stored;
  }
  return form;
}

Form ReadForm(const http::Request& req) {
  const FormReader reader(req);
  Form form;
  for (const AddressField& f : kFields) {
    form.*f.form = reader.Trimmed(f.field);
  }
  return form;
}

void StoreForm(const Form& form, const security::InputSanitizer& sanitizer, data::User& user) {
  for (const AddressField& f : kFields) {
    user.*f.stored = sanitizer.Sanitize(form.*f.form);
  }
}

// The page shows the stored values, or the values of a refused post as typed.
render::Data PageData(const Form& form, bool savedSuccessfully, const std::string& error) {
  render::Data address{render::Data::type::object};
  for (const AddressField& f : kFields) {
    address.set(f.key, form.*f.form);
  }

  // A country stored by name or alpha-2 code (the rules accept both) still shows as chosen.
  const core::Country* chosen = core::FindCountry(form.AddressCountry);
  render::Data countries{render::Data::type::list};
  for (const core::Country& c : core::GetCountries()) {
    render::Data row{render::Data::type::object};
    row.set("Alpha3", std::string(c.Alpha3));
    row.set("Flag", std::string(c.Flag));
    row.set("Name", std::string(c.Name));
    row.set("Selected", render::Data{chosen == &c});
    countries.push_back(row);
  }

  render::Data data;
  data.set("address", address);
  data.set("countries", countries);
  data.set("savedSuccessfully", render::Data{savedSuccessfully});
  data.set("error", TextOrFalse(error));
  return data;
}

}  // namespace

Status Server::handleAccountAddressGet(http::Request& req, http::Response& res) {
  QUILLORA_TRY(const data::User user, account::LoadSignedInUser(options_.database.get(), req));
  QUILLORA_TRY(const bool saved, takeNotice(req, res));
  return renderTemplate(res, req, kMenuLayout, kAddressPage, PageData(FormOf(user), saved, ""));
}

Status Server::handleAccountAddressPost(http::Request& req, http::Response& res) {
  QUILLORA_TRY(data::User user, account::LoadSignedInUser(options_.database.get(), req));
  if (!addressValidator_ || !inputSanitizer_) {
    return Fail("unable to save the address: no address validator");
  }
  const Form form = ReadForm(req);
  if (auto valid = addressValidator_->ValidateAddress(form); !valid) {
    return showFormAgain(res, req, kMenuLayout, kAddressPage, valid.error(),
                         [&](const std::string& error) { return PageData(form, false, error); });
  }
  StoreForm(form, *inputSanitizer_, user);
  return account::SaveUserAndReturn(*this, *options_.database, req, res, user,
                                    "updated_user_address", account::kAddressPath);
}

}  // namespace quillora::server
