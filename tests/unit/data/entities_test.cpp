/*
 * Checks values derived from in-memory records, the text forms of the enums, and the conversion
 * between database time text and time points, all without opening a database. The tests share no
 * state, so their order does not matter. The birth date and session tests get their instants from
 * ParseDbTime, so a parsing error can make them fail along with the time test itself. Parsers
 * return a result that must hold a value before it is dereferenced, and the rejection cases look
 * at the error or at the missing value instead.
 */
#include "data/entities.hpp"

#include <gtest/gtest.h>

#include "data/enums.hpp"
#include "data/sql_types.hpp"

namespace quillora::data {
namespace {

using std::chrono::seconds;

TEST(EntitiesTest, SystemLevelRecordsMatchExactly) {
  Client client;
  client.ClientIdentifier = "system-website";
  EXPECT_TRUE(client.IsSystemLevelClient());
  // Only the letter case differs here, and below only a trailing space, so neither folding nor
  // trimming may be applied before the comparison.
  client.ClientIdentifier = "System-Website";
  EXPECT_FALSE(client.IsSystemLevelClient());

  Resource resource;
  resource.ResourceIdentifier = "authserver";
  EXPECT_TRUE(resource.IsSystemLevelResource());
  resource.ResourceIdentifier = "authserver ";
  EXPECT_FALSE(resource.IsSystemLevelResource());
}

TEST(EntitiesTest, FullNameSkipsEmptyParts) {
  struct Case {
    std::string given, middle, family, want;
  };
  // In " Ana", "", "Silva " the outer blanks go and the empty middle name adds no second space,
  // giving "Ana Silva". With no parts at all the result is empty, not a run of separators.
  for (const Case& c : std::vector<Case>{
           {"", "Lee", "", "Lee"},
           {"Ana", "", "Silva", "Ana Silva"},
           {"Ana", "Lee", "Silva", "Ana Lee Silva"},
           {" Ana", "", "Silva ", "Ana Silva"},
           {"", "", "", ""},
       }) {
    User u;
    u.GivenName = c.given;
    u.MiddleName = c.middle;
    u.FamilyName = c.family;
    EXPECT_EQ(u.GetFullName(), c.want) << c.given << "|" << c.middle << "|" << c.family;
  }
}

TEST(EntitiesTest, AddressClaim) {
  User u;
  EXPECT_FALSE(u.HasAddress());
  EXPECT_TRUE(u.GetAddressClaim().empty());

  // A part holding only blanks counts as absent. It stays set for the claim below, which must
  // therefore have no region key.
  u.AddressRegion = "  ";
  EXPECT_FALSE(u.HasAddress());

  u.AddressLine1 = "Main St 1";
  u.AddressCountry = "PT";
  EXPECT_TRUE(u.HasAddress());
  auto claim = u.GetAddressClaim();
  // The street text ends in a line break even with a single address line. The formatted text adds
  // its own break before the country, hence the two in a row before "PT".
  EXPECT_EQ(claim, (std::map<std::string, std::string>{
                       {"street_address", "Main St 1\r\n"},
                       {"country", "PT"},
                       {"formatted", "Main St 1\r\n\r\nPT"},
                   }));

  // A lone part gets no line break before or after it.
  User lisbon;
  lisbon.AddressLocality = "Lisbon";
  EXPECT_EQ(lisbon.GetAddressClaim(), (std::map<std::string, std::string>{
                                          {"locality", "Lisbon"},
                                          {"formatted", "Lisbon"},
                                      }));
}

TEST(EntitiesTest, DateOfBirthFormatted) {
  User u;
  EXPECT_EQ(u.GetDateOfBirthFormatted(), "");
  u.BirthDate = ParseDbTime("1990-07-04 00:00:00");
  EXPECT_EQ(u.GetDateOfBirthFormatted(), "1990-07-04");
  // The time of day is cut off, not rounded. The instant lies before 1970, where cutting towards
  // zero would give 1901-02-01.
  u.BirthDate = ParseDbTime("1901-01-31 23:59:59.999");
  EXPECT_EQ(u.GetDateOfBirthFormatted(), "1901-01-31");
}

TEST(EntitiesTest, ConsentHasScopeMatchesWholeWords) {
  UserConsent consent;
  EXPECT_FALSE(consent.HasScope(""));
  EXPECT_FALSE(consent.HasScope("openid"));
  consent.Scope = "openid profile authserver:manage-account";
  EXPECT_TRUE(consent.HasScope("openid"));
  EXPECT_TRUE(consent.HasScope("authserver:manage-account"));
  // "open" is only the start of a granted scope, and "openid profile" occurs in the text but spans
  // two scopes, so a plain substring search would wrongly accept both.
  EXPECT_FALSE(consent.HasScope("open"));
  EXPECT_FALSE(consent.HasScope("openid profile"));
}

TEST(EntitiesTest, UserSessionValidityLimitsAreInclusive) {
  const TimePoint started = *ParseDbTime("2024-01-14 09:00:00");
  UserSession s;
  s.Started = started;
  s.LastAccessed = started + seconds(100);

  // Idle timeout 60 s from LastAccessed, maximum lifetime 3600 s from Started.
  EXPECT_TRUE(s.IsValid(60, 3600, std::nullopt, s.LastAccessed + seconds(60)));
  // The session is only 161 s old here, so the idle limit alone rejects it.
  EXPECT_FALSE(s.IsValid(60, 3600, std::nullopt, s.LastAccessed + seconds(61)));
  // Moving the last access to 3590 s leaves 10 or 11 s of idle time in the next two checks, so
  // only the lifetime limit decides them.
  s.LastAccessed = started + seconds(3590);
  EXPECT_TRUE(s.IsValid(60, 3600, std::nullopt, started + seconds(3600)));
  EXPECT_FALSE(s.IsValid(60, 3600, std::nullopt, started + seconds(3601)));

  // A requested maximum age of 0 holds only at the start instant.
  s.LastAccessed = started;
  EXPECT_TRUE(s.IsValid(60, 3600, 0, started));
  // One millisecond is enough to exceed the limit, so the age must not be cut to whole seconds
  // before it is compared.
  EXPECT_FALSE(s.IsValid(60, 3600, 0, started + std::chrono::milliseconds(1)));
  EXPECT_TRUE(s.IsValid(60, 3600, 30, started + seconds(30)));
  EXPECT_FALSE(s.IsValid(60, 3600, 30, started + seconds(31)));
}

TEST(EnumsTest, ParsersAreExactAndNameTheRejectedText) {
  EXPECT_EQ(*PasswordPolicyFromString("medium"), PasswordPolicy::Medium);
  EXPECT_EQ(*KeyStateFromString("next"), KeyState::Next);
  EXPECT_EQ(*SMTPEncryptionFromString("starttls"), SMTPEncryption::StartTls);
  EXPECT_EQ(*ThreeStateSettingFromString("default"), ThreeStateSetting::Default);
  EXPECT_EQ(*AcrLevelFromString("urn:quillora:pwd:otp_mandatory"), AcrLevel::Level3);

  // The message repeats the input unchanged: an empty text leaves it ending in a space, and "on "
  // keeps its trailing blank.
  EXPECT_EQ(PasswordPolicyFromString("High").error().Message(), "invalid password policy High");
  EXPECT_EQ(KeyStateFromString("").error().Message(), "invalid key state ");
  EXPECT_EQ(SMTPEncryptionFromString("SSLTLS").error().Message(), "invalid SMTP encryption SSLTLS");
  EXPECT_EQ(ThreeStateSettingFromString("on ").error().Message(),
            "invalid three state setting on ");
  EXPECT_EQ(AcrLevelFromString("urn:quillora:PWD").error().Message(),
            "invalid ACR level urn:quillora:PWD");
}

TEST(EnumsTest, TextFormsRoundTrip) {
  for (auto v : {AcrLevel::Level1, AcrLevel::Level2, AcrLevel::Level3}) {
    EXPECT_EQ(*AcrLevelFromString(String(v)), v);
  }
  // Comparing levels with < has to follow their numbers, so a change to the enumerators must keep
  // this order.
  EXPECT_LT(AcrLevel::Level1, AcrLevel::Level2);
  EXPECT_LT(AcrLevel::Level2, AcrLevel::Level3);
  EXPECT_EQ(String(AuthMethod::Pwd), "pwd");
  EXPECT_EQ(String(AuthMethod::Otp), "otp");
  EXPECT_EQ(String(PasswordPolicy::Low), "low");
  EXPECT_EQ(String(KeyState::Previous), "previous");
  EXPECT_EQ(String(SMTPEncryption::SslTls), "ssltls");
  EXPECT_EQ(String(ThreeStateSetting::Off), "off");
}

TEST(DbTimeTest, TextFormRoundTripsToTheMillisecond) {
  const TimePoint t = *ParseDbTime("2024-01-14 09:05:03.120");
  EXPECT_EQ(FormatDbTime(t), "2024-01-14 09:05:03.120");
  // Sub-millisecond parts are dropped towards the past, also before 1970.
  EXPECT_EQ(FormatDbTime(t + std::chrono::microseconds(999)), "2024-01-14 09:05:03.120");
  // This is 1 ms before the epoch. Adding 500 microseconds leaves half a millisecond before it,
  // which cutting towards zero would print as 1970-01-01 00:00:00.000.
  const TimePoint old = *ParseDbTime("1969-12-31 23:59:59.999");
  EXPECT_EQ(FormatDbTime(old + std::chrono::microseconds(500)), "1969-12-31 23:59:59.999");
  EXPECT_EQ(FormatDbTime(TimePoint{}), "1970-01-01 00:00:00.000");

  // Other fraction lengths, the T separator and MySQL's zero date.
  EXPECT_EQ(FormatDbTime(*ParseDbTime("2024-01-14T09:05:03.1Z")), "2024-01-14 09:05:03.100");
  EXPECT_EQ(FormatDbTime(*ParseDbTime("2024-01-14 09:05:03.123456")), "2024-01-14 09:05:03.123");
  // The zero date yields the same value as the epoch, so the two cannot be told apart after
  // parsing.
  EXPECT_EQ(*ParseDbTime("0000-00-00 00:00:00"), TimePoint{});
  // PostgreSQL's timestamptz in a UTC session: "+00", trailing zeros of the fraction dropped.
  EXPECT_EQ(FormatDbTime(*ParseDbTime("2024-01-14 09:05:03.12+00")), "2024-01-14 09:05:03.120");
  EXPECT_EQ(FormatDbTime(*ParseDbTime("2024-01-14 09:05:03+00:00")), "2024-01-14 09:05:03.000");
  // Instants a time point cannot hold are clamped to its range instead of overflowing.
  EXPECT_LT(*ParseDbTime("1000-01-01 00:00:00"), *ParseDbTime("1678-01-01 00:00:00"));
  // A signed 64-bit count of nanoseconds around 1970 runs from 1677 to 2262, so both comparison
  // dates still fit, while the years 1000 and 9999 would wrap round without the clamp.
  EXPECT_GT(*ParseDbTime("9999-12-31 23:59:59.999"), *ParseDbTime("2262-01-01 00:00:00"));
  // Rejected are a missing time, a day that does not exist, a point without digits, an offset
  // other than zero, and text left over after the offset.
  for (const char* bad :
       {"", "2024-01-14", "2024-02-30 00:00:00", "2024-01-14 09:05:03.",
        "2024-01-14 09:05:03+01:00", "2024-01-14 09:05:03+01", "2024-01-14 09:05:03+00x"}) {
    EXPECT_FALSE(ParseDbTime(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillora::data
