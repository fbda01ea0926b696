/*
 * Tells a lost write race from other database errors, first by the error's dynamic type and then
 * by the engine's own code.
 */
#include "data/write_conflict.hpp"

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>

namespace quillora::data {
namespace {

constexpr unsigned kMySqlLockWaitTimeout = 1205;
constexpr unsigned kMySqlDeadlock = 1213;
// SQLSTATE classes 40: serialization_failure and deadlock_detected.
constexpr std::string_view kPostgresSerializationFailure = "40001";
constexpr std::string_view kPostgresDeadlock = "40P01";

}  // namespace

bool LostWriteConflict(const soci::soci_error& e) {
  // The reference must still name the thrown object: a soci_error copied by value loses its
  // derived type and ends at the final false.
  if (const auto* mysql = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
    return mysql->err_num_ == kMySqlDeadlock || mysql->err_num_ == kMySqlLockWaitTimeout;
  }
  if (const auto* postgres = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    const std::string state = postgres->sqlstate();
    return state == kPostgresSerializationFailure || state == kPostgresDeadlock;
  }
  return false;
}

}  // namespace quillora::data
