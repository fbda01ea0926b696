#include "session/store.hpp"

#include <charconv>

#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/sql_types.hpp"
#include "log/log.hpp"

namespace quillora::session {

namespace {

constexpr std::chrono::hours kOneDay{24};

std::optional<data::Id> ParseId(std::string_view text) {
  data::Id id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return id;
}

std::optional<TimePoint> TimeValue(const Values& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) {
    return std::nullopt;
  }
  if (const auto* t = std::get_if<TimePoint>(&it->second)) {
    return *t;
  }
  return std::nullopt;
}

// The values as they are stored: without the time keys, which live in their own columns.
Values WithoutTimeKeys(Values values) {
  values.erase(std::string(kCreatedOnKey));
  values.erase(std::string(kModifiedOnKey));
  values.erase(std::string(kExpiresOnKey));
  return values;
}

void PutTimeKeys(Values& values, TimePoint created, TimePoint modified, TimePoint expires) {
  values[std::string(kCreatedOnKey)] = created;
  values[std::string(kModifiedOnKey)] = modified;
  values[std::string(kExpiresOnKey)] = expires;
}

std::string RowsAffected(long long n) {
  return "not only one rows affected: " + std::to_string(n);
}

}  // namespace

SessionCookie ExpiredCookie(std::string name, std::string path, TimePoint now) {
  SessionCookie cookie;
  cookie.name = std::move(name);
  cookie.path = std::move(path);
  cookie.maxAge = 0;
  cookie.expires = now - kOneDay;
  return cookie;
}

void Session::AddFlash(const std::string& key, std::string value) {
  auto it = values.find(key);
  if (it != values.end()) {
    if (auto* list = std::get_if<std::vector<std::string>>(&it->second)) {
      list->push_back(std::move(value));
      return;
    }
  }
  values[key] = std::vector<std::string>{std::move(value)};
}

std::vector<std::string> Session::Flashes(const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) {
    return {};
  }
  auto* list = std::get_if<std::vector<std::string>>(&it->second);
  if (list == nullptr) {
    return {};
  }
  std::vector<std::string> flashes = std::move(*list);
  values.erase(it);
  return flashes;
}

CleanupTask::~CleanupTask() {
  RequestStop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void CleanupTask::RequestStop() {
  thread_.request_stop();
}

void CleanupTask::WaitStopped() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_; });
}

bool CleanupTask::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::uint64_t CleanupTask::Sweeps() const {
  std::lock_guard lock(mutex_);
  return sweeps_;
}

bool CleanupTask::WaitForSweeps(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sweeps_ >= count; });
}

Result<std::unique_ptr<DatabaseSessionStore>> DatabaseSessionStore::Create(
    data::Database& database, StoreConfig config, std::shared_ptr<const Clock> clock) {
  if (!clock) {
    clock = std::make_shared<SystemClock>();
  }
  Result<ValueCodec> codec = ValueCodec::Create(std::move(config.keys), *clock, config.maxLength);
  if (!codec) {
    return Fail(codec.error().Wrap("unable to create the session store"));
  }
  CookieOptions options;
  options.path = std::move(config.path);
  options.maxAge = config.maxAge;
  options.httpOnly = config.httpOnly;
  options.secure = config.secure;
  options.sameSite = config.sameSite;
  return std::unique_ptr<DatabaseSessionStore>(
      new DatabaseSessionStore(database, std::move(options), std::move(*codec), std::move(clock)));
}

LoadedSession DatabaseSessionStore::New(std::optional<std::string_view> cookieValue,
                                        std::string_view name) const {
  LoadedSession out{Session(std::string(name), options_), std::nullopt};
  if (!cookieValue) {
    return out;
  }
  Result<std::string> id = codec_.Decode(name, *cookieValue);
  if (!id) {
    out.error = id.error();
    return out;
  }
  out.session.id = std::move(*id);
  // A missing, expired or unreadable row is not the browser's fault: it simply starts afresh,
  // and the next save writes a new row.
  if (load(out.session)) {
    out.session.isNew = false;
  }
  return out;
}

