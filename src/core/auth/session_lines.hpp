// The row every session list shows (the account's sessions page and the console's user and
// client Sessions tabs), and which sessions those lists show.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "data/entities.hpp"

namespace quillora::core {

// One user session as a list shows it: instants in RFC 1123 form, the time from each up to now
// in compact form ("1h2m3s"), the device columns and the client identifier of every client of
// the session.
struct SessionLine {
  data::Id UserSessionId = 0;
  bool IsCurrent = false;
  std::string StartedAt;
  std::string DurationSinceStarted;
  std::string LastAcessedAt;
  std::string DurationSinceLastAccessed;
  std::string IpAddress;
  std::string DeviceName;
  std::string DeviceType;
  std::string DeviceOS;
  std::vector<std::string> Clients;
};

// Whether a list shows the session: it is still valid at `now` under the settings' idle timeout
// and maximum lifetime.
bool IsListedSession(const data::UserSession& session, const data::Settings& settings,
                     TimePoint now);

// The session's line at `now`; IsCurrent when its identifier is `currentSessionIdentifier`
// (never for an empty one).
SessionLine MakeSessionLine(const data::UserSession& session, TimePoint now,
                            std::string_view currentSessionIdentifier);

// The lines of the listed sessions among `sessions`, highest id first.
std::vector<SessionLine> ListedSessionLines(const std::vector<data::UserSession>& sessions,
                                            const data::Settings& settings, TimePoint now,
                                            std::string_view currentSessionIdentifier);

// Puts lines (SessionLine or a row built on it) in list order, highest id first.
template <class Line>
void SortNewestFirst(std::vector<Line>& lines) {
  std::sort(lines.begin(), lines.end(), [](const SessionLine& a, const SessionLine& b) {
    return a.UserSessionId > b.UserSessionId;
  });
}

}  // namespace quillora::core
