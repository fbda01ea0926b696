// The e-mail and phone rules: each case names the first rule that fails.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/account/contact_service.hpp"
#include "core/account/email_validator.hpp"
#include "core/account/phone_validator.hpp"
#include "data/database.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

// "" when the status passed, else the refusal's description (a failure that is not a refusal
// shows as such).
std::string Refusal(const Status& s) {
  if (s) {
    return "";
  }
  // Returned as text, not asserted, so that another kind of failure, such as a broken lookup,
  // appears in the caller's comparison with its own message.
  if (!s.error().AsValidation()) {
    return "not a refusal: " + s.error().Message();
  }
  // Checked here so that each case ending in a refusal also proves that its code is empty.
  EXPECT_EQ(s.error().AsValidation()->code, "");
  return s.error().AsValidation()->description;
}

constexpr const char* kInvalidAddress = "Please enter a valid email address.";

// The whole text has to match, so even a trailing line feed is refused. An underscore is accepted
// before the @ but not in the domain, and letters outside ASCII are refused.
TEST(EmailValidator, AddressShape) {
  const struct {
    const char* email;
    bool valid;
  } cases[] = {
      {"ann@example.test", true},
      {"a.b_c%d+e-f@mail.example.co", true},
      {"ANN@EXAMPLE.TEST", true},
      {"ann@example.t", false},  // top-level label of one letter
      {"ann@example", false},
      {"ann@@example.test", false},
      {"ann example@example.test", false},
      {"ann@exa_mple.test", false},
      {"", false},
      {"ann@example.test\n", false},
      {"\xC3\xA9@example.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(EmailValidator::ValidateEmailAddress(c.email)),
              c.valid ? "" : kInvalidAddress)
        << c.email;
  }
}

class EmailUpdateTest : public data::testing::MigratedDbTest {};

// Runs on every engine: the "already registered" rule is a lookup.
TEST_P(EmailUpdateTest, RulesInOrder) {
  // This row gives the lookup something to find. Its address is refused for "subject-ann" but
  // accepted for "subject-other", because keeping one's own address is not a duplicate.
  data::User other;
  other.Enabled = true;
  other.Subject = "subject-other";
  other.Username = "other";
  other.Email = "taken@example.test";
  other.PasswordHash = "hash";
  ASSERT_TRUE(db().SaveUser(other));
  const EmailValidator validator(db());

  // 61 and 60 bytes.
  const std::string at61 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.test";
  const std::string at60 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@example.test";
  // The two literals differ by one letter, so their sizes are asserted; a miscount would test the
  // wrong side of the 60-byte limit.
  ASSERT_EQ(at61.size(), 61u);
  ASSERT_EQ(at60.size(), 60u);
  // The order of the rules shows where an input breaks several: 70 letters without an @ and a
  // differing confirmation violate shape, length and confirmation, yet only the shape is reported.
  const struct {
    const char* name;
    std::string email;
    std::string confirmation;
    std::string subject;
    std::string expected;
  } cases[] = {
      {"accepted", "ann@example.test", "ann@example.test", "subject-ann", ""},
      {"empty", "", "", "subject-ann", "Please enter an email address."},
      {"malformed before the length", std::string(70, 'a'), "x", "subject-ann", kInvalidAddress},
      {"60 bytes", at60, at60, "subject-ann", ""},
      {"61 bytes", at61, at61, "subject-ann",
       "The email address cannot exceed a maximum length of 60 characters."},
      {"confirmation differs", "ann@example.test", "ann@example.tes", "subject-ann",
       "The email and email confirmation entries must be identical."},
      {"another user's address", "taken@example.test", "taken@example.test", "subject-ann",
       "Apologies, but this email address is already registered."},
      {"the user's own address", "taken@example.test", "taken@example.test", "subject-other", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(validator.ValidateEmailUpdate({c.email, c.confirmation, c.subject})),
              c.expected)
        << c.name;
  }
}