Status DatabaseSessionStore::load(Session& session) const {
  const std::optional<data::Id> id = ParseId(session.id);
  if (!id) {
    return Fail("unable to parse session ID: " + session.id);
  }
  auto rows = database_.WithSession("unable to load http session", [&](data::Connection& c) {
    return c.All<data::HttpSession>("WHERE " + c.dialect().Quote("id") + " = :id", *id);
  });
  if (!rows) {
    return Fail(rows.error());
  }
  if (rows->size() != 1) {
    return Fail(RowsAffected(static_cast<long long>(rows->size())));
  }
  const data::HttpSession& row = rows->front();
  if (row.ExpiresOn && *row.ExpiresOn < clock_->Now()) {
    return Fail("session expired");
  }
  Result<Values> values = codec_.DecodeValues(session.Name(), row.Data);
  if (!values) {
    return Fail(values.error());
  }
  (*values)[std::string(kCreatedOnKey)] = row.CreatedAt;
  (*values)[std::string(kModifiedOnKey)] = row.UpdatedAt;
  if (row.ExpiresOn) {
    (*values)[std::string(kExpiresOnKey)] = *row.ExpiresOn;
  }
  session.values = std::move(*values);
  return {};
}

Result<SessionCookie> DatabaseSessionStore::Save(Session& session) const {
  if (session.options.maxAge <= 0) {
    if (Status erased = erase(session); !erased) {
      return Fail(erased.error());
    }
    return ExpiredCookie(session.Name(), session.options.path, clock_->Now());
  }
  const Status written = session.id.empty() || session.isNew ? insert(session) : update(session);
  if (!written) {
    return Fail(written.error());
  }
  Result<std::string> value = codec_.Encode(session.Name(), session.id);
  if (!value) {
    return Fail(value.error());
  }
  return cookieFor(session, std::move(*value));
}

Result<SessionCookie> DatabaseSessionStore::Renew(Session& session) const {
  if (Status erased = erase(session); !erased) {
    return Fail(erased.error());
  }
  session.values = WithoutTimeKeys(std::move(session.values));
  return Save(session);
}

Status DatabaseSessionStore::insert(Session& session) const {
  const TimePoint now = data::TruncateToDbPrecision(clock_->Now());
  const TimePoint created = TimeValue(session.values, kCreatedOnKey).value_or(now);
  const TimePoint expires = TimeValue(session.values, kExpiresOnKey)
                                .value_or(now + std::chrono::seconds(session.options.maxAge));
  Result<std::string> data = codec_.EncodeValues(session.Name(), WithoutTimeKeys(session.values));
  if (!data) {
    return Fail(data.error());
  }
  auto id = database_.WithSession(
      "unable to insert http session", [&](data::Connection& c) -> Result<data::Id> {
        const auto& d = c.dialect();
        const long long n =
            c.Exec("INSERT INTO " + d.Quote("http_sessions") + " (" + d.Quote("data") + ", " +
                       d.Quote("created_at") + ", " + d.Quote("updated_at") + ", " +
                       d.Quote("expires_on") + ") VALUES (:d, :c, :u, :e)",
                   *data, created, created, expires);
        if (n == 0) {
          return Fail("no rows affected");
        }
        return c.LastInsertId();
      });
  if (!id) {
    return Fail(id.error());
  }
  session.id = std::to_string(*id);
  session.isNew = false;
  PutTimeKeys(session.values, created, created, expires);
  return {};
}

