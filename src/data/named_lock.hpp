// A database-wide lock by name, held by one connection, for the start-up steps that instances
// sharing a database must take one after the other (migration, first-run seed): GET_LOCK on
// MySQL, an advisory lock on PostgreSQL. SQLite needs none: its transactions take the
// database's write lock.
#pragma once

#include <chrono>
#include <string>

#include "data/connection.hpp"

namespace quillora::data {

class NamedLock {
 public:
  NamedLock(Connection& c, std::string name) : c_(c), name_(std::move(name)) {}
  // Releases the lock if it is held; a lock whose release fails ends with the connection.
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Waits up to `timeout` for the lock; false when another connection held it all that time.
  // True at once on SQLite. Database errors throw, as every statement does.
  bool Acquire(std::chrono::seconds timeout);
  // Releases the lock now; nothing when it is not held.
  void Release();

 private:
  Connection& c_;
  std::string name_;
  bool held_ = false;
};

}  // namespace quillora::data
