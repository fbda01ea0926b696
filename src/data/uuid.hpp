// Random (version 4) UUIDs in their 36-character lower-case text form.
#pragma once

#include <string>

namespace quillora::data {

// Built from the operating system's secure random source; empty if that source fails.
std::string NewUuid();

}  // namespace quillora::data
