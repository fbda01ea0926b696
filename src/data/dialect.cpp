/*
 * Builds SQL text and converts byte values for the engine held in the object, without touching a
 * connection. Quote underlies the builders that take table or column names. Like and LimitOffset
 * insert their arguments verbatim, so callers must pass finished SQL fragments. BytesParameter and
 * DecodeBytes are the two directions of one conversion.
 */
#include "data/dialect.hpp"

#include "common/hex.hpp"

namespace quillora::data {

std::string Dialect::Quote(std::string_view identifier) const {
  const char q = IsMySql() ? '`' : '"';
  std::string out(1, q);
  for (char c : identifier) {
    out += c;
    // A quote character inside the name is doubled so that it cannot end the identifier early: a"b
    // becomes "a""b" outside MySQL.
    if (c == q) {
      out += q;
    }
  }
  out += q;
  return out;
}

std::string Dialect::Qualified(std::string_view table, std::string_view column) const {
  return Quote(table) + "." + Quote(column);
}

std::string Dialect::InsertIgnore(std::string_view table,
                                  std::initializer_list<std::string_view> columns) const {
  std::string names;
  std::string values;
  int i = 0;
  for (std::string_view c : columns) {
    if (i > 0) {
      names += ", ";
      values += ", ";
    }
    names += Quote(c);
    // The increment follows the use, so the comma test sees 0 only for the first column; two
    // columns give ":v0, :v1".
    values += ":v" + std::to_string(i++);
  }
  std::string sql = "INSERT INTO " + Quote(table) + " (" + names + ") VALUES (" + values + ")";
  // The MySQL branch dereferences the first column, so the list must hold at least one name.
  if (IsMySql()) {
    // A no-op update, unlike INSERT IGNORE, still reports foreign-key and other errors.
    const std::string first = Quote(*columns.begin());
    sql += " ON DUPLICATE KEY UPDATE " + first + " = " + first;
  } else {
    sql += " ON CONFLICT DO NOTHING";
  }
  return sql;
}

std::string Dialect::Like(std::string_view expression, std::string_view pattern) const {
  return std::string(expression) + (IsPostgres() ? " ILIKE " : " LIKE ") + std::string(pattern);
}

std::string Dialect::LimitOffset(std::string_view limitPlaceholder,
                                 std::string_view offsetPlaceholder) const {
  return " LIMIT " + std::string(limitPlaceholder) + " OFFSET " + std::string(offsetPlaceholder);
}

std::string_view Dialect::LastInsertIdQuery() const {
  switch (engine_) {
    case Engine::MySql:
      return "SELECT LAST_INSERT_ID()";
    case Engine::Postgres:
      // The value of the sequence this session advanced last: the insert's own id column.
      return "SELECT lastval()";
    case Engine::Sqlite:
      break;
  }
  return "SELECT last_insert_rowid()";
}

std::string Dialect::AdvanceIdSequence(std::string_view table) const {
  if (!IsPostgres()) {
    return "";
  }
  // Only forwards: a sequence already past the id stays where it is.
  const std::string sequence = std::string(table) + "_id_seq";
  // The name is quoted inside the string literal as well, because PostgreSQL parses it there as an
  // identifier and would fold unquoted capitals to lower case.
  return "SELECT setval('" + Quote(sequence) + "', :id) FROM " + Quote(sequence) +
         " WHERE last_value < :id2";
}

std::string_view Dialect::BeginTransaction() const {
  switch (engine_) {
    case Engine::MySql:
      return "START TRANSACTION";
    case Engine::Postgres:
      return "BEGIN";
    case Engine::Sqlite:
      break;
  }
  return "BEGIN IMMEDIATE";
}

std::string Dialect::BytesParameter(std::string_view bytes) const {
  if (!IsPostgres()) {
    return std::string(bytes);
  }
  return "\\x" + HexEncode(bytes);
}

void Dialect::DecodeBytes(std::string& value) const {
  if (!IsPostgres() || value.size() < 2 || value[0] != '\\' || value[1] != 'x') {
    return;
  }
  std::string out;
  out.reserve((value.size() - 2) / 2);
  // Starts behind the two prefix characters and joins digits in pairs: in \x4142, 4 << 4 | 1 gives
  // 0x41, and the result is "AB". The value is replaced only after the loop, so a bad digit
  // halfway leaves it untouched.
  for (std::size_t i = 2; i + 1 < value.size(); i += 2) {
    const int hi = HexDigitValue(value[i]);
    const int lo = HexDigitValue(value[i + 1]);
    if (hi < 0 || lo < 0) {
      return;  // not the hex form: left as read
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  value = std::move(out);
}

}  // namespace quillora::data
