/*
 * Deletes rows that have outlived their use, table by table and in batches, either once through
 * SweepOnce or repeatedly on a background thread begun by Start. A sweep takes the time once,
 * derives a cutoff for each table from it, and ends at the first database error, leaving the
 * remaining tables to a later sweep. The stop source is shared: it wakes the waiting thread and
 * also cuts short a table's run of batches. The last function, separate from the sweeper, reads a
 * retention period from text.
 */
#include "core/ops/expired_row_sweep.hpp"

#include <cctype>
#include <charconv>

#include "common/metrics.hpp"
#include "common/try.hpp"
#include "data/database.hpp"
#include "log/log.hpp"

namespace quillora::core {

// The batch size is raised to at least 1 because with 0 an empty delete would never count as a
// short batch, and sweepTable would loop until stopped.
ExpiredRowSweeper::ExpiredRowSweeper(data::Database& database, const Clock& clock,
                                     std::chrono::seconds retention, int batchSize)
    : db_(database),
      clock_(clock),
      retention_(retention),
      batchSize_(batchSize < 1 ? 1 : batchSize) {}

// Joins the thread before the members it uses, such as the mutex and the stop source, are
// destroyed.
ExpiredRowSweeper::~ExpiredRowSweeper() {
  Stop();
}

Result<std::int64_t> ExpiredRowSweeper::sweepTable(
    std::string_view table, Result<long long> (data::Database::*batch)(TimePoint, int),
    TimePoint cutoff) {
  std::int64_t total = 0;
  for (;;) {
    Result<long long> deleted = (db_.*batch)(cutoff, batchSize_);
    if (!deleted) {
      return Fail(deleted.error());
    }
    total += *deleted;
    // A short batch means nothing is left: with a batch size of 100, 250 rows take calls deleting
    // 100, 100 and 50. A stop request is noticed only between batches, so the current one always
    // finishes.
    if (*deleted < batchSize_ || stop_.stop_requested()) {
      break;
    }
  }
  if (total > 0) {
    metrics::Std().expiredRowsDeleted.With({table}).Inc(static_cast<std::uint64_t>(total));
  }
  return total;
}

Result<ExpiredRowCounts> ExpiredRowSweeper::SweepOnce() {
  const TimePoint now = clock_.Now();
  ExpiredRowCounts counts;
  // Refresh tokens first: a code goes only once no token row refers to it.
  QUILLORA_TRY(
      counts.refreshTokens,
      sweepTable("refresh_tokens", &data::Database::DeleteExpiredRefreshTokens, now - retention_));
  QUILLORA_TRY(counts.codes, sweepTable("codes", &data::Database::DeleteExpiredCodes,
                                        now - kCodeLifetime - retention_));
  QUILLORA_TRY(const std::optional<data::Settings> settings, db_.GetSettings());
  // Without a settings row the session lifetime is unknown, so sessions are left alone. With a
  // lifetime of 3600 s and a retention of 86400 s, the cutoff lies 90000 s before now.
  if (settings) {
    // The lifetime is read at each sweep, so a longer one set in the console keeps its sessions.
    const auto lifetime =
        std::chrono::seconds(std::max<std::int64_t>(0, settings->UserSessionMaxLifetimeInSeconds));
    QUILLORA_TRY(counts.userSessions,
                 sweepTable("user_sessions", &data::Database::DeleteExpiredUserSessions,
                            now - lifetime - retention_));
  }
  QUILLORA_TRY(counts.preRegistrations,
               sweepTable("pre_registrations", &data::Database::DeleteExpiredPreRegistrations,
                          now - kPreRegistrationLifetime - retention_));
  // A revoked access token past its own expiry is refused for that alone: its deny-list entry
  // has done its work, retention or not.
  QUILLORA_TRY(counts.revokedAccessTokens, db_.DeleteExpiredRevokedAccessTokens(now));
  if (counts.revokedAccessTokens > 0) {
    metrics::Std()
        .expiredRowsDeleted.With({"revoked_access_tokens"})
        .Inc(static_cast<std::uint64_t>(counts.revokedAccessTokens));
  }
  return counts;
}

void ExpiredRowSweeper::Start(std::chrono::milliseconds interval) {
  thread_ = std::jthread([this, interval, stop = stop_.get_token()] {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate is always false, so the wait ends only on timeout or a stop request, not on
      // a spurious wakeup. The first sweep therefore comes one full interval after Start.
      wake_.wait_for(lock, stop, interval, [] { return false; });
      if (stop.stop_requested()) {
        return;
      }
      // The mutex is needed only for the wait and is not held during the database work.
      lock.unlock();
      Result<ExpiredRowCounts> swept = SweepOnce();
      // A failed sweep is counted and logged, and the thread tries again after the next interval.
      if (!swept) {
        metrics::Std().expiredRowSweeps.With({"failure"}).Inc();
        log::Warn("unable to sweep expired rows", {{"error", swept.error().Message()}});
      } else {
        metrics::Std().expiredRowSweeps.With({"success"}).Inc();
        const auto& c = *swept;
        if (c.refreshTokens + c.codes + c.userSessions + c.preRegistrations > 0) {
          log::Info("swept expired rows",
                    {{"refresh_tokens", std::to_string(c.refreshTokens)},
                     {"codes", std::to_string(c.codes)},
                     {"user_sessions", std::to_string(c.userSessions)},
                     {"pre_registrations", std::to_string(c.preRegistrations)}});
        }
      }
      lock.lock();
    }
  });
}

// Waits for a sweep in progress to return. Calling it again is harmless, but the stop request
// stays set, so a thread started afterwards would exit without sweeping.
void ExpiredRowSweeper::Stop() {
  stop_.request_stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Adds up number and unit pairs: "1h30m" gives 3600 + 1800 = 5400 seconds. A lone number counts as
// seconds, so "90" is 90. Blanks, signs and unknown units give nothing.
std::optional<std::chrono::seconds> ParseRetention(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::int64_t total = 0;
  bool bare = true;
  while (!text.empty()) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || n < 0 || end == text.data()) {
      return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    std::int64_t unit = 1;
    if (!text.empty()) {
      bare = false;
      switch (text.front()) {
        case 'd':
          unit = 86400;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'm':
          unit = 60;
          break;
        case 's':
          unit = 1;
          break;
        default:
          return std::nullopt;
      }
      text.remove_prefix(1);
    } else if (!bare) {
      return std::nullopt;  // "1h30": a number without its unit after others
    }
    // Comparing by division keeps n * unit from overflowing. One part may be at most 2^40 seconds,
    // which for days allows n up to 12725829.
    if (n > (std::int64_t{1} << 40) / unit) {
      return std::nullopt;
    }
    total += n * unit;
  }
  return std::chrono::seconds(total);
}

}  // namespace quillora::core
