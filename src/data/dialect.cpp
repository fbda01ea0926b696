#include "data/dialect.hpp"

namespace quillora::data {

std::string Dialect::Quote(std::string_view identifier) const {
  const char q = IsMySql() ? '`' : '"';
  std::string out(1, q);
  for (char c : identifier) {
    out += c;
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
    values += ":v" + std::to_string(i++);
  }
  std::string sql = "INSERT INTO " + Quote(table) + " (" + names + ") VALUES (" + values + ")";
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
  return std::string(expression) + " LIKE " + std::string(pattern);
}

std::string Dialect::LimitOffset(std::string_view limitPlaceholder,
                                 std::string_view offsetPlaceholder) const {
  return " LIMIT " + std::string(limitPlaceholder) + " OFFSET " + std::string(offsetPlaceholder);
}

std::string_view Dialect::LastInsertIdQuery() const {
  return IsMySql() ? "SELECT LAST_INSERT_ID()" : "SELECT last_insert_rowid()";
}

std::string_view Dialect::BeginTransaction() const {
  return IsMySql() ? "START TRANSACTION" : "BEGIN IMMEDIATE";
}

}  // namespace quillora::data
