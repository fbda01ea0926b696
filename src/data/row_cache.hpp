// The settings row and the signing keys, kept in memory between reads (internal to data/).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "data/entities.hpp"

namespace quillora::data {

// One kept copy of what a read answered, good for `kMaxAge` on the database's clock. `Forget`
// drops it at once; a read that was under way when it was called does not keep what it read,
// so a value written by this process is never hidden by an older one read meanwhile.
template <class T>
class CachedValue {
 public:
  // Answers the kept copy while it is fresh, else what `load` reads (kept when it succeeded and
  // `keep` says so). `load` runs outside the lock; two readers may both read, which is harmless.
  template <class Load, class Keep>
  Result<std::shared_ptr<const T>> Get(TimePoint now, Load&& load, Keep&& keep) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (value_ && now >= readAt_ && now - readAt_ < kMaxAge) {
        return value_;
      }
      generation = generation_;
    }
    Result<T> read = load();
    if (!read) {
      return tl::unexpected(read.error());
    }
    auto value = std::make_shared<const T>(std::move(*read));
    if (keep(*value)) {
      std::lock_guard lock(mutex_);
      if (generation == generation_) {
        value_ = value;
        readAt_ = now;
      }
    }
    return value;
  }

  void Forget() {
    std::lock_guard lock(mutex_);
    ++generation_;
    value_.reset();
  }

  static constexpr std::chrono::seconds kMaxAge{1};

 private:
  std::mutex mutex_;
  std::shared_ptr<const T> value_;
  TimePoint readAt_{};
  std::uint64_t generation_ = 0;
};

// Forgets the kept value when the write it guards has finished, whatever its outcome.
template <class T>
class ForgetWhenDone {
 public:
  explicit ForgetWhenDone(CachedValue<T>& value) : value_(value) {}
  ForgetWhenDone(const ForgetWhenDone&) = delete;
  ForgetWhenDone& operator=(const ForgetWhenDone&) = delete;
  ~ForgetWhenDone() { value_.Forget(); }

 private:
  CachedValue<T>& value_;
};

struct RowCache {
  CachedValue<std::optional<Settings>> settings;
  CachedValue<std::vector<KeyPair>> keys;
};

}  // namespace quillora::data
