#include "data/named_lock.hpp"

#include <soci/postgresql/soci-postgresql.h>

namespace quillora::data {
namespace {

// PostgreSQL's answer when a lock wait passed lock_timeout.
constexpr std::string_view kLockNotAvailable = "55P03";

}  // namespace

NamedLock::~NamedLock() {
  try {
    Release();
  } catch (const soci::soci_error&) {
    // The lock ends with the connection anyway.
  }
}

bool NamedLock::Acquire(std::chrono::seconds timeout) {
  const Dialect& d = c_.dialect();
  if (d.IsMySql()) {
    held_ = c_.Scalar<long long>("SELECT GET_LOCK(:name, :seconds)", name_,
                                 static_cast<long long>(timeout.count()))
                .value_or(0) == 1;
  } else if (d.IsPostgres()) {
    // Advisory locks are keyed by number; hashtext gives each name its own. The wait is bounded
    // by lock_timeout, which is set for this statement's connection and then cleared.
    const std::string millis = std::to_string(timeout.count() * 1000);
    c_.Scalar<std::string>("SELECT set_config('lock_timeout', :ms, false)", millis);
    try {
      c_.Scalar<long long>("SELECT COUNT(*) FROM (SELECT pg_advisory_lock(hashtext(:name))) l",
                           name_);
      held_ = true;
    } catch (const soci::postgresql_soci_error& e) {
      c_.ClearFailure();
      if (e.sqlstate() != kLockNotAvailable) {
        throw;
      }
    }
    c_.Scalar<std::string>("SELECT set_config('lock_timeout', '0', false)");
  } else {
    held_ = true;
  }
  return held_;
}

void NamedLock::Release() {
  if (!held_) {
    return;
  }
  held_ = false;
  const Dialect& d = c_.dialect();
  if (d.IsMySql()) {
    c_.Scalar<long long>("SELECT RELEASE_LOCK(:name)", name_);
  } else if (d.IsPostgres()) {
    c_.Scalar<std::string>("SELECT pg_advisory_unlock(hashtext(:name))::text", name_);
  }
}

}  // namespace quillora::data
