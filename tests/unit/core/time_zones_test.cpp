/*
 * Checks the time zone list in three ways: the list built from the operating system's table, small
 * handwritten tables passed to the loader, and the messages logged when zones are initialised.
 * Expected totals for the real table come from a separate count of the same file, so they follow
 * the installed data. Handwritten tables live in temporary files and are loaded for a fixed date.
 * The logging tests change the TZ variable and the log sink, both shared by the whole process, so
 * their fixture puts them back after each test.
 */
#include "core/reference/time_zones.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

#include "log/log.hpp"

namespace quillora::core {
namespace {

using date::sys_days;
using namespace std::chrono_literals;

// A zone1970.tab written to a temporary file.
class TabFile {
 public:
  // The process id keeps parallel test runs apart, and the counter separates several files within
  // one run.
  explicit TabFile(const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              ("zone1970-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) +
               ".tab")) {
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before a loader opens it.
    std::ofstream(path_) << content;
  }
  // The path is usable only while the object lives, so keep it in a named variable until loading
  // is done.
  ~TabFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A fixed date makes the results independent of the day the tests run.
const TimePoint kJanuary = sys_days{date::year{2024} / 1 / 15};

// Entries per country code counted straight from the OS table, independently of the loader.
int CountEntriesInOsTable(std::string_view country = {}) {
  // Counts one entry for each code in the first column, so "MZ,ZM" adds two. An empty country
  // counts every code.
  std::ifstream in(kZone1970Path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::string codes = line.substr(0, line.find('\t'));
    for (std::size_t start = 0; start <= codes.size();) {
      // After the last code find returns npos, and min cuts it to the length. For "MZ,ZM" the
      // ranges are 0 to 2 and 3 to 5; start then becomes 6 and the loop ends.
      const std::size_t end = std::min(codes.find(',', start), codes.size());
      if (country.empty() || codes.substr(start, end - start) == country) {
        ++n;
      }
      start = end + 1;
    }
  }
  return n;
}

TEST(TimeZones, OneEntryPerCountryAndZoneSortedByCountryName) {
  const auto& zones = GetTimeZones();
  // 423 with Debian 12's tzdata 2025b.
  EXPECT_EQ(static_cast<int>(zones.size()), CountEntriesInOsTable());
  // Without this, an unreadable table could pass as zero entries on both sides.
  EXPECT_GT(zones.size(), 400u);
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) {
    return a.CountryName < b.CountryName;
  }));
  for (const Zone& z : zones) {
    ASSERT_NE(z.TimeZone, nullptr) << z.Zone;
    EXPECT_EQ(z.TimeZone->name(), z.Zone);
    EXPECT_EQ(z.CountryCode.size(), 2u) << z.Zone;
    EXPECT_NE(z.CountryName, z.CountryCode) << "no English name for " << z.CountryCode;
  }

  const auto us = std::count_if(zones.begin(), zones.end(),
                                [](const Zone& z) { return z.CountryCode == "US"; });
  // This fixed number depends on the installed zone data; the next check follows the table by
  // itself.
  EXPECT_EQ(us, 29);
  EXPECT_EQ(us, CountEntriesInOsTable("US"));
}

TEST(TimeZones, ACountrySharingAZoneHasItsOwnEntry) {
  const auto& zones = GetTimeZones();
  const auto zambia =
      std::find_if(zones.begin(), zones.end(), [](const Zone& z) { return z.CountryCode == "ZM"; });
  ASSERT_NE(zambia, zones.end());
  EXPECT_EQ(zambia->CountryName, "Zambia");
  EXPECT_EQ(zambia->Zone, "Africa/Maputo");
  EXPECT_EQ(zambia->Comments, "Central Africa Time");
  EXPECT_EQ(zambia->Abbr, std::vector<std::string>{"CAT"});

  const auto mozambique = std::find_if(zones.begin(), zones.end(), [](const Zone& z) {
    return z.CountryCode == "MZ" && z.Zone == "Africa/Maputo";
  });
  EXPECT_NE(mozambique, zones.end());
}

TEST(TimeZones, AbbreviationsStandardFirstAndNoNumericOnes) {
  const auto find = [](std::string_view name) {
    const Zone* z = FindTimeZone(name);
    EXPECT_NE(z, nullptr) << name;
    // A missing zone yields a value that matches no expectation, so the test fails without
    // dereferencing null.
    return z ? z->Abbr : std::vector<std::string>{"missing"};
  };
  EXPECT_EQ(find("America/New_York"), (std::vector<std::string>{"EST", "EDT"}));
  EXPECT_EQ(find("Europe/Berlin"), (std::vector<std::string>{"CET", "CEST"}));
  EXPECT_EQ(find("Asia/Dubai"), std::vector<std::string>{});  // "+04" only
  EXPECT_EQ(FindTimeZone("Mars/Olympus_Mons"), nullptr);
  EXPECT_EQ(FindTimeZone("europe/berlin"), nullptr);
}

