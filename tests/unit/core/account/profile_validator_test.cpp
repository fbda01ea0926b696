// The profile rules against a real database (the user-name check reads it), on every engine.
#include "core/account/profile_validator.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "data/database.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

using namespace std::chrono;

// 2024-05-01 12:00:00 UTC.
const TimePoint kNow = sys_days{year{2024} / 5 / 1} + hours(12);

// The expected texts are compared whole with the refusal's description, so any rewording in the
// validator fails these tests and has to be repeated here.
constexpr const char* kUsernameRule =
    "Usernames must start with a letter and consist only of letters, numbers, and underscores. "
    "They must be between 2 and 24 characters long.";
constexpr const char* kNicknameRule =
    "Nicknames must start with a letter and consist only of letters, numbers, and underscores. "
    "They must be between 2 and 24 characters long.";
constexpr const char* kTaken = "Sorry, this username is already taken.";
constexpr const char* kBadWebsite = "Please enter a valid website URL.";
constexpr const char* kLongWebsite =
    "Please ensure the website URL is no longer than 96 characters.";
constexpr const char* kBadDate = "The date of birth is invalid. Please use the format YYYY-MM-DD.";
constexpr const char* kFutureDate = "The date of birth can't be in the future.";

// Takes the same field text that is handed to ValidateName, so the expected message also proves
// which of the three name fields was refused.
std::string NameRule(const std::string& field) {
  return "Please enter a valid " + field +
         ". It should contain only letters, spaces, hyphens, and apostrophes and be between 2 "
         "and 48 characters in length.";
}

// Counts pieces, not bytes: Repeat("\xC3\xA9", 48) is 48 letters in 96 bytes. A count of zero or
// less gives "".
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

// "" when accepted, else the refusal's description (a database failure fails the test).
std::string Outcome(const Status& status) {
  if (status) {
    return "";
  }
  const auto& refusal = status.error().AsValidation();
  // EXPECT only records the failure and goes on, so the refusal still has to be tested before it
  // is dereferenced below.
  EXPECT_TRUE(refusal.has_value()) << status.error().Message();
  if (!refusal) {
    // The marker keeps a database failure from passing for an accepted profile or for one of the
    // expected refusals.
    return "<error> " + status.error().Message();
  }
  // Profile refusals carry a description only; one that came with a code would fail here in
  // whichever case produced it.
  EXPECT_EQ(refusal->code, "");
  return refusal->description;
}

// ValidateName is static and needs neither database nor clock, so this is a plain TEST that runs
// once. An empty name is accepted, which makes the three name fields optional; the minimum of two
// characters applies only once something is typed.
TEST(ValidateName, LettersOfAnyScriptBlanksApostrophesAndHyphens) {
  // The limits sit at 2 and 48 characters and count letters, not bytes. Two bytes that form one
  // letter are therefore too short, while 96 bytes that form 48 letters still fit. Bytes that are
  // not UTF-8 are refused with the same message as a forbidden character.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"", true},
      {"Al", true},
      {"Jos\xC3\xA9 Mar\xC3\xAD"
       "a",
       true},  // José María
      {"O'Neil-Smith", true},
      {"\xE6\x9D\x8E\xE5\xB0\x8F\xE9\xBE\x8D", true},  // 李小龍
      {"\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0", true},      // Анна
      {Repeat("\xC3\xA9", 48), true},                  // 48 characters, 96 bytes: characters count
      {Repeat("a", 48), true},
      {Repeat("a", 49), false},
      {"A", false},
      {"\xC3\xA9", false},  // one two-byte letter
      {"Ann3", false},
      {"Ann_Lee", false},
      {"<b>Ann</b>", false},
      {"Ann.", false},
      {"\xFF\xFE", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    const Status s = ProfileValidator::ValidateName(c.name, "given name");
    EXPECT_EQ(Outcome(s), c.valid ? "" : NameRule("given name")) << c.name;
  }
  // A second field text shows that the message is built from the argument and is not fixed to the
  // given name.
  EXPECT_EQ(Outcome(ProfileValidator::ValidateName("1", "middle name")), NameRule("middle name"));
}

