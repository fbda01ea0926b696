// The database-backed HTTP session store: per-browser values kept in http_sessions, named by an
// encoded cookie, with a sliding expiry and a background sweep of expired rows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "session/codec.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::session {

// The one session (and cookie) name the server uses.
inline constexpr std::string_view kSessionName = "quillora";

// Time keys present in a loaded session's values; never written to the data column.
inline constexpr std::string_view kCreatedOnKey = "created_on";
inline constexpr std::string_view kModifiedOnKey = "modified_on";
inline constexpr std::string_view kExpiresOnKey = "expires_on";

enum class SameSite { Unset, Lax, Strict, None };

struct CookieOptions {
  std::string path = "/";
  std::string domain;
  // Seconds; zero or less deletes the session on save and expires its cookie.
  std::int64_t maxAge = 0;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Unset;
};

// The cookie a save asks the server to set.
struct SessionCookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  // Seconds; zero or less means "delete now" (expires is then one day in the past).
  std::int64_t maxAge = 0;
  TimePoint expires{};
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Unset;
};

// The cookie that makes a browser drop a session cookie at once: empty value, Max-Age 0 and an
// Expires one day before `now`.
SessionCookie ExpiredCookie(std::string name, std::string path, TimePoint now);

class Session {
 public:
  Session(std::string name, CookieOptions cookieOptions)
      : options(std::move(cookieOptions)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // One-shot notices: AddFlash appends to the list under `key`; Flashes returns that list and
  // removes it, so that the notice shows once after the next save.
  void AddFlash(const std::string& key, std::string value = "true");
  std::vector<std::string> Flashes(const std::string& key);

  // The decimal id of the stored row; empty until first saved.
  std::string id;
  Values values;
  CookieOptions options;
  // True while no stored row was loaded for this session.
  bool isNew = true;

 private:
  std::string name_;
};

// What New hands back: always a usable session, plus the error when the cookie could not be
// decoded (other keys, tampering, malformed text, or older than the codec allows).
struct LoadedSession {
  Session session;
  std::optional<Error> error;

  bool CookieUndecodable() const { return error.has_value(); }
};

// Handles of a running sweep. Destroying the handle stops the sweep and waits for it; the store
// must outlive it.
class CleanupTask {
 public:
  CleanupTask(const CleanupTask&) = delete;
  CleanupTask& operator=(const CleanupTask&) = delete;
  ~CleanupTask();

  std::chrono::milliseconds Interval() const { return interval_; }
  // Asks the sweep to stop; returns at once.
  void RequestStop();
  // Blocks until the sweep has acknowledged a stop request and ended.
  void WaitStopped();
  bool Stopped() const;
  // How many sweeps have run so far.
  std::uint64_t Sweeps() const;
  // Blocks until at least `count` sweeps have run or `timeout` has passed; true for the former.
  bool WaitForSweeps(std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  friend class DatabaseSessionStore;
  explicit CleanupTask(std::chrono::milliseconds interval) : interval_(interval) {}

  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  bool stopped_ = false;
  std::uint64_t sweeps_ = 0;
  // Last, so that the thread ends before the state it uses goes away.
  std::jthread thread_;
};

struct StoreConfig {
  std::string path = "/";
  std::int64_t maxAge = 63072000;  // 730 days
  bool httpOnly = true;
  bool secure = false;
  SameSite sameSite = SameSite::Lax;
  // The first pair encodes; every pair is tried when decoding.
  std::vector<CodecKeys> keys;
  std::size_t maxLength = ValueCodec::kDefaultMaxLength;
};

class DatabaseSessionStore {
 public:
  static constexpr std::chrono::minutes kDefaultCleanupInterval{5};

  // Fails when the keys do not make a codec. The database and the clock outlive the store.
  static Result<std::unique_ptr<DatabaseSessionStore>> Create(data::Database& database,
                                                              StoreConfig config,
                                                              std::shared_ptr<const Clock> clock);

  DatabaseSessionStore(const DatabaseSessionStore&) = delete;
  DatabaseSessionStore& operator=(const DatabaseSessionStore&) = delete;

  // A new, empty session with the store's options. With a cookie value, its decoded ID is kept
  // and the stored row loaded; only a decoding failure is reported, every load failure leaves
  // the empty session.
  LoadedSession New(std::optional<std::string_view> cookieValue,
                    std::string_view name = kSessionName) const;

  // Writes the session and returns the cookie to set. With a maximum age of zero or less the
  // row is deleted instead and the cookie expires.
  Result<SessionCookie> Save(Session& session) const;

  // Gives the session a new identity (OWASP ASVS 3.2.1): deletes its stored row and writes the
  // values under a new id, with a fresh creation time and expiry; returns the new cookie. A
  // copy of the old cookie, planted or stolen, then names nothing.
  Result<SessionCookie> Renew(Session& session) const;

  // Deletes every row whose expiry has passed; returns how many went.
  Result<long long> DeleteExpired() const;

  // Starts the background sweep; an interval of zero or less means five minutes.
  std::unique_ptr<CleanupTask> Cleanup(std::chrono::milliseconds interval) const;

  const CookieOptions& Options() const { return options_; }
  const Clock& clock() const { return *clock_; }

 private:
  DatabaseSessionStore(data::Database& database, CookieOptions options, ValueCodec codec,
                       std::shared_ptr<const Clock> clock)
      : database_(database),
        options_(std::move(options)),
        codec_(std::move(codec)),
        clock_(std::move(clock)) {}

  Status load(Session& session) const;
  Status insert(Session& session) const;
  Status update(Session& session) const;
  Status erase(Session& session) const;
  SessionCookie cookieFor(const Session& session, std::string value) const;

  data::Database& database_;
  CookieOptions options_;
  ValueCodec codec_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace quillora::session
