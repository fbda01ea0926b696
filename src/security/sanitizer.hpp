// Strips markup from user-entered free text.
#pragma once

#include <string>
#include <string_view>

namespace quillora::security {

class InputSanitizer {
 public:
  std::string Sanitize(std::string_view text) const;
};

}  // namespace quillora::security