// Codes are read as numbers, not compared as text: "02" counts as 2 and "+1" as 1. A leading
// blank, a number outside 0 to 2 and one too long for an integer are all refused.
TEST(GenderCodes, FormCodesAndStoredWords) {
  const struct {
    std::string code;
    // An empty word marks a code that must be refused: GenderFromCode then gives "" and
    // ParseGenderCode gives no value.
    std::string word;
  } cases[] = {
      {"0", "female"},
      {"1", "male"},
      {"2", "other"},
      {"02", "other"},
      {"+1", "male"},
      {"3", ""},
      {"-1", ""},
      {"", ""},
      {"x", ""},
      {" 1", ""},
      {"99999999999999999999", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenderFromCode(c.code), c.word) << c.code;
    EXPECT_EQ(ParseGenderCode(c.code).has_value(), !c.word.empty()) << c.code;
  }
  EXPECT_EQ(GenderCodeOf("female"), "0");
  EXPECT_EQ(GenderCodeOf("male"), "1");
  EXPECT_EQ(GenderCodeOf("other"), "2");
  // The way back from word to code is an exact match. The empty word and "Male" with a capital
  // both give "", not an error.
  EXPECT_EQ(GenderCodeOf(""), "");
  EXPECT_EQ(GenderCodeOf("Male"), "");
}

// Parsing accepts one shape only, four digits, two and two joined by hyphens, and then checks that
// the day exists in that month and year. 29 February passes for 2024, a leap year, while 30
// February 2023 does not.
TEST(ParseDateOfBirth, StrictYearMonthDayAtMidnightUtc) {
  EXPECT_EQ(ParseDateOfBirth("1990-04-07"), TimePoint(sys_days{year{1990} / 4 / 7}));
  EXPECT_EQ(ParseDateOfBirth("2024-02-29"), TimePoint(sys_days{year{2024} / 2 / 29}));
  // An early date that still fits. Together with the refused 1600-06-15 it places the lower end of
  // the accepted range between those two years.
  EXPECT_EQ(ParseDateOfBirth("1700-01-01"), TimePoint(sys_days{year{1700} / 1 / 1}));
  for (std::string_view bad :
       {"2023-02-30", "2023-13-01", "2023-00-10", "2023-01-00", "1990-4-07", "1990-04-7",
        "90-04-07", "1990/04/07", "1990-04-07T00:00", " 1990-04-07", "1990-+4-07", "",
        // Outside what a TimePoint holds: storing them would wrap round to another date.
        "0000-01-01", "1600-06-15", "9999-12-31"}) {
    EXPECT_EQ(ParseDateOfBirth(bad), std::nullopt) << bad;
  }
}

// Gives every test a database with two known users and a clock standing at kNow, so the taken-name
// rule and the future-date rule have fixed answers.
class ProfileValidatorTest : public data::testing::MigratedDbTest {
 protected:
  void SetUpDatabase() override {
    // The subject is what tells "someone else's name" from "one's own": the tests reach the name
    // "ann" both as subject-bob and as subject-ann.
    AddUser("subject-ann", "ann");
    // A name the rules would refuse, stored by other means.
    AddUser("subject-odd", "9lives");
  }

  // The address is derived from the user name, so each name added here also gets its own e-mail.
  void AddUser(const std::string& subject, const std::string& username) {
    data::User user;
    user.Enabled = true;
    user.Subject = subject;
    user.Username = username;
    user.Email = username + "@example.test";
    user.PasswordHash = "hash";
    // ASSERT leaves only this helper, not the test that called it; the failure is still recorded.
    ASSERT_TRUE(db_->SaveUser(user));
  }

