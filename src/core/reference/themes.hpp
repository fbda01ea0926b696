// The colour themes of the page style sheet that an administrator can choose.
#pragma once

#include <string>
#include <vector>

namespace quillora::core {

// A fresh copy on every call, in the order the theme page offers them.
std::vector<std::string> GetUIThemes();

}  // namespace quillora::core
