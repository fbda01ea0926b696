// Injected source of random bytes, beside the clock, so that tests can fix identifiers and codes.
#pragma once

#include <cstddef>

namespace quillora {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `length` bytes at `out`; false when the source fails.
  virtual bool Bytes(void* out, std::size_t length) const = 0;
};

}  // namespace quillora
