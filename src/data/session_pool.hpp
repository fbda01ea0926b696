// The connection pool of one database: connections opened on demand up to a limit, each with
// its prepared statements, lent to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <soci/soci.h>

#include "common/metrics.hpp"

#include "data/connection.hpp"

namespace quillora::data {

// A connection with the statements prepared on it; the statements go before the connection.
struct PooledSession {
  std::unique_ptr<soci::session> session;
  StatementCache statements;
};

// Hands out connections, opening them on demand up to a limit and blocking callers beyond it.
// MySQL gets up to 4 connections per core. A SQLite file in WAL mode gets one per core: readers
// run side by side and writers take turns through the database's own lock (transactions start
// with BEGIN IMMEDIATE and every connection waits for the lock, so neither ever fails for it).
// Any other SQLite database, the shared in-memory one in particular, and any file opened with a
// shared cache get exactly one connection that every operation takes in turn: a shared-cache
// database answers "table is locked" to concurrent writers on separate connections, and that
// error is not waited out.
class SessionPool {
  using SteadyClock = std::chrono::steady_clock;

 public:
  class Lease {
   public:
    Lease(PooledSession* session, std::function<void(PooledSession*, bool discard)> release)
        : session_(session), release_(std::move(release)) {}
    Lease(Lease&& other) noexcept
        : session_(std::exchange(other.session_, nullptr)), release_(std::move(other.release_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (session_ != nullptr && release_) {
        release_(session_, discard_);
      }
    }
    soci::session& session() const { return *session_->session; }
    StatementCache& statements() const { return session_->statements; }
    // The connection is broken: close it instead of handing it out again.
    void Discard() { discard_ = true; }

   private:
    PooledSession* session_;
    std::function<void(PooledSession*, bool)> release_;
    bool discard_ = false;
  };

  using Opener = std::function<std::unique_ptr<soci::session>()>;

  struct Limits {
    std::size_t maxSize = 1;
    bool resizable = false;  // whether SetMaxSize applies
    // Idle connections older than this are checked before they are handed out again.
    std::optional<std::chrono::seconds> checkIdleAfter;
  };

  // `first` is the connection opened at start-up (so that a wrong address or login fails there).
  SessionPool(Opener open, std::unique_ptr<soci::session> first, Limits limits)
      : open_(std::move(open)), limits_(limits) {
    idle_.push_back({wrap(std::move(first)), SteadyClock::now()});
    openCount_ = 1;
    metrics::Std().dbPoolConnections.With({}).Add(1);
  }

  ~SessionPool() {
    std::lock_guard lock(mutex_);
    metrics::Std().dbPoolConnections.With({}).Add(-static_cast<std::int64_t>(openCount_));
  }

  // Throws soci::soci_error when a connection cannot be opened.
  Lease Acquire() {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return !idle_.empty() || openCount_ < limits_.maxSize; };
    if (!ready()) {
      const auto start = SteadyClock::now();
      available_.wait(lock, ready);
      static metrics::Counter& waits = metrics::Std().dbPoolWaits.With({});
      static metrics::SecondsCounter& waited = metrics::Std().dbPoolWaitTime.With({});
      waits.Inc();
      waited.Add(SteadyClock::now() - start);
    }
    static metrics::Gauge& inUse = metrics::Std().dbPoolInUse.With({});
    static metrics::Gauge& open = metrics::Std().dbPoolConnections.With({});
    inUse.Add(1);
    std::unique_ptr<PooledSession> session;
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      // A server closes connections that stay idle too long; check the ones that did.
      if (!limits_.checkIdleAfter || SteadyClock::now() - entry.since < *limits_.checkIdleAfter ||
          entry.session->session->is_connected()) {
        session = std::move(entry.session);
      } else {
        open.Add(-1);  // replaced below
      }
    } else {
      ++openCount_;
      lock.unlock();
    }
    if (!session) {
      try {
        session = wrap(open_());
        open.Add(1);
      } catch (...) {
        inUse.Add(-1);
        std::lock_guard relock(mutex_);
        --openCount_;
        available_.notify_one();
        throw;
      }
    }
    return Lease(session.release(),
                 [this](PooledSession* raw, bool discard) { release(raw, discard); });
  }

  void SetMaxSize(std::size_t n) {
    if (!limits_.resizable) {
      return;
    }
    std::lock_guard lock(mutex_);
    limits_.maxSize = n == 0 ? 1 : n;
    available_.notify_all();
  }

 private:
  struct Idle {
    std::unique_ptr<PooledSession> session;
    SteadyClock::time_point since;
  };

  static std::unique_ptr<PooledSession> wrap(std::unique_ptr<soci::session> session) {
    auto pooled = std::make_unique<PooledSession>();
    pooled->session = std::move(session);
    return pooled;
  }

  void release(PooledSession* raw, bool discard) {
    std::unique_ptr<PooledSession> session(raw);
    static metrics::Gauge& inUse = metrics::Std().dbPoolInUse.With({});
    static metrics::Gauge& open = metrics::Std().dbPoolConnections.With({});
    inUse.Add(-1);
    std::lock_guard lock(mutex_);
    if (discard) {
      open.Add(-1);
      --openCount_;
    } else {
      // Most recently used first: its statements and pages are the warm ones.
      idle_.push_back({std::move(session), SteadyClock::now()});
    }
    available_.notify_one();
  }

  const Opener open_;
  Limits limits_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Idle> idle_;
  std::size_t openCount_ = 0;
};

}  // namespace quillora::data
