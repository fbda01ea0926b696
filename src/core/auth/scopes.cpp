/*
 * Recognises the built-in scopes and splits text into views that point into the caller's buffer,
 * which must outlive them.
 */
#include "core/auth/scopes.hpp"

#include <algorithm>

namespace quillora::core {

bool IsIdTokenScope(std::string_view scope) {
  return std::find(kIdTokenScopes.begin(), kIdTokenScopes.end(), scope) != kIdTokenScopes.end();
}

std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return pieces;
    }
    // After "a," the rest is empty, giving a final empty piece.
    text.remove_prefix(at + 1);
  }
}

}  // namespace quillora::core
