#include "data/write_conflict.hpp"

#include <soci/mysql/soci-mysql.h>

namespace quillora::data {
namespace {

constexpr unsigned kMySqlLockWaitTimeout = 1205;
constexpr unsigned kMySqlDeadlock = 1213;

}  // namespace

bool LostWriteConflict(const soci::soci_error& e) {
  const auto* mysql = dynamic_cast<const soci::mysql_soci_error*>(&e);
  return mysql != nullptr &&
         (mysql->err_num_ == kMySqlDeadlock || mysql->err_num_ == kMySqlLockWaitTimeout);
}

}  // namespace quillora::data
