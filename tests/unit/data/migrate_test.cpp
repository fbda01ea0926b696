/*
 * Checks what migrate() builds, repairs and reports on SQLite, MySQL and PostgreSQL, reading the
 * result back from the engine's own catalog rather than from the declarations. Each test begins
 * with a fully migrated database; several then damage the schema with raw SQL and migrate again.
 * The value migrate() returns is compared with a worked-out number of changes, and a further run
 * has to return 0 where the test wants proof that the schema has settled. The catalog helpers
 * choose their query by engine, with SQLite as the case left over.
 */
#include <set>

#include "data/schema.hpp"
#include "db_fixture.hpp"

namespace quillora::data::testing {
namespace {

// The catalog queries for MySQL and PostgreSQL are limited to the current database or schema,
// because one server can hold tables of the same name elsewhere and their columns would be mixed
// in.
class MigrateTest : public DbTest {
 protected:
  // Gives the column names as a set, so callers can test membership and size without depending on
  // order. A failed read is reported as a non-fatal failure and yields an empty set, which lets
  // the calling test go on.
  std::set<std::string> ColumnsOf(Database& db, std::string_view table) {
    const std::string name(table);
    auto cols = db.WithSession("unable to read columns", [&](Connection& c) {
      return c.Column<std::string>(
          IsMySql() ? "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                      "DATABASE() AND table_name = :t"
          : IsPostgres()
              ? "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                "current_schema() AND table_name = :t"
              : "SELECT name FROM pragma_table_info(:t)",
          name);
    });
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(cols) << cols.error().Message();
    return cols ? std::set<std::string>(cols->begin(), cols->end()) : std::set<std::string>{};
  }

  // Works like ColumnsOf for index names. MySQL's statistics table has one row for each column of
  // an index, hence the DISTINCT. A failed read gives an empty set without a message here, so it
  // appears in the callers as a missing index.
  std::set<std::string> IndexesOf(Database& db, std::string_view table) {
    const std::string name(table);
    auto rows = db.WithSession("unable to read indexes", [&](Connection& c) {
      return c.Column<std::string>(
          IsMySql()      ? "SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                           "table_schema = DATABASE() AND table_name = :t"
          : IsPostgres() ? "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() "
                           "AND tablename = :t"
                         : "SELECT name FROM pragma_index_list(:t)",
          name);
    });
    return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
  }

