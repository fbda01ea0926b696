// The stack of the most recent throw on this thread, kept for failure reports.
#pragma once

#include <span>

namespace quillora::server {

// Return addresses, innermost first; empty before the thread's first throw.
std::span<void* const> LastThrowFrames();

}  // namespace quillora::server
