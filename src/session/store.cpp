/*
 * Keeps browser sessions as database rows, while the cookie carries just the encoded row id. New
 * decodes the cookie and has load fill in the values; Save picks insert, update or erase from the
 * session's state and builds the cookie; Renew erases first and then saves under a new id. The
 * three time keys travel in the values map but are taken out before encoding and put back after a
 * load or a write. Cleanup sweeps expired rows on a thread that shares its counters with the
 * CleanupTask handle under that handle's mutex.
 */
#include "session/store.hpp"

#include <charconv>

#include "common/metrics.hpp"
#include "data/database.hpp"
#include "data/sql_types.hpp"
#include "log/log.hpp"

namespace quillora::session {

namespace {

constexpr std::chrono::hours kOneDay{24};

// Takes the text only if the whole of it is a number in range: "12" passes, while "", "12a" and "
// 12" give no value. The end pointer check is what refuses "12a", since from_chars itself stops at
// the letter without an error.
std::optional<data::Id> ParseId(std::string_view text) {
  data::Id id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return id;
}

// A key that holds another kind of value counts as absent, so the callers' value_or defaults apply
// to it too.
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

// Only a list is extended; a value of another kind under the key is replaced by a new list with
// one element.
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

// A value that is not a list yields nothing and stays where it is. The removal happens in memory,
// so the stored row still has the notices until the session is saved.
std::vector<std::string> Session::Flashes(const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) {
    return {};
  }
  auto* list = std::get_if<std::vector<std::string>>(&it->second);
  if (list == nullptr) {
    return {};
  }
  // Moved out before the erase, because list points into the map entry that the erase destroys.
  std::vector<std::string> flashes = std::move(*list);
  values.erase(it);
  return flashes;
}

CleanupTask::~CleanupTask() {
  RequestStop();
  // A handle whose thread was never started has nothing to join.
  if (thread_.joinable()) {
    thread_.join();
  }
}

void CleanupTask::RequestStop() {
  thread_.request_stop();
}

// Does not ask for the stop itself: without a RequestStop before it, the sweep goes on and this
// call keeps blocking.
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

// Failed sweeps count as well, and a count of zero returns true at once.
bool CleanupTask::WaitForSweeps(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sweeps_ >= count; });
}

Result<std::unique_ptr<DatabaseSessionStore>> DatabaseSessionStore::Create(
    data::Database& database, StoreConfig config, std::shared_ptr<const Clock> clock) {
  if (!clock) {
    clock = std::make_shared<SystemClock>();
  }
  // The codec keeps the address of the clock object. The shared pointer moved into the store below
  // keeps that object alive, and moving the pointer does not move the clock.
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
  // The id stays even if the load fails, but isNew is then still true, which makes Save insert a
  // new row instead of updating the one that could not be read.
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
  Result<std::optional<data::HttpSession>> found = database_.GetHttpSessionById(*id);
  if (!found) {
    return Fail(found.error());
  }
  if (!*found) {
    return Fail(RowsAffected(0));
  }
  const data::HttpSession& row = **found;
  // A row without an expiry passes this test, and so does one that expires at this very instant.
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
  // Assigned last, so a failure on the way leaves the session's values as they were. The row's
  // columns have by now overwritten time keys found in the data.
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
  // Both tests are needed: a session whose row did not load has an id but is still new.
  const Status written = session.id.empty() || session.isNew ? insert(session) : update(session);
  if (!written) {
    return Fail(written.error());
  }
  // Comes after the write because insert is what assigns the id. If encoding fails here, the row
  // has already been written.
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
  // With the old time keys left in, insert would carry the old creation time and expiry over to
  // the new row. The erase above has cleared the id, so Save inserts.
  session.values = WithoutTimeKeys(std::move(session.values));
  return Save(session);
}

