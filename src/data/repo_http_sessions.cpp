// Rows of the HTTP session store (http_sessions).
#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

namespace {

// Keeps the HTTP session table: reading, inserting, rewriting, deleting by id and sweeping expired
// rows. Each operation hands WithSession its failure message and a lambda that builds the SQL with
// names quoted by the dialect and values bound as parameters. An update whose row has gone inserts
// it again under the same id, so the id a browser holds stays usable. The helper here words the
// failure when a write did not end at exactly one row.
std::string RowsAffected(long long n) {
  return "not only one rows affected: " + std::to_string(n);
}

}  // namespace

// A row past its expires_on is still returned, because only the id is matched.
Result<std::optional<HttpSession>> Database::GetHttpSessionById(Id id) {
  return WithSession("unable to load http session", [&](Connection& c) {
    return c.First<HttpSession>("WHERE " + c.dialect().Quote("id") + " = :id", id);
  });
}

// The Id in row is not written; the database assigns one, and the caller must take it from the
// result.
Result<Id> Database::CreateHttpSession(const HttpSession& row) {
  return WithSession("unable to insert http session", [&](Connection& c) -> Result<Id> {
    const auto& d = c.dialect();
    const long long n = c.Exec("INSERT INTO " + d.Quote("http_sessions") + " (" + d.Quote("data") +
                                   ", " + d.Quote("created_at") + ", " + d.Quote("updated_at") +
                                   ", " + d.Quote("expires_on") + ") VALUES (:d, :c, :u, :e)",
                               row.Data, row.CreatedAt, row.UpdatedAt, row.ExpiresOn);
    if (n == 0) {
      return Fail("no rows affected");
    }
    // Asked on the connection that ran the INSERT, directly after it.
    return c.LastInsertId();
  });
}

Status Database::UpdateHttpSession(const HttpSession& row) {
  return WithSession("unable to update http session", [&](Connection& c) -> Status {
    const auto& d = c.dialect();
    const std::string table = d.Quote("http_sessions");
    // n carries the outcome through the steps: 1 here ends the work, 0 followed by a count of 1
    // means the row was already identical, and 0 twice leads to the INSERT, whose own count is
    // checked last.
    long long n = c.Exec("UPDATE " + table + " SET " + d.Quote("data") + " = :d, " +
                             d.Quote("created_at") + " = :c, " + d.Quote("updated_at") + " = :u, " +
                             d.Quote("expires_on") + " = :e WHERE " + d.Quote("id") + " = :id",
                         row.Data, row.CreatedAt, row.UpdatedAt, row.ExpiresOn, row.Id);
    if (n == 0) {
      // MySQL reports no change for a row rewritten with identical values, so look.
      n = c.Scalar<long long>(
               "SELECT COUNT(*) FROM " + table + " WHERE " + d.Quote("id") + " = :id", row.Id)
              .value_or(0);
    }
    if (n == 0) {
      // The row went (swept, or deleted by hand) while the browser still held its id.
      n = c.Exec("INSERT INTO " + table + " (" + d.Quote("id") + ", " + d.Quote("data") + ", " +
                     d.Quote("created_at") + ", " + d.Quote("updated_at") + ", " +
                     d.Quote("expires_on") + ") VALUES (:id, :d, :c, :u, :e)",
                 row.Id, row.Data, row.CreatedAt, row.UpdatedAt, row.ExpiresOn);
    }
    if (n != 1) {
      return Fail(RowsAffected(n));
    }
    return {};
  });
}

Status Database::DeleteHttpSession(Id id) {
  return WithSession("unable to delete http session", [&](Connection& c) {
    c.Exec("DELETE FROM " + c.dialect().Quote("http_sessions") + " WHERE " +
               c.dialect().Quote("id") + " = :id",
           id);
  });
}

// The comparison is strict, so a row expiring exactly at now stays until a later sweep. The result
// is the number of rows removed.
Result<long long> Database::DeleteExpiredHttpSessions(TimePoint now) {
  return WithSession("unable to delete expired http sessions", [&](Connection& c) {
    return c.Exec("DELETE FROM " + c.dialect().Quote("http_sessions") + " WHERE " +
                      c.dialect().Quote("expires_on") + " < :now",
                  now);
  });
}

}  // namespace quillora::data
