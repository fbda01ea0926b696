// Helpers of the repository operations: related rows of several records loaded in a fixed number
// of statements, link-table rows, pages, and counts whose failure is tolerated.
#pragma once

#include <algorithm>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "data/connection.hpp"

namespace quillora::data {

namespace load {

// One row of a link table: the owner's id (left column) and the linked row's id (right column).
template <const JoinTable& J>
struct LinkRow {
  Id Left = 0;
  Id Right = 0;
};

}  // namespace load

template <const JoinTable& J>
struct Table<load::LinkRow<J>> {
  static constexpr std::string_view kName = J.name;
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Ref(J.leftColumn, J.leftTable), r.Left);
    f(col::Ref(J.rightColumn, J.rightTable), r.Right);
  }
};

namespace load {

// The distinct values, in ascending order.
inline std::vector<Id> Distinct(std::vector<Id> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

template <class E, class F>
std::vector<Id> Ids(const std::vector<E>& rows, F field) {
  std::vector<Id> ids;
  ids.reserve(rows.size());
  for (const E& row : rows) {
    ids.push_back(row.*field);
  }
  return Distinct(std::move(ids));
}

// Rows of T linked to each owner through J (owner ids in J's left column), keyed by owner id,
// each list in ascending id of T. One statement for a single owner, two for several.
template <const JoinTable& J, class T>
std::map<Id, std::vector<T>> Linked(Connection& c, const std::vector<Id>& ownerIds,
                                    std::source_location where = std::source_location::current()) {
  std::map<Id, std::vector<T>> out;
  if (ownerIds.empty()) {
    return out;
  }
  const Dialect& d = c.dialect();
  const std::string targetId = d.Qualified(Table<T>::kName, "id");
  if (ownerIds.size() == 1) {
    std::vector<T> rows =
        c.All<T>(Query("JOIN " + d.Quote(J.name) + " ON " + d.Qualified(J.name, J.rightColumn) +
                           " = " + targetId + " WHERE " + d.Qualified(J.name, J.leftColumn) +
                           " = :owner" + " ORDER BY " + targetId,
                       where),
                 ownerIds.front());
    if (!rows.empty()) {
      out.emplace(ownerIds.front(), std::move(rows));
    }
    return out;
  }
  const std::vector<LinkRow<J>> links =
      c.AllWhereIn<LinkRow<J>>(J.leftColumn, ownerIds, J.rightColumn, where);
  std::vector<Id> targetIds;
  for (const auto& link : links) {
    targetIds.push_back(link.Right);
  }
  std::map<Id, T> targets;
  for (T& row : c.AllWhereIn<T>("id", Distinct(std::move(targetIds)), "id", where)) {
    const Id id = row.Id;
    targets.emplace(id, std::move(row));
  }
  // Links come ordered by the linked id, so every owner's list is too.
  for (const auto& link : links) {
    if (auto it = targets.find(link.Right); it != targets.end()) {
      out[link.Left].push_back(it->second);
    }
  }
  return out;
}

// Rows of T whose `column` (held in `field`) is one of `ownerIds`, keyed by that value, each
// list in `orderBy` order. One statement.
template <class T, class F>
std::map<Id, std::vector<T>> Children(
    Connection& c, std::string_view column, F field, const std::vector<Id>& ownerIds,
    std::string_view orderBy = "id", std::source_location where = std::source_location::current()) {
  std::map<Id, std::vector<T>> out;
  for (T& row : c.AllWhereIn<T>(column, Distinct(ownerIds), orderBy, where)) {
    const Id owner = row.*field;
    out[owner].push_back(std::move(row));
  }
  return out;
}

// Rows of T by id. One statement.
template <class T>
std::map<Id, T> ById(Connection& c, const std::vector<Id>& ids,
                     std::source_location where = std::source_location::current()) {
  std::map<Id, T> out;
  for (T& row : c.AllWhereIn<T>("id", Distinct(ids), "id", where)) {
    const Id id = row.Id;
    out.emplace(id, std::move(row));
  }
  return out;
}

// The value held for `key` (moved out), or an empty one.
template <class V>
V Take(std::map<Id, V>& from, Id key) {
  auto it = from.find(key);
  return it == from.end() ? V{} : std::move(it->second);
}

// A copy of the value held for `key`, or an empty one: for rows shared by several records.
template <class V>
V Get(const std::map<Id, V>& from, Id key) {
  auto it = from.find(key);
  return it == from.end() ? V{} : it->second;
}

// Whether `table` has a row with this id.
inline bool Exists(Connection& c, std::string_view table, Id id,
                   std::source_location where = std::source_location::current()) {
  return c.Scalar<long long>(
              Query("SELECT COUNT(*) FROM " + c.dialect().Quote(table) + " WHERE id = :id", where),
              id)
             .value_or(0) > 0;
}

// Rows to skip and to take for page `page` (counted from 1) of `pageSize` rows.
struct Window {
  long long limit = 0;
  long long offset = 0;
};

inline Window PageWindow(int page, int pageSize) {
  Window w;
  w.limit = pageSize > 0 ? pageSize : 0;
  w.offset = page > 1 ? static_cast<long long>(page - 1) * w.limit : 0;
  return w;
}

// A count whose failure is reported as 0 (the failed statement is still logged).
template <class... P>
int CountOrZero(Connection& c, const Query& q, const P&... params) {
  try {
    return static_cast<int>(c.Scalar<long long>(q, params...).value_or(0));
  } catch (const soci::soci_error&) {
    c.ClearFailure();
    return 0;
  }
}

}  // namespace load
}  // namespace quillora::data
