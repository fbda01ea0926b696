// Whether the server can serve: the database answers. Asked by GET /health/ready.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/clock.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::core {

class ReadinessProbe {
 public:
  static constexpr std::chrono::seconds kCheckInterval{1};

  ReadinessProbe(data::Database& database, const Clock& clock) : db_(database), clock_(clock) {}

  // Asks the database at most once per interval, however many probes arrive; in between, and
  // while another thread asks, the last answer stands. A failure is logged once when it starts.
  bool Ready();

 private:
  data::Database& db_;
  const Clock& clock_;
  std::mutex checking_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> checked_{false};
  std::atomic<std::int64_t> lastCheckMillis_{0};
};

}  // namespace quillora::core
