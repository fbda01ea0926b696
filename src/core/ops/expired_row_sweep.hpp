// The sweep of expired rows: refresh tokens, authorization codes, user sessions and
// pre-registrations that can no longer be used, kept for a retention period after their expiry
// so that audits can still follow them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

struct ExpiredRowCounts {
  std::int64_t refreshTokens = 0;
  std::int64_t codes = 0;
  std::int64_t userSessions = 0;
  std::int64_t preRegistrations = 0;
  std::int64_t revokedAccessTokens = 0;
};

class ExpiredRowSweeper {
 public:
  static constexpr std::chrono::hours kDefaultRetention{24 * 7};
  // Rows per statement: small enough that no statement holds its locks for long.
  static constexpr int kDefaultBatchSize = 500;
  // How long a code and a pre-registration's activation link are usable.
  static constexpr std::chrono::seconds kCodeLifetime{60};
  static constexpr std::chrono::seconds kPreRegistrationLifetime{300};

  ExpiredRowSweeper(data::Database& database, const Clock& clock, std::chrono::seconds retention,
                    int batchSize = kDefaultBatchSize);
  ~ExpiredRowSweeper();
  ExpiredRowSweeper(const ExpiredRowSweeper&) = delete;
  ExpiredRowSweeper& operator=(const ExpiredRowSweeper&) = delete;

  // One sweep over every table, batch after batch until a table has no expired row left (or a
  // stop is asked for). Safe to run on several instances at once: each statement deletes only
  // rows that meet its condition when it runs.
  Result<ExpiredRowCounts> SweepOnce();

  // Sweeps every `interval` on a thread of its own, until Stop.
  void Start(std::chrono::milliseconds interval);
  // Ends the thread (a sweep in progress ends after its current batch); returns once it has.
  void Stop();

 private:
  Result<std::int64_t> sweepTable(std::string_view table,
                                  Result<long long> (data::Database::*batch)(TimePoint, int),
                                  TimePoint cutoff);

  data::Database& db_;
  const Clock& clock_;
  std::chrono::seconds retention_;
  int batchSize_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::stop_source stop_;
  std::jthread thread_;
};

// Reads a retention such as "168h", "7d", "90m", "3600s" or a combination ("1d12h"); a bare
// number counts seconds. Empty when the text is not one.
std::optional<std::chrono::seconds> ParseRetention(std::string_view text);

}  // namespace quillora::core
