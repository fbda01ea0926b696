// The console's user pages: the list, a user's details, profile, address, authentication and
// deletion, and the tabs for attributes, permissions, groups, consents and sessions. Each save
// checks its input in the page's order (refusals are ValidationErrors), stores it and writes the
// audit record with the signed-in administrator as "loggedInUser".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "core/account/address_validator.hpp"
#include "core/account/email_validator.hpp"
#include "core/account/phone_validator.hpp"
#include "core/account/profile_validator.hpp"
#include "core/admin/identifier_validator.hpp"
#include "core/auth/session_lines.hpp"
#include "data/database.hpp"
#include "data/entities.hpp"

namespace quillora::security {
class InputSanitizer;
}

namespace quillora::core {

class PasswordResetService;
class TemplatedEmailSender;
class UserCreator;

inline constexpr int kUserListPageSize = 10;
inline constexpr std::size_t kMaxAttributeValueLength = 250;

// One consent as the Consents tab lists it.
struct ConsentLine {
  data::Id ConsentId = 0;
  std::string Client;
  std::string ClientDescription;
  std::string GrantedAt;
  std::string Scope;
};

// The attribute form as posted.
struct UserAttributeInput {
  std::string Key;
  std::string Value;
  bool IncludeInAccessToken = false;
  bool IncludeInIdToken = false;
};

// The new-user form as posted.
struct NewUserInput {
  std::string Email;  // as typed
  bool EmailVerified = false;
  std::string GivenName;
  std::string MiddleName;
  std::string FamilyName;
  std::string Password;
  std::string SetPasswordType;  // "now", "email" or empty
};

// Whether taking the console permission away from a user (deleting, disabling or withdrawing it)
// would leave the console without anyone who can sign in to it, or lock out the administrator
// doing it. The action stays allowed; the page warns before it.
struct ConsoleLockRisk {
  data::Id AdminWebsitePermissionId = 0;  // 0 when the system permission is missing
  bool HoldsAdminWebsite = false;         // directly or through a group, while enabled
  bool HeldThroughGroup = false;
  bool IsSelf = false;        // the user is the signed-in administrator
  bool IsLastHolder = false;  // no other enabled user holds it
  bool Locks() const { return HoldsAdminWebsite && (IsSelf || IsLastHolder); }
  // Withdrawing the direct permission alone locks only when no group grants it too.
  bool WithdrawingLocks() const { return Locks() && !HeldThroughGroup; }
};

class UserAdminService {
 public:
  // The database, clock, sanitizer, creator and reset service must outlive the service.
  UserAdminService(data::Database& db, const Clock& clock,
                   const security::InputSanitizer& sanitizer, UserCreator& creator,
                   PasswordResetService& passwordReset);

  // Creates the user of the new-user form: the address (trimmed, lower-cased, well formed, at
  // most 60 bytes, unused), the three names, and the password unless SMTP is on and "now" was
  // not chosen; without a password the hash stays empty. Audit created_user. With SMTP on and
  // "email" chosen, the user is then sent a link to set a password; a failure to send is
  // returned, the user exists all the same.
  Result<data::User> CreateUser(const data::Settings& settings, const NewUserInput& input,
                                TemplatedEmailSender& mail, std::string_view loggedInUser) const;

  // A page of 10 users; a query of blanks lists every user.
  Result<data::Page<data::User>> SearchUsers(const std::string& query, int page) const;

  // The user of the path's {userId}: "userId is required", "invalid userId: …" and "user not
  // found" are errors, not refusals.
  Result<data::User> GetUser(std::string_view userIdText) const;

  ConsoleLockRisk GetConsoleLockRisk(const data::User& user, std::string_view loggedInUser) const;

