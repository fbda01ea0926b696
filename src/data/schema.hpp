// The tables of the schema in creation order (every referenced table before the tables that
// point to it), and how each column is declared on each engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/dialect.hpp"
#include "data/tables.hpp"

namespace quillora::data {

struct TableDef {
  std::string_view name;
  std::vector<ColumnSpec> columns;
  // {"id"} for entity tables; both link columns for join tables.
  std::vector<std::string_view> primaryKey;
};

const std::vector<TableDef>& SchemaTables();

// The declared type of a column without its NULL-ness, e.g. "varchar(32)" or "datetime".
std::string ColumnType(const ColumnSpec& column, Engine engine);
// The full column definition used in CREATE TABLE and ADD COLUMN.
std::string ColumnDefinition(const ColumnSpec& column, const Dialect& dialect);
// MySQL's information_schema form of the declared type ("bigint unsigned", "tinyint(1)"), for
// comparing a live column with its declaration.
std::string MySqlReportedType(const ColumnSpec& column);
// PostgreSQL's format_type() form of the declared type ("character varying(32)",
// "timestamp(3) with time zone"), for the same comparison.
std::string PostgresReportedType(const ColumnSpec& column);

// Foreign-key constraint names (fk_<table>_<column>).
std::string ForeignKeyName(std::string_view table, std::string_view column);

}  // namespace quillora::data
