/*
 * Carries out the console's work on users: creating and finding them, editing their data, and
 * managing their attributes, permissions, groups, consents and sessions. Edits of a user's own
 * fields share one path: check the input, change the loaded User, save it, then write the audit
 * entry, so a failed save leaves no entry. JSON bodies are decoded in full before anything is
 * stored. Attributes, consents and sessions named by id are matched to the user before they are
 * removed.
 */
#include "core/admin/user_admin_service.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "common/try.hpp"
#include "core/account/account_codes.hpp"
#include "core/account/apply_user_forms.hpp"
#include "core/account/password_reset_service.hpp"
#include "core/account/password_validator.hpp"
#include "core/account/user_creator.hpp"
#include "core/admin/admin_rules.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "security/sanitizer.hpp"

namespace quillora::core {
namespace {

constexpr std::string_view kSystemResource = "authserver";
constexpr std::string_view kAdminWebsitePermission = "admin-website";

log::AuditValue AuditId(data::Id id) {
  return static_cast<std::int64_t>(id);
}

// Reads user.Id, so the user must already be stored. Callers add their own member, such as
// permissionId, to the returned details.
log::AuditDetails UserAudit(const data::User& user, std::string_view loggedInUser) {
  return {{"userId", AuditId(user.Id)}, {"loggedInUser", std::string(loggedInUser)}};
}

// The save is passed as an argument, so it has already run when this body starts. The event is
// logged only if it succeeded; a failure goes back unchanged.
Status Saved(Status saved, std::string_view event, const log::AuditDetails& details) {
  if (!saved) {
    return saved;
  }
  log::LogAudit(event, details);
  return {};
}

// A JSON object body; anything else is an error.
Result<nlohmann::json> DecodeObject(std::string_view body) {
  // With exceptions switched off, text that is not JSON parses to a discarded value, which is no
  // object either. The one check below therefore covers malformed text as well as arrays and bare
  // values.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) {
    return Fail("unable to decode the request body: not a JSON object");
  }
  return json;
}

// The list member `name` of the body as ids; absent or null is the empty list.
Result<std::vector<data::Id>> DecodeIdList(std::string_view body, std::string_view name) {
  QUILLORA_TRY(const nlohmann::json json, DecodeObject(body));
  std::vector<data::Id> ids;
  auto list = json.find(name);
  if (list == json.end() || list->is_null()) {
    return ids;
  }
  if (!list->is_array()) {
    return Fail("unable to decode the request body: " + std::string(name) + " is not an array");
  }
  for (const auto& item : *list) {
    // The parser stores whole numbers without a minus sign as unsigned, so 7 passes while -7, 7.5
    // and "7" fail the whole list. Zero passes here, unlike in PositiveId, and is left to the
    // caller's lookup.
    if (!item.is_number_unsigned()) {
      return Fail("unable to decode the request body: " + std::string(name) +
                  " holds something other than an id");
    }
    ids.push_back(item.get<data::Id>());
  }
  return ids;
}

// The member `name` when it is a positive whole number; nullopt otherwise.
std::optional<data::Id> PositiveId(const nlohmann::json& json, std::string_view name) {
  auto it = json.find(name);
  // The tests run left to right, so the value is read only from a member that exists and is
  // unsigned. A missing, negative, fractional or zero member gives nullopt, which each caller
  // turns into its own error.
  if (it == json.end() || !it->is_number_unsigned() || it->get<data::Id>() == 0) {
    return std::nullopt;
  }
  return it->get<data::Id>();
}

bool Contains(const std::vector<data::Id>& ids, data::Id id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

UserAdminService::UserAdminService(data::Database& db, const Clock& clock,
                                   const security::InputSanitizer& sanitizer, UserCreator& creator,
                                   PasswordResetService& passwordReset)
    : db_(db),
      clock_(clock),
      sanitizer_(sanitizer),
      creator_(creator),
      passwordReset_(passwordReset),
      profiles_(db, clock),
      addresses_(db),
      emails_(db) {}

// The checks run in order and the first failure is returned before a user is created. Hashing
// comes after them all, so no hash is computed for a form that is refused.
Result<data::User> UserAdminService::CreateUser(const data::Settings& settings,
                                                const NewUserInput& input,
                                                TemplatedEmailSender& mail,
                                                std::string_view loggedInUser) const {
  // Normalised first, so that the duplicate lookup, the new user and the audit entry use one
  // spelling, whatever capitals or outer spaces were typed.
  const std::string email = LowerAscii(TrimSpace(input.Email));
  if (email.empty()) {
    return FailValidation("", "The email address cannot be empty.");
  }
  QUILLORA_CHECK(EmailValidator::ValidateEmailAddress(email));
  if (email.size() > 60) {
    return FailValidation("", "The email address cannot exceed a maximum length of 60 characters.");
  }
  QUILLORA_TRY(const auto existing, db_.GetUserByEmail(email));
  if (existing) {
    return FailValidation("", "The email address is already in use.");
  }
  QUILLORA_CHECK(ProfileValidator::ValidateName(input.GivenName, "given name"));
  QUILLORA_CHECK(ProfileValidator::ValidateName(input.MiddleName, "middle name"));
  QUILLORA_CHECK(ProfileValidator::ValidateName(input.FamilyName, "family name"));
  // With SMTP off no link can be mailed, so a password is required whatever SetPasswordType says.
  // With SMTP on and the type "email", no password is checked and the user is created with an
  // empty hash.
  const bool passwordNow = !settings.SMTPEnabled || input.SetPasswordType == "now";
  std::string hash;
  if (passwordNow) {
    QUILLORA_CHECK(PasswordValidator::ValidatePassword(settings.PasswordPolicy, input.Password));
    QUILLORA_TRY(hash, security::HashPassword(input.Password));
  }
  QUILLORA_TRY(data::User user,
               creator_.CreateUser({email, input.EmailVerified, hash, input.GivenName,
                                    input.MiddleName, input.FamilyName}));
  log::LogAudit("created_user", {{"email", email}, {"loggedInUser", std::string(loggedInUser)}});
  // Comes last because the link needs the created user. A failure here is returned as an error
  // although the user stays created and audited.
  if (settings.SMTPEnabled && input.SetPasswordType == "email") {
    QUILLORA_CHECK(passwordReset_.SendSetPasswordLink(settings, user, mail));
  }
  return user;
}

Result<data::Page<data::User>> UserAdminService::SearchUsers(const std::string& query,
                                                             int page) const {
  return db_.SearchUsersPaginated(query, page, kUserListPageSize);
}

// Turns the database's empty answer into an error, so a caller that gets a value holds a stored
// user and needs no further test.
Result<data::User> UserAdminService::GetUser(std::string_view userIdText) const {
  QUILLORA_TRY(const data::Id id, ParseRecordId(userIdText, "userId"));
  QUILLORA_TRY(auto user, db_.GetUserById(id));
  if (!user) {
    return Fail("user not found");
  }
  return std::move(*user);
}

// Works out whether the user holds the admin-website permission of the authserver resource,
// directly or through a group, and whether no one else does. It reads user.Permissions,
// user.Groups and each group's Permissions as passed in, so the caller must have loaded them. A
// lookup that fails, or that finds no such resource or permission, ends early with only IsSelf
// worked out.
ConsoleLockRisk UserAdminService::GetConsoleLockRisk(const data::User& user,
                                                     std::string_view loggedInUser) const {
  ConsoleLockRisk risk;
  // Without the first test, a user with an empty Subject would count as the logged-in one whenever
  // loggedInUser is empty.
  risk.IsSelf = !loggedInUser.empty() && user.Subject == loggedInUser;
  auto resource = db_.GetResourceByResourceIdentifier(std::string(kSystemResource));
  if (!resource || !*resource) {
    return risk;
  }
  auto permissions = db_.GetPermissionsByResourceId((*resource)->Id);
  if (!permissions) {
    return risk;
  }
  auto admin = std::find_if(permissions->begin(), permissions->end(), [](const auto& p) {
    return p.PermissionIdentifier == kAdminWebsitePermission;
  });
  if (admin == permissions->end()) {
    return risk;
  }
  const auto holds = [&](const std::vector<data::Permission>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const data::Permission& p) { return p.Id == admin->Id; });
  };
  risk.AdminWebsitePermissionId = admin->Id;
  risk.HeldThroughGroup = std::any_of(user.Groups.begin(), user.Groups.end(),
                                      [&](const data::Group& g) { return holds(g.Permissions); });
  // A disabled user does not count as a holder, so this can be false while HeldThroughGroup is
  // true. The count below is then skipped and IsLastHolder keeps its default.
  risk.HoldsAdminWebsite = user.Enabled && (holds(user.Permissions) || risk.HeldThroughGroup);
  if (risk.HoldsAdminWebsite) {
    // A failed count warns rather than stays silent.
    auto others = db_.CountEnabledUsersWithPermission(admin->Id, user.Id);
    // With 0 other enabled holders this user is the last one; with 1 or more the flag is false.
    risk.IsLastHolder = !others || *others == 0;
  }
  return risk;
}

