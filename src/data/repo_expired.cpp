// The sweep of expired rows: codes, refresh tokens, user sessions and pre-registrations, one
// small batch per call, so that no statement holds its locks for long.
#include <string>

#include "data/connection.hpp"
#include "data/database.hpp"

namespace quillora::data {

namespace {

// Deletes the first `limit` rows (lowest ids) of `table` that meet `condition`, which names the
// bound time as :cutoff: their ids are read first, then one DELETE bounded to that id range
// checks the condition again, so that a row that changed in between is judged as it is now.
// `dependants`, run first with the same range, deletes rows of other tables that refer to
// them. Answers how many rows of `table` went.
long long DeleteBatch(Connection& c, std::string_view table, const std::string& condition,
                      TimePoint cutoff, int limit,
                      const std::function<void(Id low, Id high)>& dependants = {}) {
  const auto& d = c.dialect();
  const std::string id = d.Qualified(table, "id");
  const std::vector<Id> ids =
      c.Column<Id>("SELECT " + id + " FROM " + d.Quote(table) + " WHERE " + condition +
                       " ORDER BY " + id + " LIMIT " + std::to_string(limit),
                   cutoff);
  if (ids.empty()) {
    return 0;
  }
  if (dependants) {
    dependants(ids.front(), ids.back());
  }
  return c.Exec("DELETE FROM " + d.Quote(table) + " WHERE " + id + " >= :low AND " + id +
                    " <= :high AND " + condition,
                ids.front(), ids.back(), cutoff);
}

}  // namespace

Result<long long> Database::DeleteExpiredRefreshTokens(TimePoint expiredBefore, int limit) {
  return WithSession("unable to delete expired refresh tokens", [&](Connection& c) {
    return DeleteBatch(c, "refresh_tokens",
                       c.dialect().Qualified("refresh_tokens", "expires_at") + " < :cutoff",
                       expiredBefore, limit);
  });
}

Result<long long> Database::DeleteExpiredCodes(TimePoint createdBefore, int limit) {
  return WithSession("unable to delete expired codes", [&](Connection& c) {
    const auto& d = c.dialect();
    // A refresh token still on record keeps its code (the token's row refers to it).
    return DeleteBatch(c, "codes",
                       d.Qualified("codes", "created_at") +
                           " < :cutoff AND NOT EXISTS (SELECT 1 FROM " + d.Quote("refresh_tokens") +
                           " WHERE " + d.Qualified("refresh_tokens", "code_id") + " = " +
                           d.Qualified("codes", "id") + ")",
                       createdBefore, limit);
  });
}

Result<long long> Database::DeleteExpiredUserSessions(TimePoint startedBefore, int limit) {
  return InTransaction("unable to delete expired user sessions", [&](Connection& c) {
    const auto& d = c.dialect();
    const std::string condition = d.Qualified("user_sessions", "started") + " < :cutoff";
    return DeleteBatch(c, "user_sessions", condition, startedBefore, limit, [&](Id low, Id high) {
      const std::string ref = d.Qualified("user_session_clients", "user_session_id");
      c.Exec("DELETE FROM " + d.Quote("user_session_clients") + " WHERE " + ref + " >= :low AND " +
                 ref + " <= :high AND " + ref + " IN (SELECT " +
                 d.Qualified("user_sessions", "id") + " FROM " + d.Quote("user_sessions") +
                 " WHERE " + d.Qualified("user_sessions", "id") + " >= :low2 AND " +
                 d.Qualified("user_sessions", "id") + " <= :high2 AND " + condition + ")",
             low, high, low, high, startedBefore);
    });
  });
}

Result<long long> Database::DeleteExpiredPreRegistrations(TimePoint issuedBefore, int limit) {
  return WithSession("unable to delete expired pre registrations", [&](Connection& c) {
    const auto& d = c.dialect();
    return DeleteBatch(c, "pre_registrations",
                       "COALESCE(" +
                           d.Qualified("pre_registrations", "verification_code_issued_at") + ", " +
                           d.Qualified("pre_registrations", "created_at") + ") < :cutoff",
                       issuedBefore, limit);
  });
}

}  // namespace quillora::data
