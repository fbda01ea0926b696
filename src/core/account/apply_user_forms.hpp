// How a checked profile or address form is written into a user record: the same for the account
// area and the console.
#pragma once

#include "core/account/address_validator.hpp"
#include "core/account/profile_validator.hpp"
#include "data/entities.hpp"

namespace quillora::security {
class InputSanitizer;
}

namespace quillora::core {

// The names and nickname are sanitized; the website (which the rules restrict to an http(s)
// address or a bare host with a path) is stored as typed.
void ApplyProfileForm(const ValidateProfileInput& form, const security::InputSanitizer& sanitizer,
                      data::User& user);
// Every field sanitized.
void ApplyAddressForm(const ValidateAddressInput& form, const security::InputSanitizer& sanitizer,
                      data::User& user);

}  // namespace quillora::core