Status UserAdminService::UpdateDetails(data::User& user, bool enabled,
                                       std::string_view loggedInUser) const {
  // Must be read before Enabled is overwritten. Only the step from enabled to disabled ends the
  // sessions; saving a user who was already disabled does not touch them.
  const bool disabling = user.Enabled && !enabled;
  user.Enabled = enabled;
  // The disabled state is stored before the sessions are deleted. In the opposite order a session
  // could start in between, while the account still counts as enabled.
  QUILLORA_CHECK(db_.SaveUser(user));
  if (disabling) {
    QUILLORA_CHECK(db_.DeleteUserSessionsByUserId(user.Id));
  }
  log::LogAudit("updated_user_details", UserAudit(user, loggedInUser));
  return {};
}

Status UserAdminService::UpdateProfile(data::User& user, const ValidateProfileInput& form,
                                       std::string_view loggedInUser) const {
  // The check gets a copy that carries the loaded user's Subject, so a Subject in the form has no
  // say in it. The form is applied only after the check has passed, which leaves the user
  // unchanged on a refusal.
  ValidateProfileInput checked = form;
  checked.Subject = user.Subject;
  QUILLORA_CHECK(profiles_.ValidateProfile(checked));
  ApplyProfileForm(form, sanitizer_, user);
  return Saved(db_.SaveUser(user), "updated_user_profile", UserAudit(user, loggedInUser));
}

