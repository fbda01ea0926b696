// Schema migration: creates missing tables, columns, indexes and references, and on MySQL and
// PostgreSQL alters columns whose declared type or nullability changed. Nothing is ever dropped
// or renamed.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <soci/mysql/soci-mysql.h>

#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/named_lock.hpp"
#include "data/schema.hpp"
#include "data/user_search.hpp"
#include "data/write_conflict.hpp"
#include "log/log.hpp"

namespace quillora::data {
namespace {

struct LiveColumn {
  // MySQL: information_schema COLUMN_TYPE, normalised; PostgreSQL: format_type(); SQLite: empty
  std::string type;
  bool nullable = true;
};

// MariaDB and MySQL before 8.0.19 report integer display widths ("bigint(20) unsigned"); the
// declarations carry none.
std::string NormaliseMySqlType(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type.rfind("bigint(", 0) == 0) {
    const auto close = type.find(')');
    if (close != std::string::npos) {
      type.erase(6, close - 5);
    }
  }
  return type;
}

class Migrator {
 public:
  explicit Migrator(Connection& c) : c_(c), d_(c.dialect()) {}

  int Run() {
    for (const TableDef& table : SchemaTables()) {
      if (tableExists(table)) {
        update(table);
      } else {
        create(table);
      }
    }
    userSearch();
    return statements_;
  }

 private:
  void ddl(const std::string& sql) {
    c_.Exec(sql);
    ++statements_;
  }

  // A change that another instance migrating the same database at this moment may have made
  // first (on a Galera cluster the start lock below holds on one node only). MySQL answers
  // these errors when the object exists already; they are not failures here and are not logged.
  void ddlUnlessDone(const std::string& sql) {
    // PostgreSQL holds its start lock across every instance (there is no multi-primary
    // cluster in play), so no other migration interleaves.
    if (!d_.IsMySql()) {
      ddl(sql);
      return;
    }
    try {
      c_.sql() << sql;
      ++statements_;
    } catch (const soci::mysql_soci_error& e) {
      constexpr unsigned kTableExists = 1050, kDuplicateColumn = 1060, kDuplicateKeyName = 1061,
                         kDuplicateForeignKey = 1826, kDuplicateKeyOnWrite = 1022;
      switch (e.err_num_) {
        case kTableExists:
        case kDuplicateColumn:
        case kDuplicateKeyName:
        case kDuplicateForeignKey:
        case kDuplicateKeyOnWrite:
          return;
        default:
          throw;
      }
    }
  }

  // The user search's index, which the table declarations do not describe; filled from the
  // existing users whenever a part of it had to be made.
  void userSearch() {
    bool made = false;
    for (const SchemaPart& part : UserSearchSchema(d_)) {
      if (c_.Scalar<long long>(part.exists).value_or(0) > 0) {
        continue;
      }
      for (const std::string& sql : part.create) {
        ddlUnlessDone(sql);
      }
      made = true;
    }
    if (made) {
      for (const std::string& sql : UserSearchFill(d_)) {
        ddl(sql);
      }
    }
  }

  bool tableExists(const TableDef& t) {
    const std::string name(t.name);
    const char* sql = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = :name";
    if (d_.IsMySql()) {
      sql =
          "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
          "table_name = :name";
    } else if (d_.IsPostgres()) {
      sql =
          "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
          "AND table_name = :name";
    }
    return c_.Scalar<long long>(sql, name).value_or(0) > 0;
  }

  std::string references(const ColumnSpec& col) const {
    return "REFERENCES " + d_.Quote(col.references) + " (" + d_.Quote("id") + ")";
  }

  std::string foreignKey(const TableDef& t, const ColumnSpec& col) const {
    return "CONSTRAINT " + d_.Quote(ForeignKeyName(t.name, col.name)) + " FOREIGN KEY (" +
           d_.Quote(col.name) + ") " + references(col);
  }

