// Random (version 4) UUIDs in their 36-character lower-case text form.
#pragma once

#include <string>

#include "common/random.hpp"

namespace quillora::data {

// Built from `random`; empty if that source fails.
std::string NewUuid(const Random& random);
// Built from the operating system's secure random source; empty if that source fails.
std::string NewUuid();

}  // namespace quillora::data