Status UserAdminService::UpdateEmail(data::User& user, const std::string& email, bool emailVerified,
                                     std::string_view loggedInUser) const {
  // The one address is passed as the first two values of the check's input, so these are equal
  // whatever was typed.
  QUILLORA_CHECK(emails_.ValidateEmailUpdate({email, email, user.Subject}));
  user.Email = sanitizer_.Sanitize(email);
  user.EmailVerified = emailVerified;
  // A pending code is dropped on each save, even if the address stays the same, so a code issued
  // earlier cannot verify the address set here.
  user.EmailVerificationCodeEncrypted.clear();
  user.EmailVerificationCodeIssuedAt.reset();
  return Saved(db_.SaveUser(user), "updated_user_email", UserAudit(user, loggedInUser));
}

Status UserAdminService::UpdatePhone(data::User& user, const ValidatePhoneInput& input,
                                     std::string_view loggedInUser) const {
  QUILLORA_CHECK(phones_.ValidatePhone(input));
  // Joined with one space and trimmed outside: "+44" and "123" give "+44 123", and two empty
  // inputs give an empty text, which removes the number.
  const std::string phone(TrimSpace(input.PhoneNumberCountry + " " + input.PhoneNumber));
  // Has to come before PhoneNumber is overwritten, and compares the same joined form that is
  // stored. Saving an unchanged number keeps its pending code.
  if (phone != user.PhoneNumber) {
    // A code sent to the old number must not verify the new one.
    user.PhoneNumberVerificationCodeEncrypted.clear();
  }
  user.PhoneNumber = phone;
  // An empty number is stored as unverified even when the input asks for verified.
  user.PhoneNumberVerified = input.PhoneNumberVerified && !phone.empty();
  return Saved(db_.SaveUser(user), "updated_user_phone", UserAudit(user, loggedInUser));
}

Status UserAdminService::UpdateAddress(data::User& user, const ValidateAddressInput& form,
                                       std::string_view loggedInUser) const {
  // Checked before the form is applied, so a refusal leaves the loaded user as it was.
  QUILLORA_CHECK(addresses_.ValidateAddress(form));
  ApplyAddressForm(form, sanitizer_, user);
  return Saved(db_.SaveUser(user), "updated_user_address", UserAudit(user, loggedInUser));
}