  // A profile that passes every rule, edited by one case.
  static ValidateProfileInput Valid() {
    // Built afresh on each call. No user named "bob" is stored, so the name is free and the
    // unedited input passes every rule.
    ValidateProfileInput in;
    in.Username = "bob";
    in.GivenName = "Bob";
    in.MiddleName = "J\xC3\xBCrgen";
    in.FamilyName = "D'Arcy-Smith";
    in.Nickname = "bobby";
    in.Website = "https://www.example.com/bob";
    // Gender is the form's code, not the stored word; the case "gender word" shows that "male" is
    // refused here.
    in.Gender = "1";
    in.DateOfBirth = "1990-04-07";
    in.ZoneInfoCountryName = "Germany";
    in.ZoneInfo = "Europe/Berlin";
    in.Locale = "de-DE";
    in.Subject = "subject-bob";
    return in;
  }

  // Noon on 2024-05-01. A birth date of that day lies at midnight, already past, while 2024-05-02
  // lies ahead and is refused as future.
  ManualClock clock_{kNow};
};

// ValidateProfile stops at the first broken rule, and the cases pin that order: user name taken,
// user name pattern, given, middle and family name, nickname, website, gender, date of birth,
// zone, locale. Cases that break two rules at once expect the message of the earlier one, so
// moving a check in the validator shows up here.
TEST_P(ProfileValidatorTest, EachRuleInOrder) {
  const ProfileValidator validator(*db_, clock_);
  using Edit = std::function<void(ValidateProfileInput&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"everything empty",
       [](auto& in) {
         // Saved before the whole input is replaced, so that the case empties every field a user
         // can fill in but still says whose profile it is.
         const std::string subject = in.Subject;
         in = ValidateProfileInput{};
         in.Subject = subject;
       },
       ""},
      // user name
      {"two characters", [](auto& in) { in.Username = "ab"; }, ""},
      {"24 characters", [](auto& in) { in.Username = "a" + Repeat("_1", 11) + "z"; }, ""},
      {"25 characters", [](auto& in) { in.Username = "a" + Repeat("b", 24); }, kUsernameRule},
      {"one character", [](auto& in) { in.Username = "a"; }, kUsernameRule},
      {"starts with a digit", [](auto& in) { in.Username = "1ab"; }, kUsernameRule},
      {"hyphen", [](auto& in) { in.Username = "bo-b"; }, kUsernameRule},
      {"someone else's", [](auto& in) { in.Username = "ann"; }, kTaken},
      {"someone else's, breaking the pattern too", [](auto& in) { in.Username = "9lives"; },
       kTaken},
      {"one's own",
       [](auto& in) {
         // The name is in the database, but its owner is the subject being edited, so keeping
         // one's own name is not a clash.
         in.Username = "ann";
         in.Subject = "subject-ann";
       },
       ""},
      {"taken beats every later rule",
       [](auto& in) {
         // Both fields break a rule; the taken name has to win although the given name is refused
         // too.
         in.Username = "ann";
         in.GivenName = "1";
       },
       kTaken},
      // names, in the order given, middle, family
      {"given name of one letter", [](auto& in) { in.GivenName = "B"; }, NameRule("given name")},
      {"given name with a digit", [](auto& in) { in.GivenName = "B0b"; }, NameRule("given name")},
      {"middle name", [](auto& in) { in.MiddleName = "J."; }, NameRule("middle name")},
      {"family name", [](auto& in) { in.FamilyName = "Smith2"; }, NameRule("family name")},
      {"given name reported before family name",
       [](auto& in) {
         in.GivenName = "1";
         in.FamilyName = "2";
       },
       NameRule("given name")},
      {"bad user name reported before names",
       [](auto& in) {
         // Nobody holds the name "1", so the taken check lets it through and the pattern rule
         // answers before the given name is looked at.
         in.Username = "1";
         in.GivenName = "1";
       },
       kUsernameRule},
      // nickname
      {"nickname with a blank", [](auto& in) { in.Nickname = "bob by"; }, kNicknameRule},
      {"nickname too short", [](auto& in) { in.Nickname = "b"; }, kNicknameRule},
      // website
      {"bare host", [](auto& in) { in.Website = "example.com"; }, ""},
      {"www host with path", [](auto& in) { in.Website = "www.example.co.uk/a/b?c=d#e"; }, ""},
      {"http", [](auto& in) { in.Website = "http://sub.example.org"; }, ""},
      {"a single word", [](auto& in) { in.Website = "localhost"; }, kBadWebsite},
      {"one-letter top level", [](auto& in) { in.Website = "example.c"; }, kBadWebsite},
      {"other scheme", [](auto& in) { in.Website = "ftp://example.com"; }, kBadWebsite},
      {"script scheme", [](auto& in) { in.Website = "javascript:alert(1)//x.com"; }, kBadWebsite},
      {"script scheme with slashes",
       [](auto& in) { in.Website = "javascript://example.com/%0Aalert(1)"; }, kBadWebsite},
      {"data scheme", [](auto& in) { in.Website = "data:text/html,x.com"; }, kBadWebsite},
      {"blank in the path", [](auto& in) { in.Website = "https://example.com/a b"; }, kBadWebsite},
      {"96 bytes", [](auto& in) { in.Website = "https://" + Repeat("a", 84) + ".com"; }, ""},
      {"97 bytes", [](auto& in) { in.Website = "https://" + Repeat("a", 85) + ".com"; },
       kLongWebsite},
      {"nickname reported before website",
       [](auto& in) {
         // Neither value is acceptable: the nickname starts with a digit and the website is a
         // single word without a top level.
         in.Nickname = "1";
         in.Website = "x";
       },
       kNicknameRule},
      // gender
      {"gender other", [](auto& in) { in.Gender = "2"; }, ""},
      {"gender 3", [](auto& in) { in.Gender = "3"; }, "Gender is invalid."},
      {"gender word", [](auto& in) { in.Gender = "male"; }, "Gender is invalid."},
      {"gender empty", [](auto& in) { in.Gender = ""; }, ""},
      // date of birth
      {"30 February", [](auto& in) { in.DateOfBirth = "2023-02-30"; }, kBadDate},
      {"other format", [](auto& in) { in.DateOfBirth = "07.04.1990"; }, kBadDate},
      {"today", [](auto& in) { in.DateOfBirth = "2024-05-01"; }, ""},
      {"tomorrow", [](auto& in) { in.DateOfBirth = "2024-05-02"; }, kFutureDate},
      {"before a TimePoint's range", [](auto& in) { in.DateOfBirth = "1500-01-01"; }, kBadDate},
      // zone and locale
      {"zone of another country's name", [](auto& in) { in.ZoneInfoCountryName = "Nowhere"; }, ""},
      {"unknown zone", [](auto& in) { in.ZoneInfo = "Europe/Atlantis"; },
       "The zone info is invalid."},
      {"zone in other case", [](auto& in) { in.ZoneInfo = "europe/berlin"; },
       "The zone info is invalid."},
      {"unknown locale", [](auto& in) { in.Locale = "de_DE"; }, "The locale is invalid."},
      {"zone reported before locale",
       [](auto& in) {
         in.ZoneInfo = "x";
         in.Locale = "x";
       },
       "The zone info is invalid."},
  };
  for (const auto& c : cases) {
    // A fresh valid input for each case keeps one edit from leaking into the next.
    ValidateProfileInput in = Valid();
    c.edit(in);
    // The case name is printed because many cases share the same expected text.
    EXPECT_EQ(Outcome(validator.ValidateProfile(in)), c.expected) << c.name;
  }
}

// A TEST_P body runs only once its suite is instantiated with parameters, so the suite needs this
// line to run at all.
QUILLORA_DB_TEST_SUITE(ProfileValidatorTest);

}  // namespace
}  // namespace quillora::core
