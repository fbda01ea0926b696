// Helpers of the repository operations. Related rows are loaded in batches: each relation of any
// number of records costs one statement (a many-to-many link over several distinct parents costs
// two), never one statement per record. Also row existence, pages and tolerated counts.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include "data/connection.hpp"
#include "data/entities.hpp"
#include "data/tables.hpp"

namespace quillora::data {

// Pointers to the records a loader fills; the records must outlive the call.
template <class T>
std::vector<T*> Pointers(std::vector<T>& rows) {
  std::vector<T*> out;
  out.reserve(rows.size());
  for (T& row : rows) {
    out.push_back(&row);
  }
  return out;
}
template <class T>
std::vector<T*> Pointers(std::optional<T>& row) {
  return row ? std::vector<T*>{&*row} : std::vector<T*>{};
}

// Pointers to every element of the relation `member` of every parent, for loading a relation of
// related rows (Clients.Permissions.Resource and the like).
template <class Parent, class Child>
std::vector<Child*> Nested(const std::vector<Parent*>& parents,
                           std::vector<Child> Parent::*member) {
  std::vector<Child*> out;
  for (Parent* p : parents) {
    for (Child& child : p->*member) {
      out.push_back(&child);
    }
  }
  return out;
}

namespace detail {

template <class T>
std::vector<Id> DistinctIds(const std::vector<T*>& records, Id T::*field) {
  std::vector<Id> ids;
  for (const T* r : records) {
    ids.push_back(r->*field);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

template <class T>
std::map<Id, std::vector<T*>> ById(const std::vector<T*>& records) {
  std::map<Id, std::vector<T*>> out;
  for (T* r : records) {
    out[r->Id].push_back(r);
  }
  return out;
}

// One row of a link table, read through the generic row helpers.
template <const JoinTable& J>
struct Link {
  Id Left = 0;
  Id Right = 0;
};

}  // namespace detail

template <const JoinTable& J>
struct Table<detail::Link<J>> {
  static constexpr std::string_view kName = J.name;
  template <class R, class F>
  static void Columns(R& r, F&& f) {
    f(col::Ref(J.leftColumn, J.leftTable), r.Left);
    f(col::Ref(J.rightColumn, J.rightTable), r.Right);
  }
};

// One-to-many: sets (parent.*relation) to the Child rows whose `column` (held in Child::*parentId)
// names the parent, ordered by `orderBy`.
template <class Parent, class Child>
void LoadChildren(Connection& c, const std::vector<Parent*>& parents,
                  std::vector<Child> Parent::*relation, std::string_view column,
                  Id Child::*parentId, std::string_view orderBy = "id",
                  std::source_location where = std::source_location::current()) {
  auto byId = detail::ById(parents);
  for (Parent* p : parents) {
    (p->*relation).clear();
  }
  const std::vector<Id> ids = detail::DistinctIds(parents, &Parent::Id);
  for (const Child& row : c.AllWhereIn<Child>(column, ids, orderBy, where)) {
    for (Parent* p : byId[row.*parentId]) {
      (p->*relation).push_back(row);
    }
  }
}

// Many-to-one: sets (owner.*relation) to the Target row whose id is owner.*foreignKey. A
// reference to a missing row leaves the relation as it was.
template <class Owner, class Target>
void LoadParent(Connection& c, const std::vector<Owner*>& owners, Target Owner::*relation,
                Id Owner::*foreignKey,
                std::source_location where = std::source_location::current()) {
  const std::vector<Id> ids = detail::DistinctIds(owners, foreignKey);
  std::map<Id, Target> targets;
  for (Target& t : c.AllWhereIn<Target>("id", ids, "id", where)) {
    const Id id = t.Id;
    targets.emplace(id, std::move(t));
  }
  for (Owner* o : owners) {
    if (auto it = targets.find(o->*foreignKey); it != targets.end()) {
      o->*relation = it->second;
    }
  }
}

// Which column of a link table names the parent of a many-to-many load.
enum class LinkSide { Left, Right };

// Many-to-many through the link table J: sets (parent.*relation) to the linked Child rows in
// ascending id. `side` says which of J's columns holds the parent's id (Left for
// Client.Permissions through clients_permissions, Right for Permission.Clients).
template <const JoinTable& J, class Parent, class Child>
void LoadLinked(Connection& c, const std::vector<Parent*>& parents,
                std::vector<Child> Parent::*relation, LinkSide side = LinkSide::Left,
                std::source_location where = std::source_location::current()) {
  const std::string_view parentColumn = side == LinkSide::Left ? J.leftColumn : J.rightColumn;
  const std::string_view childColumn = side == LinkSide::Left ? J.rightColumn : J.leftColumn;
  auto byId = detail::ById(parents);
  for (Parent* p : parents) {
    (p->*relation).clear();
  }
  if (byId.empty()) {
    return;
  }
  const Dialect& d = c.dialect();
  if (byId.size() == 1) {
    // One parent needs no link rows: a join names the children directly.
    const Id parent = byId.begin()->first;
    auto rows =
        c.All<Child>(Query("JOIN " + d.Quote(J.name) + " ON " + d.Qualified(J.name, childColumn) +
                               " = " + d.Qualified(Table<Child>::kName, "id") + " WHERE " +
                               d.Qualified(J.name, parentColumn) + " = :p ORDER BY " +
                               d.Qualified(Table<Child>::kName, "id"),
                           where),
                     parent);
    for (Parent* p : byId.begin()->second) {
      p->*relation = rows;
    }
    return;
  }
  std::vector<Id> ids;
  for (const auto& entry : byId) {
    ids.push_back(entry.first);
  }
  std::vector<std::pair<Id, Id>> links;  // (parent, child)
  std::vector<Id> childIds;
  for (const auto& link : c.AllWhereIn<detail::Link<J>>(parentColumn, ids, parentColumn, where)) {
    const auto pair = side == LinkSide::Left ? std::pair(link.Left, link.Right)
                                             : std::pair(link.Right, link.Left);
    links.push_back(pair);
    childIds.push_back(pair.second);
  }
  std::sort(links.begin(), links.end());
  std::sort(childIds.begin(), childIds.end());
  childIds.erase(std::unique(childIds.begin(), childIds.end()), childIds.end());
  std::map<Id, Child> children;
  for (Child& child : c.AllWhereIn<Child>("id", childIds, "id", where)) {
    const Id id = child.Id;
    children.emplace(id, std::move(child));
  }
  for (const auto& [parent, child] : links) {
    auto it = children.find(child);
    if (it == children.end()) {
      continue;
    }
    for (Parent* p : byId[parent]) {
      (p->*relation).push_back(it->second);
    }
  }
}

// Entity-level loads: each flag names one relation; a nested flag (PermissionsResource and the
// like) also loads the relation it goes through.

struct ClientRelations {
  bool RedirectURIs = false;
  bool WebOrigins = false;
  bool Permissions = false;
  bool PermissionsResource = false;
};
void LoadClientRelations(Connection& c, const std::vector<Client*>& clients,
                         const ClientRelations& load);

struct PermissionRelations {
  bool Resource = false;
  bool Clients = false;
  bool Users = false;  // user columns only
};
void LoadPermissionRelations(Connection& c, const std::vector<Permission*>& permissions,
                             const PermissionRelations& load);

struct GroupRelations {
  bool Permissions = false;
  bool Attributes = false;  // in ascending id
  bool Users = false;       // user columns only
};
void LoadGroupRelations(Connection& c, const std::vector<Group*>& groups,
                        const GroupRelations& load);

struct UserRelations {
  bool Groups = false;
  bool Permissions = false;
  bool Attributes = false;  // in ascending id
  bool PermissionsResource = false;
  bool GroupsPermissions = false;
  bool GroupsAttributes = false;
};
void LoadUserRelations(Connection& c, const std::vector<User*>& users, const UserRelations& load);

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

}  // namespace quillora::data