Status UserAdminService::UpdateAuthentication(data::User& user, data::PasswordPolicy policy,
                                              const std::string& newPassword, bool otpEnabled,
                                              std::string_view loggedInUser) const {
  // An empty password means keep the present one, so the OTP setting can be changed alone.
  if (!newPassword.empty()) {
    QUILLORA_CHECK(PasswordValidator::ValidatePassword(policy, newPassword));
    QUILLORA_TRY(user.PasswordHash, security::HashPassword(newPassword));
    // A reset code issued before this change is withdrawn, so that it cannot be used to replace
    // the password just set.
    user.ForgotPasswordCodeEncrypted.clear();
    user.ForgotPasswordCodeIssuedAt.reset();
  }
  // OTP can only be switched off here: otpEnabled true for a user without it changes nothing,
  // since this path has no secret to store. The secret is erased with the flag, so a later
  // activation cannot fall back on the old one.
  if (user.OTPEnabled && !otpEnabled) {
    user.OTPEnabled = false;
    user.OTPSecret.clear();
  }
  return Saved(db_.SaveUser(user), "updated_user_authentication", UserAudit(user, loggedInUser));
}

Status UserAdminService::DeleteUser(const data::User& user, std::string_view loggedInUser) const {
  return Saved(db_.DeleteUser(user), "deleted_user", UserAudit(user, loggedInUser));
}

// Shared by AddAttribute and UpdateAttribute; it changes nothing and trims nothing. An empty value
// is accepted, and so is one of exactly kMaxAttributeValueLength.
Status UserAdminService::ValidateAttribute(const UserAttributeInput& input) const {
  if (input.Key.empty()) {
    return FailValidation("", "Attribute key is required");
  }
  QUILLORA_CHECK(identifiers_.ValidateIdentifier(input.Key, false));
  if (input.Value.size() > kMaxAttributeValueLength) {
    return FailValidation("", "The attribute value cannot exceed a maximum length of " +
                                  std::to_string(kMaxAttributeValueLength) +
                                  " characters. Please make the value shorter.");
  }
  return {};
}

Result<data::UserAttribute> UserAdminService::AddAttribute(const data::User& user,
                                                           UserAttributeInput input,
                                                           std::string_view loggedInUser) const {
  // The input is taken by value so that it can be trimmed in place. Trimming before the check
  // makes a key of spaces fail as missing and keeps outer spaces out of the length limit.
  input.Key = std::string(TrimSpace(input.Key));
  input.Value = std::string(TrimSpace(input.Value));
  QUILLORA_CHECK(ValidateAttribute(input));
  data::UserAttribute attribute;
  attribute.Key = input.Key;
  attribute.Value = input.Value;
  attribute.IncludeInAccessToken = input.IncludeInAccessToken;
  attribute.IncludeInIdToken = input.IncludeInIdToken;
  attribute.UserId = user.Id;
  QUILLORA_CHECK(db_.SaveUserAttribute(attribute));
  log::AuditDetails details = UserAudit(user, loggedInUser);
  // Read after the save, because nothing here gives the new attribute an id before it.
  details["userAttributeId"] = AuditId(attribute.Id);
  log::LogAudit("added_user_attribute", details);
  return attribute;
}

Result<data::UserAttribute> UserAdminService::GetAttribute(const data::User& user,
                                                           std::string_view attributeIdText,
                                                           std::string_view requiredMessage) const {
  if (attributeIdText.empty()) {
    return Fail(std::string(requiredMessage));
  }
  QUILLORA_TRY(const data::Id id, ParseRecordId(attributeIdText, "attributeId"));
  QUILLORA_TRY(auto attribute, db_.GetUserAttributeById(id));
  // Another user's attribute gets the same answer as one that does not exist, so the message does
  // not tell the two apart.
  if (!attribute || attribute->UserId != user.Id) {
    return Fail("attribute not found");
  }
  return std::move(*attribute);
}

