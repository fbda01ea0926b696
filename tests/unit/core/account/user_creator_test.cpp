/*
 * Runs account creation, and the registration that ends in it, against a migrated database.
 * Creating a user needs the account permission of the system resource, so each test that expects
 * success calls AddSystemResource first. The registration test follows one address from Register
 * through the captured mail and its code to Activate, which creates the user with the same
 * UserCreator. It moves a manual clock between the steps, so both sides of the expiry limit are
 * hit exactly and without waiting.
 */
#include "core/account/user_creator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/account/registration_service.hpp"
#include "data/database.hpp"
#include "security/crypto.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

using data::testing::MigratedDbTest;

// Leaves every other field at its default, for tests that care only whether a user is created.
CreateUserInput OnlyEmail(const std::string& email) {
  CreateUserInput input;
  input.Email = email;
  return input;
}

// Stands in for the mail sender: it reports success and keeps each message in sending order, so a
// test can count the mails and read the codes out of them.
class CapturedEmails final : public TemplatedEmailSender {
 public:
  Status Send(const TemplatedEmail& email) override {
    sent.push_back(email);
    return {};
  }
  std::vector<TemplatedEmail> sent;
};

// The system resource with the given permissions, as the seed leaves it (or not).
class UserCreatorTest : public MigratedDbTest {
 protected:
  // The resource is saved first because each permission needs the Id that saving gives it. An
  // empty list would leave a resource without permissions.
  void AddSystemResource(const std::vector<std::string>& permissions) {
    data::Resource resource;
    resource.ResourceIdentifier = "authserver";
    ASSERT_TRUE(db().SaveResource(resource));
    for (const std::string& identifier : permissions) {
      data::Permission permission;
      permission.PermissionIdentifier = identifier;
      permission.ResourceId = resource.Id;
      ASSERT_TRUE(db().SavePermission(permission));
    }
  }

  // Takes everything after "code=" up to the end of the link, so the code must be the link's last
  // part. The + 5 skips the five characters of "code=" itself.
  std::string Code(const TemplatedEmail& email) {
    const std::string& link = email.Data.at("link");
    return link.substr(link.find("code=") + 5);
  }

  security::SystemRandom random_;
  // Millisecond-aligned, as the database keeps times.
  ManualClock clock_{TimePoint{} + std::chrono::milliseconds(1'705'223'103'123)};
};

// Three permissions exist on the resource so that the test can tell "the account permission" from
// "all of them" or "the first one": manage-account is neither first nor last.
TEST_P(UserCreatorTest, GivesExactlyTheAccountPermission) {
  AddSystemResource({"userinfo", "manage-account", "admin-website"});
  UserCreator creator(db(), random_);
  CreateUserInput input;
  input.Email = "ann@example.test";
  input.EmailVerified = true;
  input.PasswordHash = "$2a$10$hash";
  input.GivenName = "Ann";
  input.MiddleName = "B.";
  input.FamilyName = "Cole";
  auto created = creator.CreateUser(input);
  ASSERT_TRUE(created) << created.error().Message();
  auto other = creator.CreateUser(OnlyEmail("bob@example.test"));
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(created->Subject, other->Subject);

  // Read back from the database, so the checks cover what was stored and not just the object
  // CreateUser returned.
  const auto stored = db().GetUserByEmail("ann@example.test").value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Subject, created->Subject);
  EXPECT_EQ(stored->Subject.size(), 36u);
  EXPECT_TRUE(stored->Enabled);
  EXPECT_TRUE(stored->EmailVerified);
  EXPECT_EQ(stored->PasswordHash, "$2a$10$hash");
  EXPECT_EQ(stored->GetFullName(), "Ann B. Cole");
  // ASSERT, not EXPECT, because the next line indexes the first element.
  ASSERT_EQ(stored->Permissions.size(), 1u);
  EXPECT_EQ(stored->Permissions[0].PermissionIdentifier, "manage-account");
}

TEST_P(UserCreatorTest, FailsWithoutTheAccountPermission) {
  UserCreator creator(db(), random_);
  // The order matters, as a resource once added stays: the first round has no system resource at
  // all, the second has one without manage-account. Both must give the same error.
  for (bool withResource : {false, true}) {
    if (withResource) {
      AddSystemResource({"userinfo"});
    }
    auto created = creator.CreateUser(OnlyEmail("ann@example.test"));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Message(), "unable to find the account permission");
  }
  // Neither failed attempt may leave a user behind without its permission.
  EXPECT_FALSE(db().GetUserByEmail("ann@example.test").value());
}

// The pre-registration's issue time goes through the database and back: a link is good for
// exactly 300 seconds, and a stale pre-registration gives way to a new one on the same row.
TEST_P(UserCreatorTest, PreRegistrationLifetimeOnTheStoredTime) {
  // Needed although nothing is created until the end: Activate makes the user and would fail
  // without the permission.
  AddSystemResource({"manage-account"});
  UserCreator creator(db(), random_);
  RegistrationService registration(db(), creator, clock_, random_, "https://id.example");
  data::Settings settings;
  settings.SelfRegistrationEnabled = true;
  settings.SelfRegistrationRequiresEmailVerification = true;
  settings.SMTPEnabled = true;
  settings.AESEncryptionKey = std::string(32, 'k');
  CapturedEmails mail;
  const RegisterInput input{
      .Email = "dee@example.test", .Password = "passw0rd", .PasswordConfirmation = "passw0rd"};

  ASSERT_TRUE(registration.Register(settings, input, mail));
  const auto first = db().GetPreRegistrationByEmail("dee@example.test").value();
  ASSERT_TRUE(first);
  // At exactly 300 seconds the first pre-registration is still live, so registering again is
  // refused as a validation error.
  clock_.Advance(std::chrono::seconds(300));
  auto held = registration.Register(settings, input, mail);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().IsValidation());
  // One millisecond more, the smallest step the stored time can show, makes it 300.001 seconds old
  // and therefore stale.
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(registration.Register(settings, input, mail));
  const auto second = db().GetPreRegistrationByEmail("dee@example.test").value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Id, first->Id);
  // Exact equality works only because the clock starts on a whole millisecond; a finer time would
  // come back from the database cut short.
  EXPECT_EQ(second->VerificationCodeIssuedAt, clock_.Now());
  EXPECT_EQ(Count(db(), "pre_registrations"), 1);
  // Three calls to Register but two mails: the refused one sent nothing.
  ASSERT_EQ(mail.sent.size(), 2u);
  EXPECT_NE(Code(mail.sent[0]), Code(mail.sent[1]));

  // The new code gets the full lifetime counted from its own issue time, and the last moment of it
  // still activates.
  clock_.Advance(std::chrono::seconds(300));
  auto activated = registration.Activate(settings, "dee@example.test", Code(mail.sent[1]));
  ASSERT_TRUE(activated) << activated.error().Message();
  EXPECT_FALSE(*activated);
  EXPECT_TRUE(db().GetUserByEmail("dee@example.test").value());
  // Activation uses up the pre-registration, so no row is left once the user exists.
  EXPECT_EQ(Count(db(), "pre_registrations"), 0);
}

QUILLORA_DB_TEST_SUITE(UserCreatorTest);

}  // namespace
}  // namespace quillora::core
