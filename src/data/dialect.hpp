// The few SQL differences between SQLite, MySQL and PostgreSQL, in one place.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quillora::data {

enum class Engine { Sqlite, MySql, Postgres };

class Dialect {
 public:
  explicit Dialect(Engine engine) : engine_(engine) {}

  Engine engine() const { return engine_; }
  bool IsMySql() const { return engine_ == Engine::MySql; }
  bool IsSqlite() const { return engine_ == Engine::Sqlite; }
  bool IsPostgres() const { return engine_ == Engine::Postgres; }
  // A server engine (MySQL or PostgreSQL): connections over the network that can break, a
  // named lock for the start-up steps, concurrent writers that can lose a write conflict.
  bool IsServer() const { return engine_ != Engine::Sqlite; }

  // An identifier quoted for the engine ("name" or `name`); several names of the schema, such as
  // key, value and groups, are reserved words on MySQL and PostgreSQL.
  std::string Quote(std::string_view identifier) const;
  // "table"."column".
  std::string Qualified(std::string_view table, std::string_view column) const;

  // An INSERT of one row that silently leaves an existing row with the same key alone (and fails
  // for any other reason). Placeholders are :v0, :v1, ... in column order.
  std::string InsertIgnore(std::string_view table,
                           std::initializer_list<std::string_view> columns) const;

  // "<expression> LIKE <pattern>", case-insensitive for ASCII letters on every engine (SQLite's
  // default LIKE; MySQL through the case-insensitive collation; ILIKE on PostgreSQL). % and _
  // keep their meaning.
  std::string Like(std::string_view expression, std::string_view pattern) const;

  // " LIMIT :limit OFFSET :offset" with bound values (every engine accepts placeholders here).
  std::string LimitOffset(std::string_view limitPlaceholder,
                          std::string_view offsetPlaceholder) const;

  // The query that reads the id assigned by the last insert on the same connection.
  std::string_view LastInsertIdQuery() const;

  // After a row was inserted under an id of its own: the statement that moves the table's id
  // sequence past that id (parameters: the id, twice), or empty when the engine needs none.
  // PostgreSQL's identity sequences do not notice explicit ids; SQLite and MySQL continue
  // after the highest id by themselves.
  std::string AdvanceIdSequence(std::string_view table) const;

  // The statement that starts a transaction. On SQLite it takes the write lock at once: a
  // transaction that reads before it writes could otherwise find, at its first write, that
  // another connection wrote in between, and fail instead of waiting.
  std::string_view BeginTransaction() const;

  // Byte columns travel as std::string. PostgreSQL's bytea takes and answers them in its hex
  // form ("\x0a1b..."), which these convert from and to; the other engines take the bytes as
  // they are.
  std::string BytesParameter(std::string_view bytes) const;
  void DecodeBytes(std::string& value) const;

 private:
  Engine engine_;
};

}  // namespace quillora::data
