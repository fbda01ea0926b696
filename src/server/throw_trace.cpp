// By the time an exception is caught its stack is unwound, so the trace is taken where it is
// thrown: this file replaces the C++ runtime's throw entry point with one that records the
// thread's return addresses and then hands over to the original. It includes no header that
// declares that entry point, whose declared types differ between the compiler and <cxxabi.h>.
#include "server/throw_trace.hpp"

#include <dlfcn.h>
#include <execinfo.h>

namespace {

constexpr int kMaxFrames = 48;
thread_local void* tFrames[kMaxFrames];
thread_local int tCount = 0;

}  // namespace

extern "C" void __cxa_throw(void* thrown, void* type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw original = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  tCount = backtrace(tFrames, kMaxFrames);
  original(thrown, type, destructor);
  __builtin_unreachable();
}

namespace quillora::server {

std::span<void* const> LastThrowFrames() {
  // Frame 0 is the hook itself.
  return tCount > 1 ? std::span<void* const>(tFrames + 1, static_cast<std::size_t>(tCount - 1))
                    : std::span<void* const>();
}

}  // namespace quillora::server