  // Sets Enabled; disabling also ends every user session of the user, which signs each browser
  // bound to one out at its next request and stops the refresh tokens bound to them. Audit
  // updated_user_details.
  Status UpdateDetails(data::User& user, bool enabled, std::string_view loggedInUser) const;
  // Checks with ProfileValidator, sanitizes the names and stores. Audit updated_user_profile.
  Status UpdateProfile(data::User& user, const ValidateProfileInput& form,
                       std::string_view loggedInUser) const;
  // Checks the address (trimmed and lower-cased by the caller) as the user's own new address, so
  // that the user's current address passes and another user's is refused; stores it sanitized
  // with the given verified flag and without a pending code. Audit updated_user_email.
  Status UpdateEmail(data::User& user, const std::string& email, bool emailVerified,
                     std::string_view loggedInUser) const;
  // Checks with PhoneValidator and stores "<code> <number>" (empty when both are), verified as
  // ticked unless the number is empty. A changed number withdraws a pending code but keeps its
  // issue time, so the resend wait still holds. Audit updated_user_phone.
  Status UpdatePhone(data::User& user, const ValidatePhoneInput& input,
                     std::string_view loggedInUser) const;
  // Checks with AddressValidator, sanitizes and stores. Audit updated_user_address.
  Status UpdateAddress(data::User& user, const ValidateAddressInput& form,
                       std::string_view loggedInUser) const;
  // A non-empty password is checked against the policy and replaces the hash (ending any pending
  // set-password code); an unticked OTP box switches OTP off. Saved and audited even when
  // nothing changed (updated_user_authentication).
  Status UpdateAuthentication(data::User& user, data::PasswordPolicy policy,
                              const std::string& newPassword, bool otpEnabled,
                              std::string_view loggedInUser) const;
  // Removes the user and every row that refers to it. Audit deleted_user.
  Status DeleteUser(const data::User& user, std::string_view loggedInUser) const;

  // Attributes. The add form trims key and value; the edit form takes them as typed.
  Result<data::UserAttribute> AddAttribute(const data::User& user, UserAttributeInput input,
                                           std::string_view loggedInUser) const;
  // The attribute of the path's {attributeId} when it belongs to the user: "attributeId is
  // required" (or `requiredMessage`), "attribute not found".
  Result<data::UserAttribute> GetAttribute(
      const data::User& user, std::string_view attributeIdText,
      std::string_view requiredMessage = "attributeId is required") const;
  Status UpdateAttribute(data::UserAttribute& attribute, const UserAttributeInput& input,
                         std::string_view loggedInUser) const;
  Status RemoveAttribute(const data::User& user, std::string_view attributeIdText,
                         std::string_view loggedInUser) const;

  // The whole set of direct permissions / group memberships, from the JSON bodies
  // {"assignedPermissionsIds": [...]} and {"assignedGroupsIds": [...]}. Additions first, then
  // removals, each audited; changes made before a failure remain.
  Status SavePermissions(const data::User& user, std::string_view body,
                         std::string_view loggedInUser) const;
  Status SaveGroups(const data::User& user, std::string_view body,
                    std::string_view loggedInUser) const;

  Result<std::vector<ConsentLine>> GetConsentLines(const data::User& user) const;
  // {"consentId": n}; the consent must be the user's. Audit deleted_user_consent.
  Status RevokeConsent(const data::User& user, std::string_view body,
                       std::string_view loggedInUser) const;

  // The sessions still valid under the settings' timeouts, newest first.
  Result<std::vector<SessionLine>> GetSessionLines(const data::User& user,
                                                   const data::Settings& settings,
                                                   std::string_view currentSessionIdentifier) const;
  // {"userSessionId": n}; the session must be the user's (valid or not). Audit
  // deleted_user_session.
  Status EndSession(const data::User& user, std::string_view body,
                    std::string_view loggedInUser) const;

 private:
  Status ValidateAttribute(const UserAttributeInput& input) const;

  data::Database& db_;
  const Clock& clock_;
  const security::InputSanitizer& sanitizer_;
  UserCreator& creator_;
  PasswordResetService& passwordReset_;
  ProfileValidator profiles_;
  AddressValidator addresses_;
  EmailValidator emails_;
  PhoneValidator phones_;
  IdentifierValidator identifiers_;
};

}  // namespace quillora::core