// The check comes before the assignments, so a refusal leaves the attribute as loaded. Id and
// UserId are not assigned, so the record keeps its owner, and the audit entry takes both from it.
Status UserAdminService::UpdateAttribute(data::UserAttribute& attribute,
                                         const UserAttributeInput& input,
                                         std::string_view loggedInUser) const {
  QUILLORA_CHECK(ValidateAttribute(input));
  attribute.Key = input.Key;
  attribute.Value = input.Value;
  attribute.IncludeInAccessToken = input.IncludeInAccessToken;
  attribute.IncludeInIdToken = input.IncludeInIdToken;
  QUILLORA_CHECK(db_.SaveUserAttribute(attribute));
  log::LogAudit("updated_user_attribute", {{"userId", AuditId(attribute.UserId)},
                                           {"userAttributeId", AuditId(attribute.Id)},
                                           {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status UserAdminService::RemoveAttribute(const data::User& user, std::string_view attributeIdText,
                                         std::string_view loggedInUser) const {
  // Loading through GetAttribute, instead of deleting by the parsed id, limits the deletion to
  // attributes of this user.
  QUILLORA_TRY(const data::UserAttribute attribute,
               GetAttribute(user, attributeIdText, "attribute id is required"));
  QUILLORA_CHECK(db_.DeleteUserAttributeById(attribute.Id));
  log::AuditDetails details = UserAudit(user, loggedInUser);
  details["userAttributeId"] = AuditId(attribute.Id);
  log::LogAudit("deleted_user_attribute", details);
  return {};
}

// Stores only the differences between the list and user.Permissions, which must be loaded:
// additions first, then removals. With 1 and 2 held and the list 2, 3, 3, it skips 2, adds 3 once
// and deletes 1. An empty list removes them all. Each change is stored and audited by itself, so
// an error part way keeps the changes already made.
Status UserAdminService::SavePermissions(const data::User& user, std::string_view body,
                                         std::string_view loggedInUser) const {
  QUILLORA_TRY(const std::vector<data::Id> ids, DecodeIdList(body, "assignedPermissionsIds"));
  std::vector<data::Id> held;
  for (const data::Permission& p : user.Permissions) {
    held.push_back(p.Id);
  }
  const auto audit = [&](std::string_view event, data::Id permissionId) {
    log::AuditDetails details = UserAudit(user, loggedInUser);
    details["permissionId"] = AuditId(permissionId);
    log::LogAudit(event, details);
  };
  for (const data::Id id : ids) {
    if (Contains(held, id)) {
      continue;
    }
    QUILLORA_TRY(const auto permission, db_.GetPermissionById(id));
    if (!permission) {
      return Fail("permission not found");
    }
    QUILLORA_CHECK(db_.AddUserPermission(user.Id, id));
    // Recorded at once, so that an id repeated in the list is skipped the second time.
    held.push_back(id);
    audit("added_user_permission", id);
  }
  // Reached only when each listed id is held or was just added, so an unknown id returns before
  // any permission is taken away.
  for (const data::Permission& p : user.Permissions) {
    if (!Contains(ids, p.Id)) {
      QUILLORA_CHECK(db_.DeleteUserPermission(user.Id, p.Id));
      audit("deleted_user_permission", p.Id);
    }
  }
  return {};
}

// Works like SavePermissions, with user.Groups as the state to compare against: for a member of 4
// and 5, the list 5, 6 adds group 6 and then removes the user from 4. Changes made before an error
// stay here too.
Status UserAdminService::SaveGroups(const data::User& user, std::string_view body,
                                    std::string_view loggedInUser) const {
  QUILLORA_TRY(const std::vector<data::Id> ids, DecodeIdList(body, "assignedGroupsIds"));
  std::vector<data::Id> memberOf;
  for (const data::Group& g : user.Groups) {
    memberOf.push_back(g.Id);
  }
  const auto audit = [&](std::string_view event, data::Id groupId) {
    log::AuditDetails details = UserAudit(user, loggedInUser);
    details["groupId"] = AuditId(groupId);
    log::LogAudit(event, details);
  };
  for (const data::Id id : ids) {
    if (Contains(memberOf, id)) {
      continue;
    }
    QUILLORA_TRY(const auto group, db_.GetGroupById(id));
    if (!group) {
      return Fail("group not found");
    }
    QUILLORA_CHECK(db_.AddUserToGroup(user, *group));
    memberOf.push_back(id);
    audit("user_added_to_group", id);
  }
  for (const data::Group& g : user.Groups) {
    if (Contains(ids, g.Id)) {
      continue;
    }
    // RemoveUserFromGroup takes a group record, not an id, so the group is read again. One deleted
    // since the user was loaded ends the save with an error.
    QUILLORA_TRY(const auto group, db_.GetGroupById(g.Id));
    if (!group) {
      return Fail("group not found");
    }
    QUILLORA_CHECK(db_.RemoveUserFromGroup(user, *group));
    audit("user_removed_from_group", g.Id);
  }
  return {};
}

Result<std::vector<ConsentLine>> UserAdminService::GetConsentLines(const data::User& user) const {
  QUILLORA_TRY(const auto consents, db_.GetConsentsByUserId(user.Id));
  std::vector<ConsentLine> lines;
  for (const data::UserConsent& c : consents) {
    ConsentLine line;
    line.ConsentId = c.Id;
    line.Client = c.Client.ClientIdentifier;
    line.ClientDescription = c.Client.Description;
    // GrantedAt may be unset and must be tested before it is read; such a consent is still listed,
    // with an empty time.
    line.GrantedAt = c.GrantedAt ? FormatRfc1123(*c.GrantedAt) : "";
    line.Scope = c.Scope;
    lines.push_back(std::move(line));
  }
  return lines;
}

Status UserAdminService::RevokeConsent(const data::User& user, std::string_view body,
                                       std::string_view loggedInUser) const {
  QUILLORA_TRY(const nlohmann::json json, DecodeObject(body));
  const std::optional<data::Id> consentId = PositiveId(json, "consentId");
  if (!consentId) {
    return Fail("could not find consent id to revoke");
  }
  QUILLORA_TRY(const auto consents, db_.GetConsentsByUserId(user.Id));
  // DeleteUserConsent is given only an id, so ownership has to be settled here. An id outside this
  // user's list, including a consent that is already gone, gets the error below.
  const bool owned = std::any_of(consents.begin(), consents.end(),
                                 [&](const data::UserConsent& c) { return c.Id == *consentId; });
  if (!owned) {
    return Fail("unable to revoke consent with id " + std::to_string(*consentId) +
                " because it doesn't belong to user id " + std::to_string(user.Id));
  }
  QUILLORA_CHECK(db_.DeleteUserConsent(*consentId));
  log::AuditDetails details = UserAudit(user, loggedInUser);
  details["consentId"] = AuditId(*consentId);
  log::LogAudit("deleted_user_consent", details);
  return {};
}

Result<std::vector<SessionLine>> UserAdminService::GetSessionLines(
    const data::User& user, const data::Settings& settings,
    std::string_view currentSessionIdentifier) const {
  QUILLORA_TRY(const auto sessions, db_.GetUserSessionsByUserId(user.Id));
  // The clock is read once for the whole list, so the sessions are all judged at the same moment.
  return ListedSessionLines(sessions, settings, clock_.Now(), currentSessionIdentifier);
}

Status UserAdminService::EndSession(const data::User& user, std::string_view body,
                                    std::string_view loggedInUser) const {
  QUILLORA_TRY(const nlohmann::json json, DecodeObject(body));
  const std::optional<data::Id> sessionId = PositiveId(json, "userSessionId");
  if (!sessionId) {
    return Fail("could not find user session id to revoke");
  }
  // Tested by hand instead of with QUILLORA_TRY, so that a fixed text replaces the database's own
  // error.
  auto sessions = db_.GetUserSessionsByUserId(user.Id);
  if (!sessions) {
    return Fail("could not fetch user sessions from db");
  }
  // The same ownership rule as in RevokeConsent: DeleteUserSession gets no user, so a session of
  // someone else has to be stopped before it.
  const bool owned = std::any_of(sessions->begin(), sessions->end(),
                                 [&](const data::UserSession& s) { return s.Id == *sessionId; });
  if (!owned) {
    return Fail("unable to end user session with id " + std::to_string(*sessionId) +
                " because it doesn't belong to user id " + std::to_string(user.Id));
  }
  QUILLORA_CHECK(db_.DeleteUserSession(*sessionId));
  log::LogAudit("deleted_user_session", {{"userSessionId", AuditId(*sessionId)},
                                         {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

}  // namespace quillora::core