  void createIndex(const TableDef& t, const ColumnSpec& col) {
    ddlUnlessDone(std::string(col.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                  d_.Quote(col.index) + " ON " + d_.Quote(t.name) + " (" + d_.Quote(col.name) +
                  ")");
  }

  void create(const TableDef& t) {
    std::string body;
    for (const ColumnSpec& col : t.columns) {
      body += (body.empty() ? "" : ", ") + ColumnDefinition(col, d_);
    }
    const bool sqliteRowId = d_.IsSqlite() && t.primaryKey.size() == 1;
    if (!sqliteRowId) {
      body += ", PRIMARY KEY (";
      for (std::size_t i = 0; i < t.primaryKey.size(); ++i) {
        body += (i ? ", " : "") + d_.Quote(t.primaryKey[i]);
      }
      body += ")";
    }
    for (const ColumnSpec& col : t.columns) {
      if (!col.references.empty()) {
        body += ", " + foreignKey(t, col);
      }
    }
    // SQLite migrates in one transaction, which no other instance's migration interleaves; on
    // MySQL another instance may create the table first, but then it must be a table.
    ddl(std::string(d_.IsServer() ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ") +
        d_.Quote(t.name) + " (" + body + ")");
    if (d_.IsServer() && !tableExists(t)) {
      throw soci::soci_error("unable to create table " + std::string(t.name) +
                             ": another object has its name");
    }
    for (const ColumnSpec& col : t.columns) {
      if (!col.index.empty()) {
        createIndex(t, col);
      }
    }
  }

  std::map<std::string, LiveColumn> liveColumns(const TableDef& t) {
    std::map<std::string, LiveColumn> live;
    const std::string name(t.name);
    if (d_.IsSqlite()) {
      for (auto& column : c_.Column<std::string>("SELECT name FROM pragma_table_info(:t)", name)) {
        live[column] = {};
      }
      return live;
    }
    if (d_.IsPostgres()) {
      for (const auto& row : c_.Column<std::string>(
               "SELECT a.attname || '|' || format_type(a.atttypid, a.atttypmod) || '|' || CASE "
               "WHEN a.attnotnull THEN 'NO' ELSE 'YES' END FROM pg_attribute a WHERE a.attrelid "
               "= to_regclass(quote_ident(:t)) AND a.attnum > 0 AND NOT a.attisdropped",
               name)) {
        const auto a = row.find('|');
        const auto b = row.rfind('|');
        if (a == std::string::npos || a == b) {
          continue;
        }
        live[row.substr(0, a)] = {row.substr(a + 1, b - a - 1), row.substr(b + 1) == "YES"};
      }
      return live;
    }
    for (const auto& row : c_.Column<std::string>(
             "SELECT CONCAT_WS('|', column_name, column_type, is_nullable) FROM "
             "information_schema.columns WHERE table_schema = DATABASE() AND table_name = :t",
             name)) {
      const auto a = row.find('|');
      const auto b = row.rfind('|');
      if (a == std::string::npos || a == b) {
        continue;
      }
      live[row.substr(0, a)] = {NormaliseMySqlType(row.substr(a + 1, b - a - 1)),
                                row.substr(b + 1) == "YES"};
    }
    return live;
  }

  std::set<std::string> liveIndexes(const TableDef& t) {
    const std::string name(t.name);
    const char* sql = "SELECT name FROM pragma_index_list(:t)";
    if (d_.IsMySql()) {
      sql =
          "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = "
          "DATABASE() AND table_name = :t";
    } else if (d_.IsPostgres()) {
      sql =
          "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND tablename = :t";
    }
    auto names = c_.Column<std::string>(sql, name);
    return {names.begin(), names.end()};
  }

  std::set<std::string> liveForeignKeyColumns(const TableDef& t) {
    const std::string name(t.name);
    const char* sql =
        "SELECT column_name FROM information_schema.key_column_usage WHERE table_schema = "
        "DATABASE() AND table_name = :t AND referenced_table_name IS NOT NULL";
    if (d_.IsPostgres()) {
      sql =
          "SELECT a.attname FROM pg_constraint k JOIN pg_attribute a ON a.attrelid = k.conrelid "
          "AND a.attnum = ANY (k.conkey) WHERE k.contype = 'f' AND k.conrelid = "
          "to_regclass(quote_ident(:t))";
    }
    auto names = c_.Column<std::string>(sql, name);
    return {names.begin(), names.end()};
  }

  // SQLite and PostgreSQL refuse to add a NOT NULL column without a default, and MySQL in
  // strict mode fills existing rows of a NOT NULL datetime with a zero date it then rejects; all
  // get the zero value of the kind as the filler for rows that exist already.
  std::string ZeroValue(const ColumnSpec& col) const {
    switch (col.kind) {
      case Kind::Time:
        return "'1970-01-01 00:00:00.000'";
      case Kind::Text:
      case Kind::LongText:
        return "''";
      case Kind::Bytes:
        return d_.IsPostgres() ? "''" : "X''";
      case Kind::Bool:
        return "FALSE";
      default:
        return "0";
    }
  }

  void addColumn(const TableDef& t, const ColumnSpec& col) {
    std::string def = ColumnDefinition(col, d_);
    const std::string alter = "ALTER TABLE " + d_.Quote(t.name) + " ADD COLUMN ";
    if (d_.IsSqlite()) {
      if (col.notNull) {
        def += " DEFAULT " + ZeroValue(col);
      }
      if (!col.references.empty()) {
        def += " " + references(col);
      }
      ddl(alter + def);
      return;
    }
    if (col.notNull && (col.kind == Kind::Time || d_.IsPostgres())) {
      ddlUnlessDone(alter + def + " DEFAULT " + ZeroValue(col));
      ddl("ALTER TABLE " + d_.Quote(t.name) + " ALTER COLUMN " + d_.Quote(col.name) +
          " DROP DEFAULT");
      return;
    }
    ddlUnlessDone(alter + def);
  }

  void update(const TableDef& t) {
    const auto live = liveColumns(t);
    for (const ColumnSpec& col : t.columns) {
      const auto found = live.find(std::string(col.name));
      if (found == live.end()) {
        addColumn(t, col);
      } else if (d_.IsMySql() && (found->second.type != MySqlReportedType(col) ||
                                  found->second.nullable == col.notNull)) {
        ddl("ALTER TABLE " + d_.Quote(t.name) + " MODIFY COLUMN " + ColumnDefinition(col, d_));
      } else if (d_.IsPostgres()) {
        alterPostgresColumn(t, col, found->second);
      }
    }
    const auto indexes = liveIndexes(t);
    for (const ColumnSpec& col : t.columns) {
      if (!col.index.empty() && !indexes.count(std::string(col.index))) {
        createIndex(t, col);
      }
    }
    // SQLite cannot add a reference to an existing column (and does not enforce references).
    if (d_.IsServer()) {
      const auto keys = liveForeignKeyColumns(t);
      for (const ColumnSpec& col : t.columns) {
        if (!col.references.empty() && !keys.count(std::string(col.name))) {
          ddlUnlessDone("ALTER TABLE " + d_.Quote(t.name) + " ADD " + foreignKey(t, col));
        }
      }
    }
  }

  // PostgreSQL changes a column's type and its nullability in separate clauses; the id column
  // keeps its identity, so only its other columns are altered.
  void alterPostgresColumn(const TableDef& t, const ColumnSpec& col, const LiveColumn& live) {
    if (col.kind == Kind::Id) {
      return;
    }
    const std::string alter =
        "ALTER TABLE " + d_.Quote(t.name) + " ALTER COLUMN " + d_.Quote(col.name) + " ";
    if (live.type != PostgresReportedType(col)) {
      const std::string type = ColumnType(col, d_.engine());
      ddl(alter + "TYPE " + type + " USING " + d_.Quote(col.name) + "::" + type);
    }
    if (live.nullable == col.notNull) {
      ddl(alter + (col.notNull ? "SET NOT NULL" : "DROP NOT NULL"));
    }
  }

  Connection& c_;
  const Dialect& d_;
  int statements_ = 0;
};

}  // namespace

namespace {
constexpr int kMigrationAttempts = 10;
}  // namespace

Result<int> Database::migrate() {
  constexpr std::string_view kMessage = "unable to migrate entities";
  // Instances started together on one database migrate it one after the other: on SQLite the
  // migration is one transaction (which takes the write lock at its start); MySQL commits each
  // change of the schema at once (and PostgreSQL runs this migration outside a transaction as
  // well), so a named lock keeps the others waiting instead.
  if (dialect_.IsSqlite()) {
    return InTransaction(kMessage, [](Connection& c) { return Migrator(c).Run(); });
  }
  return WithSession(kMessage, [](Connection& c) -> Result<int> {
    NamedLock lock(c, "quillora_migrate");
    if (!lock.Acquire(std::chrono::seconds(300))) {
      return Fail("another instance held the migration lock for five minutes");
    }
    // On a Galera cluster a change of the schema replicated from another node aborts what this
    // node runs at that moment, reads included, as a deadlock. The migration checks before
    // each change, so running it again from the start is safe.
    for (int attempt = 1;; ++attempt) {
      try {
        return Migrator(c).Run();
      } catch (const soci::soci_error& e) {
        if (!LostWriteConflict(e) || attempt == kMigrationAttempts) {
          throw;
        }
        c.ClearFailure();
        c.TakeWriteConflict();
        log::Info("the migration was interrupted by another instance's; starting it again",
                  {{"attempt", std::to_string(attempt + 1)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
      }
    }
  });
}

}  // namespace quillora::data