Status DatabaseSessionStore::insert(Session& session) const {
  // One clock reading serves both defaults: with a maxAge of 3600 at 12:00, the row is created at
  // 12:00 and expires at 13:00.
  const TimePoint now = data::TruncateToDbPrecision(clock_->Now());
  const TimePoint created = TimeValue(session.values, kCreatedOnKey).value_or(now);
  const TimePoint expires = TimeValue(session.values, kExpiresOnKey)
                                .value_or(now + std::chrono::seconds(session.options.maxAge));
  Result<std::string> data = codec_.EncodeValues(session.Name(), WithoutTimeKeys(session.values));
  if (!data) {
    return Fail(data.error());
  }
  data::HttpSession row;
  row.Data = std::move(*data);
  row.CreatedAt = created;
  row.UpdatedAt = created;
  row.ExpiresOn = expires;
  Result<data::Id> id = database_.CreateHttpSession(row);
  if (!id) {
    return Fail(id.error());
  }
  // The session changes only once the row exists, so a failed insert can be tried again with the
  // same session.
  session.id = std::to_string(*id);
  session.isNew = false;
  PutTimeKeys(session.values, created, created, expires);
  return {};
}

Status DatabaseSessionStore::update(Session& session) const {
  const TimePoint now = data::TruncateToDbPrecision(clock_->Now());
  const TimePoint created = TimeValue(session.values, kCreatedOnKey).value_or(now);
  // With a maxAge of 3600 at 12:00 this is 13:00: a stored expiry of 12:30 moves to 13:00, one of
  // 14:00 stays.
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
  data::HttpSession row;
  row.Id = *id;
  row.Data = std::move(*data);
  row.CreatedAt = created;
  row.UpdatedAt = now;
  row.ExpiresOn = expires;
  Status written = database_.UpdateHttpSession(row);
  if (!written) {
    return written;
  }
  PutTimeKeys(session.values, created, now, expires);
  return {};
}

Status DatabaseSessionStore::erase(Session& session) const {
  // A session that was never saved has an empty id, which does not parse; it skips the delete and
  // is just reset to the unsaved state.
  if (const std::optional<data::Id> id = ParseId(session.id)) {
    Status deleted = database_.DeleteHttpSession(*id);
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
  // Follows maxAge alone; a later expiry kept in the row does not lengthen the cookie's life.
  cookie.expires = clock_->Now() + std::chrono::seconds(session.options.maxAge);
  cookie.httpOnly = session.options.httpOnly;
  cookie.secure = session.options.secure;
  cookie.sameSite = session.options.sameSite;
  return cookie;
}

Result<long long> DatabaseSessionStore::DeleteExpired() const {
  const TimePoint now = clock_->Now();
  return database_.DeleteExpiredHttpSessions(now);
}

std::unique_ptr<CleanupTask> DatabaseSessionStore::Cleanup(
    std::chrono::milliseconds interval) const {
  if (interval <= std::chrono::milliseconds::zero()) {
    interval = kDefaultCleanupInterval;
  }
  std::unique_ptr<CleanupTask> task(new CleanupTask(interval));
  // The thread uses the plain pointer because the unique_ptr is handed to the caller; the object
  // keeps its address when that moves.
  CleanupTask* t = task.get();
  t->thread_ = std::jthread([this, t](std::stop_token stop) {
    std::unique_lock lock(t->mutex_);
    for (;;) {
      // Wakes early only for a stop request.
      t->changed_.wait_for(lock, stop, t->interval_, [] { return false; });
      if (stop.stop_requested()) {
        break;
      }
      // Released during the database work so that Stopped and Sweeps need not wait for it. A stop
      // requested meanwhile lets this sweep finish and ends the loop at the next wait.
      lock.unlock();
      if (Result<long long> deleted = DeleteExpired(); !deleted) {
        metrics::Std().httpSessionSweeps.With({"failure"}).Inc();
        log::Warn("unable to sweep expired http sessions", {{"error", deleted.error().Message()}});
      } else {
        metrics::Std().httpSessionSweeps.With({"success"}).Inc();
      }
      lock.lock();
      ++t->sweeps_;
      t->changed_.notify_all();
    }
    // Set under the lock as the loop's last act; the notification releases WaitStopped.
    t->stopped_ = true;
    t->changed_.notify_all();
  });
  return task;
}

}  // namespace quillora::session
