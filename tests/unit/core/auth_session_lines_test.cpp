/*
 * Checks how stored user sessions become display lines: which ones are dropped, in what order the
 * rest come out and how each column is filled. Five sessions are built around one fixed instant,
 * two of them exactly on a limit and two just past one, and go through ListedSessionLines together
 * with the current identifier. Comparing ids by position tests filtering, sorting and marking in a
 * single call.
 */
#include "core/auth/session_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quillora::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Passed in as the present time, so the limits below are hit to the second whenever the test runs.
const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + hours{12};

data::UserSession Session(data::Id id, const char* identifier, TimePoint started,
                          TimePoint lastAccessed) {
  data::UserSession s;
  s.Id = id;
  s.SessionIdentifier = identifier;
  s.Started = started;
  s.LastAccessed = lastAccessed;
  return s;
}

// The three session lists show the same sessions, in the same order, with the same columns.
TEST(SessionLinesTest, ListsTheValidSessionsNewestFirstWithTheirColumns) {
  data::Settings settings;
  settings.UserSessionIdleTimeoutInSeconds = 3600;
  settings.UserSessionMaxLifetimeInSeconds = 86400;

  data::UserSession current = Session(3, "cur", kNow - hours{2} - minutes{5}, kNow - seconds{42});
  current.IpAddress = "203.0.113.5";
  current.DeviceName = "Chrome 120";
  current.DeviceType = "Desktop";
  current.DeviceOS = "Windows 10";
  current.Clients.resize(2);
  current.Clients[0].Client.ClientIdentifier = "app-one";
  current.Clients[1].Client.ClientIdentifier = "app-two";

  const std::vector<data::UserSession> sessions = {
      Session(1, "idle-edge", kNow - hours{3}, kNow - hours{1}),  // idle limit is inclusive
      current,
      Session(5, "idle", kNow - hours{3}, kNow - hours{1} - seconds{1}),
      Session(7, "old", kNow - hours{24} - seconds{1}, kNow),  // past the maximum lifetime
      Session(9, "life-edge", kNow - hours{24}, kNow),
  };

  const std::vector<SessionLine> lines = ListedSessionLines(sessions, settings, kNow, "cur");
  ASSERT_EQ(lines.size(), 3u);
  // The order 9, 3, 1 follows the last use (now, 42 seconds ago, 1 hour ago) and not the start,
  // since 9 started 24 hours ago, before the other two.
  EXPECT_EQ(lines[0].UserSessionId, 9u);
  EXPECT_EQ(lines[1].UserSessionId, 3u);
  EXPECT_EQ(lines[2].UserSessionId, 1u);
  EXPECT_FALSE(lines[0].IsCurrent);
  EXPECT_FALSE(lines[2].IsCurrent);

  const SessionLine& line = lines[1];
  EXPECT_TRUE(line.IsCurrent);
  EXPECT_FALSE(line.StartedAt.empty());
  EXPECT_FALSE(line.LastAcessedAt.empty());
  // Leading zero units are left out, as in 42s, but a trailing zero is printed.
  EXPECT_EQ(line.DurationSinceStarted, "2h5m0s");
  EXPECT_EQ(line.DurationSinceLastAccessed, "42s");
  EXPECT_EQ(line.IpAddress, "203.0.113.5");
  EXPECT_EQ(line.DeviceName, "Chrome 120");
  EXPECT_EQ(line.DeviceType, "Desktop");
  EXPECT_EQ(line.DeviceOS, "Windows 10");
  EXPECT_EQ(line.Clients, (std::vector<std::string>{"app-one", "app-two"}));

  // Without a current session (a console page opened from another browser) none is marked, even
  // a stored session whose identifier is empty.
  const std::vector<data::UserSession> blank = {Session(4, "", kNow, kNow)};
  // Both identifiers are empty and therefore equal, so comparing them alone would mark this line.
  EXPECT_FALSE(ListedSessionLines(blank, settings, kNow, "").front().IsCurrent);
}

}  // namespace
}  // namespace quillora::core