  // Every table's definition as the engine reports it, to see that nothing changed.
  std::string SchemaDump(Database& db) {
    // Two dumps are compared as plain strings, so each query has an ORDER BY; without it an
    // unchanged schema could come back in another order and look different.
    auto dump = db.WithSession("unable to dump schema", [&](Connection& c) {
      std::string out;
      if (IsPostgres()) {
        // concat_ws leaves out NULL parts, so a column without a default or a length still gives a
        // line. Joining with || would turn the whole line into NULL.
        for (auto& row : c.Column<std::string>(
                 "SELECT concat_ws(' ', table_name, column_name, data_type, "
                 "character_maximum_length, datetime_precision, is_nullable, column_default, "
                 "is_identity) FROM information_schema.columns WHERE table_schema = "
                 "current_schema() ORDER BY table_name, ordinal_position")) {
          out += row + "\n";
        }
        for (auto& row : c.Column<std::string>(
                 "SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() ORDER BY "
                 "tablename, indexname")) {
          out += row + "\n";
        }
        // Constraints need their own query, since the column and index listings do not show
        // foreign keys. The table name goes first because a constraint name may repeat on
        // different tables.
        for (auto& row : c.Column<std::string>(
                 "SELECT conrelid::regclass::text || ' ' || conname || ' ' || "
                 "pg_get_constraintdef(oid) FROM pg_constraint WHERE connamespace = "
                 "current_schema()::regnamespace ORDER BY 1")) {
          out += row + "\n";
        }
        return out;
      }
      if (!IsMySql()) {
        // SQLite keeps the text of each CREATE statement, so one query covers tables and indexes.
        // Indexes that SQLite makes by itself have NULL there and are filtered out.
        for (auto& sql : c.Column<std::string>(
                 "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name")) {
          out += sql + "\n";
        }
        return out;
      }
      for (auto& row : c.Column<std::string>(
               "SELECT CONCAT_WS(' ', table_name, column_name, column_type, is_nullable, "
               "column_default, extra) FROM information_schema.columns WHERE table_schema = "
               "DATABASE() ORDER BY table_name, ordinal_position")) {
        out += row + "\n";
      }
      // Ordering by seq_in_index keeps the columns of a composite index in their index order, so a
      // reordered index changes the dump.
      for (auto& row : c.Column<std::string>(
               "SELECT CONCAT_WS(' ', table_name, index_name, column_name, non_unique) FROM "
               "information_schema.statistics WHERE table_schema = DATABASE() ORDER BY "
               "table_name, index_name, seq_in_index")) {
        out += row + "\n";
      }
      // This view lists primary, unique and foreign keys alike. The referenced table is NULL for
      // the first two, and CONCAT_WS then simply omits it.
      for (auto& row : c.Column<std::string>(
               "SELECT CONCAT_WS(' ', table_name, constraint_name, column_name, "
               "referenced_table_name) FROM information_schema.key_column_usage WHERE "
               "table_schema = DATABASE() ORDER BY table_name, constraint_name, "
               "ordinal_position")) {
        out += row + "\n";
      }
      return out;
    });
    // A failed dump becomes an empty string, and two of those would compare equal, so the failure
    // has to be recorded here.
    EXPECT_TRUE(dump) << dump.error().Message();
    return dump ? *dump : "";
  }
};

TEST_P(MigrateTest, CreatesEveryTableColumnAndIndex) {
  Database& db = Migrated();
  // Pins the number of declared tables, so adding or removing one means changing this number as
  // well.
  ASSERT_EQ(SchemaTables().size(), 24u);
  for (const TableDef& t : SchemaTables()) {
    const auto columns = ColumnsOf(db, t.name);
    const auto indexes = IndexesOf(db, t.name);
    // On MySQL the users carry the user search's generated columns besides the declared ones.
    const bool search = IsMySql() && t.name == "users";
    // The exact size catches surplus columns, while the loop below catches missing ones by name.
    // The two search columns are added to the expected size only for users on MySQL.
    EXPECT_EQ(columns.size(), t.columns.size() + (search ? 2 : 0)) << t.name;
    EXPECT_EQ(columns.count("search_key") + columns.count("search_plain"), search ? 2u : 0u)
        << t.name;
    for (const ColumnSpec& col : t.columns) {
      EXPECT_TRUE(columns.count(std::string(col.name))) << t.name << "." << col.name;
      // An empty index name means that the column declares no index, so there is nothing to look
      // up.
      if (!col.index.empty()) {
        EXPECT_TRUE(indexes.count(std::string(col.index))) << t.name << " " << col.index;
      }
    }
  }
  // Counting rows also shows that the tables can be queried and that migration puts nothing into
  // them.
  EXPECT_EQ(Count(db, "clients_permissions"), 0);
  EXPECT_EQ(Count(db, "groups"), 0);
}

TEST_P(MigrateTest, DeclaresKindsWidthsNullabilityAndReferences) {
  Database& db = Migrated();
  if (IsMySql()) {
    // Returns type and nullability as one string, such as "varchar(32) NO". A failed read or an
    // absent column gives "?", which shows up as a plain mismatch instead of dereferencing an
    // empty result.
    auto row = [&](const std::string& table, const std::string& column) {
      auto r = db.WithSession("unable to read column", [&](Connection& c) {
        return c.Scalar<std::string>(
            "SELECT CONCAT_WS(' ', column_type, is_nullable) FROM information_schema.columns "
            "WHERE table_schema = DATABASE() AND table_name = :t AND column_name = :c",
            table, column);
      });
      return r && *r ? **r : std::string("?");
    };
    EXPECT_EQ(row("clients", "client_identifier"), "varchar(32) NO");
    EXPECT_EQ(row("clients", "enabled"), "tinyint(1) NO");
    EXPECT_EQ(row("clients", "client_secret_encrypted"), "longblob YES");
    EXPECT_EQ(row("users", "birth_date"), "datetime(3) YES");
    EXPECT_EQ(row("key_pairs", "state"), "varchar(191) NO");
    EXPECT_EQ(row("http_sessions", "data"), "longtext YES");
    // Some servers report a display width, as in "bigint(20) unsigned", and others do not, so only
    // the two ends of the string are compared.
    EXPECT_THAT(row("codes", "user_id"), ::testing::StartsWith("bigint"));
    EXPECT_THAT(row("codes", "user_id"), ::testing::EndsWith("unsigned NO"));
    // The view has a row for each key column, and the referenced table is set only for foreign
    // keys, so this counts referencing columns.
    auto fks = db.WithSession("unable to read references", [&](Connection& c) {
      return c.Scalar<long long>(
          "SELECT COUNT(*) FROM information_schema.key_column_usage WHERE table_schema = "
          "DATABASE() AND referenced_table_name IS NOT NULL");
    });
    // 13 ref columns in entity tables and 8 in the four join tables.
    EXPECT_EQ(fks && *fks ? **fks : -1, 21);
  } else if (IsPostgres()) {
    // format_type renders the type with its length or precision, and attidentity 'd' marks a
    // column generated by default as identity. For an unknown table to_regclass gives NULL, no row
    // matches and the result is "?".
    auto row = [&](const std::string& table, const std::string& column) {
      auto r = db.WithSession("unable to read column", [&](Connection& c) {
        return c.Scalar<std::string>(
            "SELECT format_type(a.atttypid, a.atttypmod) || CASE WHEN a.attnotnull THEN ' NO' "
            "ELSE ' YES' END || CASE WHEN a.attidentity = 'd' THEN ' identity' ELSE '' END FROM "
            "pg_attribute a WHERE a.attrelid = to_regclass(quote_ident(:t)) AND a.attname = :c",
            table, column);
      });
      return r && *r ? **r : std::string("?");
    };
    EXPECT_EQ(row("clients", "id"), "bigint NO identity");
    EXPECT_EQ(row("clients", "client_identifier"), "character varying(32) NO");
    EXPECT_EQ(row("clients", "enabled"), "boolean NO");
    EXPECT_EQ(row("clients", "client_secret_encrypted"), "bytea YES");
    EXPECT_EQ(row("users", "birth_date"), "timestamp(3) with time zone YES");
    EXPECT_EQ(row("key_pairs", "state"), "text NO");
    EXPECT_EQ(row("http_sessions", "data"), "text YES");
    EXPECT_EQ(row("codes", "user_id"), "bigint NO");
    auto fks = db.WithSession("unable to read references", [&](Connection& c) {
      return c.Scalar<long long>(
          "SELECT COUNT(*) FROM pg_constraint WHERE contype = 'f' AND connamespace = "
          "current_schema()::regnamespace");
    });
    // The same 21 references as on MySQL, counted here as constraints. A failed read counts as -1,
    // which can never match.
    EXPECT_EQ(fks && *fks ? **fks : -1, 21);
  } else {
    // SQLite has no richer catalog for this, so fragments of the stored CREATE statement are
    // compared, including quotes and spacing.
    auto sql = db.WithSession("unable to read table", [&](Connection& c) {
      return c.Scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'refresh_tokens'");
    });
    ASSERT_TRUE(sql && *sql);
    EXPECT_THAT(**sql, ::testing::HasSubstr("\"id\" integer PRIMARY KEY AUTOINCREMENT"));
    EXPECT_THAT(**sql, ::testing::HasSubstr("\"revoked\" numeric NOT NULL"));
    // The comma directly after the type shows that no NOT NULL follows, so the column is nullable.
    EXPECT_THAT(**sql, ::testing::HasSubstr("\"max_lifetime\" datetime,"));
    EXPECT_THAT(**sql, ::testing::HasSubstr("FOREIGN KEY (\"code_id\") REFERENCES \"codes\""));
    auto join = db.WithSession("unable to read table", [&](Connection& c) {
      return c.Scalar<std::string>("SELECT sql FROM sqlite_master WHERE name = 'users_groups'");
    });
    ASSERT_TRUE(join && *join);
    // The order matters too: a composite key leading with user_id serves lookups by user.
    EXPECT_THAT(**join, ::testing::HasSubstr("PRIMARY KEY (\"user_id\", \"group_id\")"));
  }
}

// The returned count and the dump are checked separately, so a change that migrate() did not count
// would still be noticed.
TEST_P(MigrateTest, SecondRunChangesNothing) {
  Database& db = Migrated();
  const std::string before = SchemaDump(db);
  auto again = db.migrate();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(SchemaDump(db), before);
}

TEST_P(MigrateTest, AddsWhatAnExistingSchemaLacks) {
  Database& db = Migrated();
  // An older schema: a row in place, a NOT NULL time column, a plain column and an index gone.
  User owner;
  owner.Subject = "owner";
  ASSERT_TRUE(db.SaveUser(owner));
  // The raw INSERT below names user 1 as the owner of the session, so the saved user must really
  // have that id.
  ASSERT_EQ(owner.Id, 1u);
  // The row has to be in place before the column goes. Only then must migrate() add a NOT NULL
  // column to a table that is not empty.
  Sql(db,
      "INSERT INTO user_sessions (session_identifier, started, last_accessed, auth_time, "
      "auth_methods, acr_level, ip_address, device_name, device_type, device_os, user_id) VALUES "
      "('s1', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000', "
      "'pwd', 'urn:quillora:pwd', '::1', 'd', 't', 'o', 1)");
  Sql(db, "ALTER TABLE user_sessions DROP COLUMN auth_time");
  Sql(db, "ALTER TABLE clients DROP COLUMN description");
  // MySQL index names belong to their table and need the ON clause; the other two engines drop an
  // index by its name alone.
  Sql(db, IsMySql() ? "DROP INDEX idx_username ON users" : "DROP INDEX idx_username");
  ASSERT_FALSE(ColumnsOf(db, "user_sessions").count("auth_time"));

  // Three things are missing: two columns and one index. That makes 3 on SQLite, and 2 + 1 + 1 = 4
  // where the time column takes two statements.
  auto migrated = db.migrate();
  ASSERT_TRUE(migrated) << migrated.error().Message();
  // MySQL and PostgreSQL add the time column with a filler first and then drop the default.
  EXPECT_EQ(*migrated, IsSqlite() ? 3 : 4);
  EXPECT_TRUE(ColumnsOf(db, "user_sessions").count("auth_time"));
  EXPECT_TRUE(ColumnsOf(db, "clients").count("description"));
  EXPECT_TRUE(IndexesOf(db, "users").count("idx_username"));

  // The existing row reads back with the zero value in the new column.
  auto session = db.WithSession("unable to read", [](Connection& c) {
    return c.First<UserSession>("WHERE session_identifier = :s", std::string("s1"));
  });
  ASSERT_TRUE(session && *session) << (session ? "absent" : session.error().Message());
  EXPECT_EQ((*session)->AuthTime, TimePoint{});
  // A column added later can stand at another position than in the declaration, so a neighbouring
  // field is checked for a shifted value.
  EXPECT_EQ((*session)->DeviceOS, "o");

  auto again = db.migrate();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// Drops one entity table and one join table, so both kinds have to be created inside a schema that
// is otherwise complete.
TEST_P(MigrateTest, CreatesMissingTables) {
  Database& db = Migrated();
  Sql(db, "DROP TABLE http_sessions");
  Sql(db, "DROP TABLE users_groups");
  auto migrated = db.migrate();
  ASSERT_TRUE(migrated) << migrated.error().Message();
  EXPECT_EQ(*migrated, 3);  // two tables and the expiry index
  EXPECT_EQ(Count(db, "http_sessions"), 0);
  EXPECT_EQ(Count(db, "users_groups"), 0);
}

TEST_P(MigrateTest, AltersChangedDeclarationsOnServers) {
  if (IsSqlite()) {
    GTEST_SKIP() << "SQLite columns are not altered";
  }
  Database& db = Migrated();
  if (IsPostgres()) {
    // Three kinds of drift are made: a column too short and nullable, a column of the wrong type,
    // and a missing foreign key.
    Sql(db,
        "ALTER TABLE clients ALTER COLUMN client_identifier TYPE varchar(10), ALTER COLUMN "
        "client_identifier DROP NOT NULL");
    // PostgreSQL does not convert boolean to int by itself in a type change, so the USING
    // expression is required.
    Sql(db, "ALTER TABLE codes ALTER COLUMN used TYPE int USING used::int");
    Sql(db, "ALTER TABLE web_origins DROP CONSTRAINT fk_web_origins_client_id");
  } else {
    Sql(db, "ALTER TABLE clients MODIFY COLUMN client_identifier varchar(10) NULL");
    // MODIFY restates the whole column. Leaving out NOT NULL would make it nullable as well and
    // add a second difference.
    Sql(db, "ALTER TABLE codes MODIFY COLUMN used int NOT NULL");
    Sql(db, "ALTER TABLE web_origins DROP FOREIGN KEY fk_web_origins_client_id");
  }
  // On MySQL one statement restores both type and nullability of client_identifier, so the total
  // is 1 + 1 + 1 = 3. PostgreSQL needs 2 + 1 + 1 = 4.
  auto migrated = db.migrate();
  ASSERT_TRUE(migrated) << migrated.error().Message();
  // PostgreSQL changes the type and the nullability in two statements.
  EXPECT_EQ(*migrated, IsPostgres() ? 4 : 3);
  auto type = db.WithSession("unable to read column", [&](Connection& c) {
    return c.Scalar<std::string>(
        IsPostgres()
            ? "SELECT concat_ws(' ', data_type, character_maximum_length, is_nullable) FROM "
              "information_schema.columns WHERE table_schema = current_schema() AND table_name "
              "= 'clients' AND column_name = 'client_identifier'"
            : "SELECT CONCAT_WS(' ', column_type, is_nullable) FROM information_schema.columns "
              "WHERE table_schema = DATABASE() AND table_name = 'clients' AND column_name = "
              "'client_identifier'");
  });
  ASSERT_TRUE(type && *type);
  // PostgreSQL's information_schema reports type and length separately, so the parts are joined
  // with spaces and no parentheses appear.
  EXPECT_EQ(**type, IsPostgres() ? "character varying 32 NO" : "varchar(32) NO");
  auto again = db.migrate();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_P(MigrateTest, FailureIsWrapped) {
  Database& db = Migrated();
  // A view where a table should be: neither created nor completed.
  Sql(db, "DROP TABLE web_origins");
  Sql(db, "CREATE VIEW web_origins AS SELECT 1 AS id");
  // Capture begins after the raw SQL, so a logged error found below comes from migrate().
  LogCapture logs;
  auto migrated = db.migrate();
  ASSERT_FALSE(migrated);
  // Only the prefix is fixed; what follows depends on the engine.
  EXPECT_THAT(migrated.error().Message(), ::testing::StartsWith("unable to migrate entities: "));
  EXPECT_TRUE(logs.Contains("ERR"));
}

QUILLORA_DB_TEST_SUITE(MigrateTest);

}  // namespace
}  // namespace quillora::data::testing
