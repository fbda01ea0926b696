// Sign-in throttles and the single use of one-time-password steps.
#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

// The comparison and the write are one UPDATE, so of two requests presenting the same step just
// one gets true. With 99 stored, step 100 changes one row; a second 100, or an older 98, fails the
// `<` test, changes none and gives false. An unknown user gives false too.
Result<bool> Database::MarkOTPStepAsUsed(Id userId, std::int64_t step) {
  return WithSession("unable to mark the one-time password as used in database",
                     [&](Connection& c) {
                       return c.Exec(
                                  "UPDATE users SET otp_last_accepted_step = :step, updated_at = "
                                  ":now WHERE id = :id AND otp_last_accepted_step < :before",
                                  step, c.Now(), userId, step) == 1;
                     });
}

Result<std::optional<SignInThrottle>> Database::GetSignInThrottle(const std::string& throttleKey) {
  return WithSession("unable to fetch sign-in throttle from database", [&](Connection& c) {
    return c.First<SignInThrottle>("WHERE throttle_key = :key", throttleKey);
  });
}

// Returns true when the failure was counted and false when the key is still blocked at `now`, in
// which case the row is left untouched. A block ending exactly at `now` no longer counts as one.
Result<bool> Database::CountSignInFailure(const std::string& throttleKey, TimePoint now,
                                          TimePoint windowStart) {
  return WithSession("unable to count sign-in failure in database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    // Makes sure there is a row to update. A new one starts at 0 failures and the UPDATE takes it
    // to 1; an existing one is left alone.
    c.Exec(d.InsertIgnore("sign_in_throttles", {"throttle_key", "failures", "created_at"}),
           throttleKey, std::int64_t{0}, now);
    // failures is assigned before last_failure_at, so that MySQL (which assigns from left to
    // right) reads the old time as SQLite does.
    return c.Exec(
               "UPDATE sign_in_throttles SET failures = CASE WHEN last_failure_at IS NULL OR "
               "last_failure_at < :window THEN 1 ELSE failures + 1 END, last_failure_at = :now, "
               "updated_at = :updated WHERE throttle_key = :key AND (blocked_until IS NULL OR "
               "blocked_until <= :blocked)",
               windowStart, now, now, throttleKey, now) == 1;
  });
}

// A block is only ever lengthened here: an `until` at or before the stored one changes nothing, so
// a late, shorter block cannot cut a longer one. A key without a row is not given one.
Status Database::BlockSignIns(const std::string& throttleKey, TimePoint until) {
  return WithSession("unable to block sign-ins in database", [&](Connection& c) {
    c.Exec(
        "UPDATE sign_in_throttles SET blocked_until = :until WHERE throttle_key = :key AND "
        "(blocked_until IS NULL OR blocked_until < :longer)",
        until, throttleKey, until);
  });
}

// Takes back one counted failure, never going below 0, and then sets the block to the value passed
// in. Unlike BlockSignIns this may shorten or clear a block.
Status Database::ForgiveSignInFailure(const std::string& throttleKey,
                                      std::optional<TimePoint> blockedUntil) {
  return WithSession("unable to forgive sign-in failure in database", [&](Connection& c) {
    c.Exec(
        "UPDATE sign_in_throttles SET failures = failures - 1 WHERE throttle_key = :key AND "
        "failures > 0",
        throttleKey);
    if (blockedUntil) {
      c.Exec("UPDATE sign_in_throttles SET blocked_until = :until WHERE throttle_key = :key",
             *blockedUntil, throttleKey);
    } else {
      c.Exec("UPDATE sign_in_throttles SET blocked_until = NULL WHERE throttle_key = :key",
             throttleKey);
    }
  });
}

Status Database::DeleteSignInThrottle(const std::string& throttleKey) {
  return WithSession("unable to delete sign-in throttle from database", [&](Connection& c) {
    c.Exec("DELETE FROM sign_in_throttles WHERE throttle_key = :key", throttleKey);
  });
}

}  // namespace quillora::data
