/*
 * Answers a readiness probe from a stored result and asks the database again when that result is
 * missing or a second old. Atomics carry the last answer between threads, and a try-lock lets one
 * thread ask while the others return at once.
 */
#include "core/ops/readiness.hpp"

#include "data/database.hpp"
#include "log/log.hpp"

namespace quillora::core {

bool ReadinessProbe::Ready() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  // The last test catches a clock that was set back; without it the old answer would stand until
  // the clock caught up.
  const bool due =
      !checked_.load() ||
      now - lastCheckMillis_.load() >=
          std::chrono::duration_cast<std::chrono::milliseconds>(kCheckInterval).count() ||
      now < lastCheckMillis_.load();
  if (!due) {
    return ready_.load();
  }
  std::unique_lock lock(checking_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return ready_.load();
  }
  const Status answer = db_.CheckConnection();
  const bool wasReady = ready_.exchange(answer.has_value());
  if (!answer && (wasReady || !checked_.load())) {
    log::Warn("the database does not answer; not ready", {{"error", answer.error().Message()}});
  } else if (answer && !wasReady && checked_.load()) {
    log::Info("the database answers again; ready");
  }
  // The time is stored before checked_, so a thread that sees checked_ true also sees a real check
  // time.
  lastCheckMillis_.store(now);
  checked_.store(true);
  return answer.has_value();
}

}  // namespace quillora::core
