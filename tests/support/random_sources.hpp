// Random sources with known output, for tests that check what is drawn from them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <utility>

#include "common/random.hpp"

namespace quillora::testing {

// Bytes from a function; it answers false for a failing source.
class FunctionRandom final : public Random {
 public:
  using Fn = std::function<bool(void* out, std::size_t length)>;
  explicit FunctionRandom(Fn fn) : fn_(std::move(fn)) {}
  bool Bytes(void* out, std::size_t length) const override { return fn_(out, length); }

 private:
  Fn fn_;
};

// Call n fills every byte it is asked for with the value n (1, 2, 3, ...).
class CountingRandom final : public Random {
 public:
  bool Bytes(void* out, std::size_t length) const override {
    std::memset(out, ++calls_, length);
    return true;
  }

 private:
  mutable std::atomic<int> calls_{0};
};

}  // namespace quillora::testing
