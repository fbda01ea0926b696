// Opening an engine: the connection pool for SQLite, MySQL/MariaDB or PostgreSQL, with each
// engine's connection settings (SQLite's write-ahead log and lock waits, MySQL's and
// PostgreSQL's database creation, collation or encoding, and time zone).
#pragma once

#include <memory>

#include "common/errors.hpp"
#include "data/database.hpp"
#include "data/session_pool.hpp"

namespace quillora::data {

// Errors: "unable to open database: ...", and for MySQL and PostgreSQL "unable to create
// database: ...".
Result<std::unique_ptr<SessionPool>> OpenSqlite(const DatabaseConfig& config);
Result<std::unique_ptr<SessionPool>> OpenMySql(const DatabaseConfig& config);
Result<std::unique_ptr<SessionPool>> OpenPostgres(const DatabaseConfig& config);

}  // namespace quillora::data
