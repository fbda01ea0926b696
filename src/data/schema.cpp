/*
 * Turns the column declarations of each entity and link table into table definitions, and column
 * specs into SQL type text. SchemaTables lists the declared tables, sorts them once so that
 * referenced tables come first, and keeps the result for the life of the process. ColumnDefinition
 * builds on ColumnType, and MySqlReportedType departs from it only where MySQL reports a type in
 * other words than it was declared. The definitions hold string views, so the names behind them
 * must be literals or other static storage.
 */
#include "data/schema.hpp"

#include <algorithm>
#include <set>

namespace quillora::data {
namespace {

template <class E>
TableDef EntityTable() {
  TableDef def{Table<E>::kName, {}, {"id"}};
  // The probe exists only because Columns needs a record to bind fields to; its values are not
  // read, just the specs are collected.
  E probe{};
  Table<E>::Columns(probe, [&](const ColumnSpec& c, auto&) { def.columns.push_back(c); });
  return def;
}

// Both link columns together form the primary key, so the same pair cannot be stored twice.
TableDef JoinTableDef(const JoinTable& j) {
  return {j.name,
          {col::Ref(j.leftColumn, j.leftTable).NotNull(),
           col::Ref(j.rightColumn, j.rightTable).NotNull()},
          {j.leftColumn, j.rightColumn}};
}

// The entities in migration order, each followed by the link tables it declares.
std::vector<TableDef> DeclaredTables() {
  return {
      EntityTable<Client>(),
      JoinTableDef(kClientsPermissions),
      EntityTable<Permission>(),
      EntityTable<User>(),
      JoinTableDef(kUsersGroups),
      JoinTableDef(kUsersPermissions),
      EntityTable<UserConsent>(),
      EntityTable<UserSession>(),
      EntityTable<UserSessionClient>(),
      EntityTable<RedirectURI>(),
      EntityTable<WebOrigin>(),
      EntityTable<Code>(),
      EntityTable<KeyPair>(),
      EntityTable<Settings>(),
      EntityTable<PreRegistration>(),
      EntityTable<Resource>(),
      EntityTable<Group>(),
      JoinTableDef(kGroupsPermissions),
      EntityTable<GroupAttribute>(),
      EntityTable<UserAttribute>(),
      EntityTable<RefreshToken>(),
      EntityTable<HttpSession>(),
      EntityTable<SignInThrottle>(),
      EntityTable<RevokedAccessToken>(),
  };
}

// Keeps the declared order but moves each table after every table it references.
std::vector<TableDef> InCreationOrder(std::vector<TableDef> pending) {
  std::vector<TableDef> ordered;
  std::set<std::string_view> created;
  // Each pass takes the first table whose references are all created, then scans again from the
  // front. For example clients goes first, clients_permissions and permissions wait for resources,
  // and right after resources come permissions and then clients_permissions.
  while (!pending.empty()) {
    auto ready = std::find_if(pending.begin(), pending.end(), [&](const TableDef& t) {
      return std::all_of(t.columns.begin(), t.columns.end(), [&](const ColumnSpec& c) {
        // A table that references itself counts as ready, otherwise it would wait for its own
        // creation.
        return c.references.empty() || c.references == t.name || created.count(c.references);
      });
    });
    if (ready == pending.end()) {
      ready = pending.begin();  // a reference cycle; none exists in this schema
    }
    created.insert(ready->name);
    ordered.push_back(std::move(*ready));
    // Erasing comes last because it invalidates the iterator that the two lines above still read
    // through.
    pending.erase(ready);
  }
  return ordered;
}

}  // namespace

const std::vector<TableDef>& SchemaTables() {
  // Built on the first call, which the language makes thread-safe, so callers may hold the
  // reference.
  static const std::vector<TableDef> tables = InCreationOrder(DeclaredTables());
  return tables;
}

std::string ColumnType(const ColumnSpec& c, Engine engine) {
  const bool mysql = engine == Engine::MySql;
  switch (c.kind) {
    case Kind::Id:
      return mysql ? "bigint unsigned" : "integer";
    case Kind::Ref:
      return mysql ? "bigint unsigned" : "integer";
    case Kind::Int:
      return mysql ? "bigint" : "integer";
    case Kind::Bool:
      return mysql ? "boolean" : "numeric";
    case Kind::Text:
      if (!mysql) {
        return "text";
      }
      if (c.width > 0) {
        return "varchar(" + std::to_string(c.width) + ")";
      }
      // MySQL cannot index a longtext without a prefix length, so an indexed column without a
      // width, such as key_pairs.state, becomes a bounded varchar.
      return c.index.empty() ? "longtext" : "varchar(191)";
    case Kind::Bytes:
      return mysql ? "longblob" : "blob";
    case Kind::Time:
      return mysql ? "datetime(3)" : "datetime";
    case Kind::LongText:
      return "LONGTEXT";
  }
  return "text";
}

std::string ColumnDefinition(const ColumnSpec& c, const Dialect& dialect) {
  std::string def = dialect.Quote(c.name) + " " + ColumnType(c, dialect.engine());
  if (c.kind == Kind::Id) {
    // SQLite accepts AUTOINCREMENT only next to PRIMARY KEY in the column itself, while the MySQL
    // text names no key here. Returning early also keeps a second NOT NULL from being added, since
    // col::Id sets notNull.
    return def + (dialect.IsMySql() ? " NOT NULL AUTO_INCREMENT" : " PRIMARY KEY AUTOINCREMENT");
  }
  if (c.notNull) {
    def += " NOT NULL";
  }
  return def;
}

// MySQL treats boolean as a synonym of tinyint(1) and reports type names in lower case, so
// comparing with the declared text would show a difference where there is none.
std::string MySqlReportedType(const ColumnSpec& c) {
  switch (c.kind) {
    case Kind::Bool:
      return "tinyint(1)";
    case Kind::LongText:
      return "longtext";
    default:
      return ColumnType(c, Engine::MySql);
  }
}

std::string ForeignKeyName(std::string_view table, std::string_view column) {
  return "fk_" + std::string(table) + "_" + std::string(column);
}

}  // namespace quillora::data
