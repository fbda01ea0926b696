// The profile and address forms that the account area and the console share: reading a post,
// the values a stored user shows, and the page data of the form (without notice or refusal).
#pragma once

#include "common/errors.hpp"
#include "core/account/address_validator.hpp"
#include "core/account/profile_validator.hpp"
#include "data/entities.hpp"
#include "http/request.hpp"
#include "server/render/renderer.hpp"

namespace quillora::server::forms {

core::ValidateProfileInput ProfileFormOf(const data::User& user);
// The posted profile form; a zoneInfo value that is not "<country>___<zone>" is the error
// "invalid zoneInfo".
Result<core::ValidateProfileInput> ReadProfileForm(const http::Request& req,
                                                   const data::User& user);
// "user", "timezones" and "locales".
render::Data ProfileFormData(const core::ValidateProfileInput& form);

core::ValidateAddressInput AddressFormOf(const data::User& user);
// Every field trimmed.
core::ValidateAddressInput ReadAddressForm(const http::Request& req);
// "address" and "countries" (sorted by name).
render::Data AddressFormData(const core::ValidateAddressInput& form);

// The calling codes for a phone form, the first country of `code` marked "Selected" (several
// countries share a calling code).
render::Data PhoneCountriesData(const std::string& code);

}  // namespace quillora::server::forms
