// Progressive delays against guessing at sign-in: failures are counted per key (a submitted
// e-mail address, a client address, a user's one-time password) and, past a number of free
// failures, each further attempt under that key waits twice as long, up to a limit. There is no
// permanent lock, so nobody can lock a user out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

struct ThrottlePolicy {
  // Failures within the window that cost nothing.
  std::int64_t freeFailures = 5;
  // A count whose last failure is older than this starts again.
  std::chrono::seconds window{15 * 60};
  // The longest wait.
  std::chrono::seconds maxDelay{60};
};

// The wait after `failures` counted failures: none up to the free ones, then 2, 4, 8, ...
// seconds, never more than the policy's limit.
std::chrono::seconds DelayAfterFailures(const ThrottlePolicy& policy, std::int64_t failures);

// "1 second", "30 seconds".
std::string SecondsText(std::chrono::seconds wait);

// Keys of the throttles; the e-mail address is hashed (it may be anything the visitor typed,
// a password included) and compared without regard to case or surrounding blanks.
std::string PasswordEmailThrottleKey(std::string_view email);
std::string ClientAddressThrottleKey(std::string_view remoteAddress);
std::string OTPUserThrottleKey(std::uint64_t userId);

// What BeginAttempt leaves: the wait (zero when the attempt goes ahead) and, per key, the wait
// that was set before this attempt, so that a right attempt can put it back.
struct ThrottleAttempt {
  std::chrono::seconds wait{0};
  std::map<std::string, std::optional<TimePoint>, std::less<>> blockedBefore;
};

class SignInThrottle {
 public:
  // Both must outlive the throttle.
  SignInThrottle(data::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  // Called before the credentials are checked. When any key is still waiting, answers the wait
  // left (rounded up to whole seconds) and counts nothing. Otherwise counts the attempt as a
  // failure under every key, at once, so that concurrent guesses are all counted, and answers
  // zero; an attempt that turns out right is taken back with Succeeded.
  Result<ThrottleAttempt> BeginAttempt(const std::vector<std::string>& keys,
                                       const ThrottlePolicy& policy) const;

  // The attempt was right: the counts under `resetKeys` start again; under `forgiveKeys` the
  // attempt's own count and any wait it set are taken back.
  Status Succeeded(const ThrottleAttempt& attempt, const std::vector<std::string>& resetKeys,
                   const std::vector<std::string>& forgiveKeys) const;

 private:
  // The wait left under the key, and until when it lasts.
  Result<std::pair<std::chrono::seconds, std::optional<TimePoint>>> waitLeft(
      const std::string& key) const;

  data::Database& db_;
  const Clock& clock_;
};

}  // namespace quillora::core