TEST(LoadTimeZones, SplitsCountriesSortsByNameAndKeepsComments) {
  // The Berlin line has no fourth column, which must load as an empty comment.
  const TabFile tab(
      "# comment line\n"
      "\n"
      "US\t+404251-0740023\tAmerica/New_York\tEastern (most areas)\n"
      "MZ,ZM\t-2558+03235\tAfrica/Maputo\tCentral Africa Time\n"
      "DE,DK\t+5230+01322\tEurope/Berlin\n"
      "US\t+340308-1181434\tAmerica/Los_Angeles\tPacific\n");
  const auto zones = LoadTimeZones(tab.Path(), kJanuary);
  ASSERT_TRUE(zones) << zones.error().Message();
  std::vector<std::string> seen;
  for (const Zone& z : *zones) {
    seen.push_back(z.CountryName + "|" + z.CountryCode + "|" + z.Zone + "|" + z.Comments);
  }
  // Denmark precedes Germany although DE comes before DK, so names decide and not codes. Entries
  // of the same country keep the table's order: New_York stays ahead of Los_Angeles.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Denmark|DK|Europe/Berlin|",
                      "Germany|DE|Europe/Berlin|",
                      "Mozambique|MZ|Africa/Maputo|Central Africa Time",
                      "United States|US|America/New_York|Eastern (most areas)",
                      "United States|US|America/Los_Angeles|Pacific",
                      "Zambia|ZM|Africa/Maputo|Central Africa Time",
                  }));
  EXPECT_EQ((*zones)[0].Abbr, (std::vector<std::string>{"CET", "CEST"}));
}

TEST(LoadTimeZones, FailuresNameTheCause) {
  const TabFile unknownZone("XX\t+0000+00000\tMars/Olympus_Mons\n");
  const auto missingZone = LoadTimeZones(unknownZone.Path(), kJanuary);
  ASSERT_FALSE(missingZone);
  EXPECT_EQ(
      missingZone.error().Message().rfind("unable to load time zone location from the OS: ", 0), 0u)
      << missingZone.error().Message();
  EXPECT_NE(missingZone.error().Message().find("Mars/Olympus_Mons"), std::string::npos);

  // The columns are separated by a space where a tab is required. The message must give the line
  // number, here 1.
  const TabFile malformed("DE Europe/Berlin\n");
  const auto bad = LoadTimeZones(malformed.Path(), kJanuary);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find(":1: malformed line"), std::string::npos);

  EXPECT_FALSE(LoadTimeZones("/nonexistent/zone1970.tab", kJanuary));
  // A table without any entry is an error, not an empty list.
  const TabFile empty("# nothing\n");
  EXPECT_FALSE(LoadTimeZones(empty.Path(), kJanuary));
}

class InitTimeZonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because a later setenv may invalidate the pointer from
    // getenv.
    if (const char* tz = std::getenv("TZ")) {
      savedTz_ = tz;
    }
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be removed before the fixture is
    // destroyed.
    log::SetSink({});
    // An unset TZ is restored as unset and not as empty, because an empty value means UTC.
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  // The messages, without the time and level in front.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      const auto pos = line.find(" INF ");
      // Skips the five characters of " INF ". A line of another level is kept whole, so it shows
      // up as a mismatch.
      out.push_back(pos == std::string::npos ? line : line.substr(pos + 5));
    }
    return out;
  }

  std::optional<std::string> savedTz_;
  std::vector<std::string> lines_;
};

TEST_F(InitTimeZonesTest, LogsZoneAndTimesInOrder) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  // 06:04:05.123 UTC plus Tokyo's nine hours gives the 15:04:05.123 expected in the local time
  // line.
  const ManualClock clock(sys_days{date::year{2024} / 3 / 5} + 6h + 4min + 5s + 123ms);
  InitTimeZones(clock);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "timezones loaded",
                            "current time zone is:Asia/Tokyo",
                            "current local time is:2024-03-05 15:04:05.123 +0900 JST",
                            "current UTC time is:2024-03-05 06:04:05.123 +0000 UTC",
                        }));
}

TEST_F(InitTimeZonesTest, AnEmptyZoneSettingMeansUtc) {
  ::setenv("TZ", "", 1);
  const ManualClock clock(sys_days{date::year{2024} / 3 / 5});
  InitTimeZones(clock);
  const auto messages = Messages();
  // Must be an ASSERT, since the lines below index into the list.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "current time zone is:UTC");
  EXPECT_EQ(messages[2], "current local time is:2024-03-05 00:00:00.000 +0000 UTC");
}

}  // namespace
}  // namespace quillora::core