// The longest phone the rules accept fits the stored column on every engine.
TEST_P(EmailUpdateTest, TheLongestAcceptedPhoneIsStoredWhole) {
  // Thirty digits, the most the rules accept. With "+358 " in front the stored value is 35
  // characters long, so a column sized for the number alone would be too short.
  const std::string number = "123456789012345678901234567890";
  // Ties the test to the validator: if the accepted length shrinks, this fails instead of the test
  // checking a number no one can enter.
  ASSERT_TRUE(PhoneValidator().ValidatePhone({"+358", number, false}));
  data::User user;
  user.Enabled = true;
  user.Subject = "subject-long-phone";
  user.Username = "longphone";
  user.PasswordHash = "hash";
  user.PhoneNumber = "+358 " + number;
  ASSERT_TRUE(db().SaveUser(user));
  // The test never sets the Id itself, so SaveUser has to fill it in on the object it is given.
  auto stored = db().GetUserById(user.Id);
  // The outer result says whether the query worked and the inner one whether a row was found; both
  // must hold before the double dereference.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->PhoneNumber, "+358 " + number);
}

QUILLORA_DB_TEST_SUITE(EmailUpdateTest);

// Country and number depend on each other: both empty is accepted, a country alone asks for a
// number, and a number alone asks for a country. The number's own rules come before the missing
// country, so 31 digits without a country get the length message.
TEST(PhoneValidator, RulesInOrder) {
  constexpr const char* kNeedsNumber =
      "The phone number field must contain a valid phone number. To remove the phone number "
      "information, please select the (blank) option from the dropdown menu for the phone "
      "country and leave the phone number field empty.";
  // A separator must stand alone between digits. "555  1234" and "555 -1234" have two in a row,
  // and "-555" and "555-" have one at an end, so all four get this message.
  constexpr const char* kBadNumber =
      "Please enter a valid number. Phone numbers can contain only digits, and may include single "
      "spaces or hyphens as separators.";
  const struct {
    const char* country;
    std::string number;
    std::string expected;
  } cases[] = {
      {"+1", "555 123-4567", ""},
      {"+44", "7700900123", ""},
      {"", "", ""},  // removes the phone
      {"+999", "555", "Phone country is invalid."},
      {"44", "555", "Phone country is invalid."},
      {"+44", "", kNeedsNumber},
      {"+44", "555  1234", kBadNumber},
      {"+44", "+44 555", kBadNumber},
      {"+44", "555 CALL", kBadNumber},
      {"+44", "555-", kBadNumber},
      {"+44", "-555", kBadNumber},
      {"+44", "555 -1234", kBadNumber},
      {"+44", std::string(30, '1'), ""},
      {"+44", std::string(31, '1'),
       "The maximum allowed length for a phone number is 30 characters."},
      // The pattern is checked before the length: a long malformed number names the pattern.
      {"+44", "1111111111111111111111111111111111111111x", kBadNumber},
      {"", "555 123-4567", "You must select a country for your phone number."},
      {"", std::string(31, '1'), "The maximum allowed length for a phone number is 30 characters."},
  };
  const PhoneValidator validator;
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(validator.ValidatePhone({c.country, c.number, false})), c.expected)
        << "'" << c.country << "' '" << c.number << "'";
  }
}

TEST(ResendWait, WholeSecondsLeftFractionsDropped) {
  using namespace std::chrono;
  // A fixed start, with the current time passed in as well, keeps the test independent of the
  // clock.
  const TimePoint issued{seconds(1000)};
  const struct {
    milliseconds elapsed;
    long long wait;
  } cases[] = {
      {milliseconds(0), 90},     {seconds(30), 60}, {milliseconds(30'500), 59}, {seconds(89), 1},
      {milliseconds(89'001), 0}, {seconds(90), 0},  {seconds(500), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResendWaitSeconds(issued, issued + c.elapsed, seconds(90)), c.wait)
        << c.elapsed.count();
  }
}

}  // namespace
}  // namespace quillora::core
