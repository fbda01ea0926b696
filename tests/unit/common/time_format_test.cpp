/*
 * Pins down the text of durations and time points. Durations are rounded to whole seconds and
 * start at their largest non-zero unit, while dates follow the process's time zone.
 */
#include "common/time_format.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace quillora {
namespace {

TEST(TimeFormat, CompactDurations) {
  using namespace std::chrono;
  // Halves round away from zero, so -1500 ms gives -2s. nanoseconds::min() has no positive
  // counterpart, so simply negating it would overflow.
  const struct {
    nanoseconds elapsed;
    const char* expected;
  } cases[] = {
      {0s, "0s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},  // rounded, not cut
      {42s, "42s"},
      {5min, "5m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {26h, "26h0m0s"},
      {-90s, "-1m30s"},
      {milliseconds(-1500), "-2s"},
      {nanoseconds::min(), "-2562047h47m17s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCompactDuration(c.elapsed), c.expected) << c.elapsed.count();
  }
}

TEST(TimeFormat, Rfc1123InTheLocalZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  const TimePoint t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} +
                      std::chrono::hours(7) + std::chrono::minutes(4) + std::chrono::seconds(9);
  EXPECT_EQ(FormatRfc1123(t), "Thu, 05 Mar 2026 07:04:09 UTC");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(FormatRfc1123(t), "Thu, 05 Mar 2026 08:04:09 CET");
  // TZ is process-wide; left set, it would carry Berlin time into later tests.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quillora
