/*
 * Slows down repeated sign-in attempts by keeping a failure count and a blocked-until time per key
 * in the database. BeginAttempt runs before the credentials are checked: it refuses while a key is
 * waiting, else counts the attempt as a failure in advance and sets the next wait. Succeeded must
 * follow a right attempt, with the ThrottleAttempt that BeginAttempt returned, to undo that. The
 * key functions give each kind of key its own prefix, so they cannot collide in the shared table.
 */
#include "core/auth/sign_in_throttle.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "data/database.hpp"
#include "security/crypto.hpp"

namespace quillora::core {

std::chrono::seconds DelayAfterFailures(const ThrottlePolicy& policy, std::int64_t failures) {
  // With 5 free failures, a count of 4 gives 0 and no wait, 5 gives 1 and so 2 seconds, 6 gives 4
  // seconds. A count of 10 reaches 64, which the default limit cuts to 60.
  const std::int64_t beyond = failures - policy.freeFailures + 1;
  if (beyond <= 0) {
    return std::chrono::seconds(0);
  }
  // 2^beyond, without overflowing for long runs of failures.
  const std::int64_t limit = policy.maxDelay.count();
  std::int64_t delay = 1;
  for (std::int64_t i = 0; i < beyond && delay < limit; ++i) {
    delay *= 2;
  }
  return std::chrono::seconds(std::min(delay, limit));
}

std::string SecondsText(std::chrono::seconds wait) {
  const auto n = wait.count();
  return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

std::string PasswordEmailThrottleKey(std::string_view email) {
  std::string normalised(TrimSpace(email));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 may have as plain char.
  std::transform(normalised.begin(), normalised.end(), normalised.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "pwd-email:" + security::HashString(normalised).value_or(normalised);
}

std::string ClientAddressThrottleKey(std::string_view remoteAddress) {
  // "ip:port", "[v6]:port" or a bare address: the port changes with every connection.
  std::string_view ip = remoteAddress;
  if (const auto colon = ip.rfind(':'); colon != std::string_view::npos) {
    // For "[::1]:443" the last colon is at 5, so three characters from position 1 give "::1".
    if (!ip.empty() && ip.front() == '[' && colon > 0 && ip[colon - 1] == ']') {
      ip = ip.substr(1, colon - 2);
    } else if (ip.find(':') == colon) {
      // A single colon means "ip:port". A bare IPv6 address has several and stays whole.
      ip = ip.substr(0, colon);
    }
  }
  return "addr:" + std::string(ip);
}

std::string OTPUserThrottleKey(std::uint64_t userId) {
  return "otp-user:" + std::to_string(userId);
}

Result<std::pair<std::chrono::seconds, std::optional<TimePoint>>> SignInThrottle::waitLeft(
    const std::string& key) const {
  auto row = db_.GetSignInThrottle(key);
  if (!row) {
    return Fail(row.error());
  }
  if (!*row || !(*row)->BlockedUntil) {
    return std::pair{std::chrono::seconds(0), std::optional<TimePoint>()};
  }
  const auto left = *(*row)->BlockedUntil - clock_.Now();
  if (left <= TimePoint::duration::zero()) {
    // An expired wait still hands back its end time, so that Succeeded can restore exactly what
    // was stored.
    return std::pair{std::chrono::seconds(0), (*row)->BlockedUntil};
  }
  // Rounding down would turn the last 200 ms into zero, which callers read as permission to go
  // ahead.
  return std::pair{std::chrono::ceil<std::chrono::seconds>(left), (*row)->BlockedUntil};
}

Result<ThrottleAttempt> SignInThrottle::BeginAttempt(const std::vector<std::string>& keys,
                                                     const ThrottlePolicy& policy) const {
  ThrottleAttempt attempt;
  // All keys are read before any is counted, so a wait under one key leaves the counts of the
  // others untouched.
  for (const std::string& key : keys) {
    auto left = waitLeft(key);
    if (!left) {
      return Fail(left.error());
    }
    attempt.wait = std::max(attempt.wait, left->first);
    attempt.blockedBefore[key] = left->second;
  }
  if (attempt.wait.count() > 0) {
    return attempt;
  }
  const TimePoint now = clock_.Now();
  for (const std::string& key : keys) {
    auto counted = db_.CountSignInFailure(key, now, now - policy.window);
    if (!counted) {
      return Fail(counted.error());
    }
    if (!*counted) {
      // Another attempt set a wait meanwhile.
      auto left = waitLeft(key);
      if (!left) {
        return Fail(left.error());
      }
      // The other wait may already be over when it is read again. At least one second is reported,
      // because this attempt was not counted under the key and zero would let it through.
      attempt.wait = std::max(attempt.wait, std::max(left->first, std::chrono::seconds(1)));
      continue;
    }
    auto row = db_.GetSignInThrottle(key);
    if (!row) {
      return Fail(row.error());
    }
    const std::chrono::seconds delay = DelayAfterFailures(policy, *row ? (*row)->Failures : 0);
    if (delay.count() > 0) {
      // This wait is meant for the next attempt; `attempt.wait` is not raised, so the current one
      // still goes ahead.
      if (auto blocked = db_.BlockSignIns(key, now + delay); !blocked) {
        return Fail(blocked.error());
      }
    }
  }
  return attempt;
}

Status SignInThrottle::Succeeded(const ThrottleAttempt& attempt,
                                 const std::vector<std::string>& resetKeys,
                                 const std::vector<std::string>& forgiveKeys) const {
  for (const std::string& key : resetKeys) {
    if (auto deleted = db_.DeleteSignInThrottle(key); !deleted) {
      return deleted;
    }
  }
  for (const std::string& key : forgiveKeys) {
    const auto before = attempt.blockedBefore.find(key);
    // A key that BeginAttempt never recorded is treated as having had no wait before.
    const std::optional<TimePoint> blocked =
        before == attempt.blockedBefore.end() ? std::nullopt : before->second;
    if (auto forgiven = db_.ForgiveSignInFailure(key, blocked); !forgiven) {
      return forgiven;
    }
  }
  return {};
}

}  // namespace quillora::core
