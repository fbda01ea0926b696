#include "data/connection.hpp"
#include "data/write_conflict.hpp"

#include <chrono>
#include <cstdio>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "log/log.hpp"

namespace quillora::data {
namespace {

std::string Position(const std::source_location& where) {
  std::string_view file = where.file_name();
  // Paths relative to the source tree read better in the log than absolute build paths.
  if (const auto src = file.rfind("/src/"); src != std::string_view::npos) {
    file.remove_prefix(src + 5);
  } else if (const auto tests = file.rfind("/tests/"); tests != std::string_view::npos) {
    file.remove_prefix(tests + 1);
  }
  return std::string(file) + ":" + std::to_string(where.line());
}

std::string Millis(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3fms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

// What the engine still holds for a statement whose rows were read: a SQLite statement that
// was not stepped to its end keeps its read transaction (and with it an old snapshot of the
// database) until it is reset; a MySQL or PostgreSQL statement keeps its whole result set
// (freed here without closing the statement, which PostgreSQL keeps prepared on the server).
void ReleaseResult(const Dialect& dialect, soci::statement& st) {
  auto* backend = st.get_backend();
  if (backend == nullptr) {
    return;
  }
  switch (dialect.engine()) {
    case Engine::Sqlite:
      if (auto* sqlite = static_cast<soci::sqlite3_statement_backend*>(backend);
          sqlite->stmt_ != nullptr) {
        sqlite_api::sqlite3_reset(sqlite->stmt_);
      }
      break;
    case Engine::MySql:
      static_cast<soci::mysql_statement_backend*>(backend)->clean_up();
      break;
    case Engine::Postgres:
      static_cast<soci::postgresql_statement_backend*>(backend)->result_.reset();
      break;
  }
}

}  // namespace

CachedStatement* StatementCache::Find(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) {
    return nullptr;
  }
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second.get();
}

void StatementCache::Add(std::string key, std::unique_ptr<CachedStatement> statement) {
  Remove(key);
  while (!entries_.empty() && entries_.size() >= capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  if (capacity_ == 0) {
    return;
  }
  entries_.emplace_front(key, std::move(statement));
  index_.emplace(std::move(key), entries_.begin());
}

void StatementCache::Remove(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) {
    return;
  }
  entries_.erase(it->second);
  index_.erase(it);
}

Connection::Connection(soci::session& sql, const Dialect& dialect, Options options,
                       std::string operation, StatementCache* cache)
    : sql_(sql),
      dialect_(dialect),
      options_(std::move(options)),
      operation_(std::move(operation)),
      cache_(cache) {}

TimePoint Connection::Now() const {
  return TruncateToDbPrecision(options_.now ? options_.now() : std::chrono::system_clock::now());
}

long long Connection::run(const Query& q, const std::function<void(soci::statement&)>& bind,
                          const std::function<long long(soci::statement&)>& consume) {
  soci::statement st(sql_);
  return run(q, true, false, bind, consume, st, nullptr);
}

long long Connection::run(const Query& q, bool prepare, bool keep,
                          const std::function<void(soci::statement&)>& bind,
                          const std::function<long long(soci::statement&)>& consume,
                          soci::statement& st, const std::function<void()>& discard) {
  const auto start = std::chrono::steady_clock::now();
  long long rows = 0;
  try {
    bind(st);
    if (prepare) {
      st.alloc();
      // A statement run once is not prepared by name on the server (PostgreSQL would otherwise
      // need one more round trip to deallocate it).
      st.prepare(q.text,
                 keep ? soci::details::st_repeatable_query : soci::details::st_one_time_query);
      st.define_and_bind();
    }
    st.execute(true);
    rows = consume ? consume(st) : st.get_affected_rows();
    ReleaseResult(dialect_, st);
  } catch (const soci::soci_error& e) {
    const std::string message = e.get_error_message();
    // Bound values are deliberately absent: they include password hashes, keys and secrets.
    log::Error(message, {{"error", message},
                         {"query", q.text},
                         {"duration", Millis(std::chrono::steady_clock::now() - start)},
                         {"rows", std::to_string(rows)},
                         {"file", Position(q.where)}});
    failureLogged_ = true;
    if (LostWriteConflict(e)) {
      writeConflict_ = true;
    }
    // A statement that failed is not used again: its state after the failure is the engine's.
    if (discard) {
      discard();
    }
    throw;
  } catch (...) {
    if (discard) {
      discard();
    }
    throw;
  }
  if (options_.traceAll) {
    const std::string took = Millis(std::chrono::steady_clock::now() - start);
    log::Info("sql statement took " + took, {{"query", q.text},
                                             {"duration", took},
                                             {"rows", std::to_string(rows)},
                                             {"file", Position(q.where)}});
  }
  return rows;
}

void Connection::Link(const JoinTable& table, Id left, Id right, std::source_location where) {
  Exec(Query(dialect_.InsertIgnore(table.name, {table.leftColumn, table.rightColumn}), where), left,
       right);
}

void Connection::Unlink(const JoinTable& table, Id left, Id right, std::source_location where) {
  Exec(Query("DELETE FROM " + dialect_.Quote(table.name) + " WHERE " +
                 dialect_.Quote(table.leftColumn) + " = :l AND " +
                 dialect_.Quote(table.rightColumn) + " = :r",
             where),
       left, right);
}

Id Connection::LastInsertId(std::source_location where) {
  return Scalar<Id>(Query(dialect_.LastInsertIdQuery(), where)).value_or(0);
}

}  // namespace quillora::data
