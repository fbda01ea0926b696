#include "data/connection.hpp"

#include <chrono>
#include <cstdio>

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

}  // namespace

Connection::Connection(soci::session& sql, const Dialect& dialect, Options options,
                       std::string operation)
    : sql_(sql),
      dialect_(dialect),
      options_(std::move(options)),
      operation_(std::move(operation)) {}

TimePoint Connection::Now() const {
  return TruncateToDbPrecision(options_.now ? options_.now() : std::chrono::system_clock::now());
}

long long Connection::run(const Query& q, const std::function<void(soci::statement&)>& bind,
                          const std::function<long long(soci::statement&)>& consume) {
  const auto start = std::chrono::steady_clock::now();
  long long rows = 0;
  try {
    soci::statement st(sql_);
    bind(st);
    st.alloc();
    st.prepare(q.text);
    st.define_and_bind();
    st.execute(true);
    rows = consume ? consume(st) : st.get_affected_rows();
  } catch (const soci::soci_error& e) {
    const std::string message = e.get_error_message();
    // Bound values are deliberately absent: they include password hashes, keys and secrets.
    log::Error(message, {{"error", message},
                         {"query", q.text},
                         {"duration", Millis(std::chrono::steady_clock::now() - start)},
                         {"rows", std::to_string(rows)},
                         {"file", Position(q.where)}});
    failureLogged_ = true;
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
