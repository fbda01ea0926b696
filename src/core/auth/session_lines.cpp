/*
 * Turns stored user sessions into the rows a session list displays. ListedSessionLines drops the
 * sessions that fail the validity test, builds a row from each remaining one and sorts the result
 * last. One `now` serves the test and both durations, so a list describes a single instant.
 */
#include "core/auth/session_lines.hpp"

#include <optional>

#include "common/time_format.hpp"

namespace quillora::core {

bool IsListedSession(const data::UserSession& session, const data::Settings& settings,
                     TimePoint now) {
  // The third argument stays empty, so the only limits handed over are the two from the settings.
  return session.IsValid(settings.UserSessionIdleTimeoutInSeconds,
                         settings.UserSessionMaxLifetimeInSeconds, std::nullopt, now);
}

SessionLine MakeSessionLine(const data::UserSession& session, TimePoint now,
                            std::string_view currentSessionIdentifier) {
  SessionLine line;
  line.UserSessionId = session.Id;
  // Without the empty check, a session with an empty identifier would be marked current for a
  // visitor who has none.
  line.IsCurrent =
      !currentSessionIdentifier.empty() && session.SessionIdentifier == currentSessionIdentifier;
  line.StartedAt = FormatRfc1123(session.Started);
  line.DurationSinceStarted = FormatCompactDuration(now - session.Started);
  line.LastAcessedAt = FormatRfc1123(session.LastAccessed);
  line.DurationSinceLastAccessed = FormatCompactDuration(now - session.LastAccessed);
  line.IpAddress = session.IpAddress;
  line.DeviceName = session.DeviceName;
  line.DeviceType = session.DeviceType;
  line.DeviceOS = session.DeviceOS;
  // Reads the client record nested in each link, so the identifiers appear only if the session was
  // loaded with those records.
  for (const data::UserSessionClient& link : session.Clients) {
    line.Clients.push_back(link.Client.ClientIdentifier);
  }
  return line;
}

std::vector<SessionLine> ListedSessionLines(const std::vector<data::UserSession>& sessions,
                                            const data::Settings& settings, TimePoint now,
                                            std::string_view currentSessionIdentifier) {
  std::vector<SessionLine> lines;
  for (const data::UserSession& s : sessions) {
    if (IsListedSession(s, settings, now)) {
      lines.push_back(MakeSessionLine(s, now, currentSessionIdentifier));
    }
  }
  SortNewestFirst(lines);
  return lines;
}

}  // namespace quillora::core