Status DatabaseSessionStore::update(Session& session) const {
  const TimePoint now = data::TruncateToDbPrecision(clock_->Now());
  const TimePoint created = TimeValue(session.values, kCreatedOnKey).value_or(now);
  const TimePoint slid = now + std::chrono::seconds(session.options.maxAge);
  // Every save pushes the expiry out to a full maximum age from now, never back.
  const TimePoint expires = std::max(TimeValue(session.values, kExpiresOnKey).value_or(slid), slid);
  Result<std::string> data = codec_.EncodeValues(session.Name(), WithoutTimeKeys(session.values));
  if (!data) {
    return Fail(data.error());
  }
  const std::optional<data::Id> id = ParseId(session.id);
  if (!id) {
    return Fail("unable to parse session ID: " + session.id);
  }
  Status written =
      database_.WithSession("unable to update http session", [&](data::Connection& c) -> Status {
        const auto& d = c.dialect();
        const std::string table = d.Quote("http_sessions");
        long long n =
            c.Exec("UPDATE " + table + " SET " + d.Quote("data") + " = :d, " +
                       d.Quote("created_at") + " = :c, " + d.Quote("updated_at") + " = :u, " +
                       d.Quote("expires_on") + " = :e WHERE " + d.Quote("id") + " = :id",
                   *data, created, now, expires, *id);
        if (n == 0) {
          // MySQL reports no change for a row rewritten with identical values, so look.
          n = c.Scalar<long long>(
                   "SELECT COUNT(*) FROM " + table + " WHERE " + d.Quote("id") + " = :id", *id)
                  .value_or(0);
        }
        if (n == 0) {
          // The row went (swept, or deleted by hand) while the browser still held its id.
          n = c.Exec("INSERT INTO " + table + " (" + d.Quote("id") + ", " + d.Quote("data") + ", " +
                         d.Quote("created_at") + ", " + d.Quote("updated_at") + ", " +
                         d.Quote("expires_on") + ") VALUES (:id, :d, :c, :u, :e)",
                     *id, *data, created, now, expires);
        }
        if (n != 1) {
          return Fail(RowsAffected(n));
        }
        return {};
      });
  if (!written) {
    return written;
  }
  PutTimeKeys(session.values, created, now, expires);
  return {};
}

Status DatabaseSessionStore::erase(Session& session) const {
  if (const std::optional<data::Id> id = ParseId(session.id)) {
    Status deleted =
        database_.WithSession("unable to delete http session", [&](data::Connection& c) {
          c.Exec("DELETE FROM " + c.dialect().Quote("http_sessions") + " WHERE " +
                     c.dialect().Quote("id") + " = :id",
                 *id);
        });
    if (!deleted) {
      return deleted;
    }
  }
  session.id.clear();
  session.isNew = true;
  return {};
}

SessionCookie DatabaseSessionStore::cookieFor(const Session& session, std::string value) const {
  SessionCookie cookie;
  cookie.name = session.Name();
  cookie.value = std::move(value);
  cookie.path = session.options.path;
  cookie.domain = session.options.domain;
  cookie.maxAge = session.options.maxAge;
  cookie.expires = clock_->Now() + std::chrono::seconds(session.options.maxAge);
  cookie.httpOnly = session.options.httpOnly;
  cookie.secure = session.options.secure;
  cookie.sameSite = session.options.sameSite;
  return cookie;
}

Result<long long> DatabaseSessionStore::DeleteExpired() const {
  const TimePoint now = clock_->Now();
  return database_.WithSession("unable to delete expired http sessions", [&](data::Connection& c) {
    return c.Exec("DELETE FROM " + c.dialect().Quote("http_sessions") + " WHERE " +
                      c.dialect().Quote("expires_on") + " < :now",
                  now);
  });
}

std::unique_ptr<CleanupTask> DatabaseSessionStore::Cleanup(
    std::chrono::milliseconds interval) const {
  if (interval <= std::chrono::milliseconds::zero()) {
    interval = kDefaultCleanupInterval;
  }
  std::unique_ptr<CleanupTask> task(new CleanupTask(interval));
  CleanupTask* t = task.get();
  t->thread_ = std::jthread([this, t](std::stop_token stop) {
    std::unique_lock lock(t->mutex_);
    for (;;) {
      // Wakes early only for a stop request.
      t->changed_.wait_for(lock, stop, t->interval_, [] { return false; });
      if (stop.stop_requested()) {
        break;
      }
      lock.unlock();
      if (Result<long long> deleted = DeleteExpired(); !deleted) {
        log::Warn("unable to sweep expired http sessions", {{"error", deleted.error().Message()}});
      }
      lock.lock();
      ++t->sweeps_;
      t->changed_.notify_all();
    }
    t->stopped_ = true;
    t->changed_.notify_all();
  });
  return task;
}

}  // namespace quillora::session
