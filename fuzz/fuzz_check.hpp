// What every fuzz target shares: the input as text, and a check that stops the run with a report
// when a property of the parser does not hold (libFuzzer saves the input as a crash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)

namespace quillora::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

using Mode = void (*)(std::string_view rest);

// For targets that test several things: the input's first byte picks one of the modes, which
// gets the rest of the input; an empty input does nothing.
inline int RunOneOf(const std::uint8_t* data, std::size_t size, std::initializer_list<Mode> modes) {
  if (size == 0) {
    return 0;
  }
  modes.begin()[data[0] % modes.size()](AsText(data + 1, size - 1));
  return 0;
}

// A mode that draws typed values from its bytes.
template <void (*Target)(FuzzedDataProvider&)>
void WithProvider(std::string_view rest) {
  FuzzedDataProvider provider(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  Target(provider);
}

}  // namespace quillora::fuzz
