#include "core/auth/scopes.hpp"

#include <algorithm>

namespace quillora::core {

bool IsIdTokenScope(std::string_view scope) {
  return std::find(kIdTokenScopes.begin(), kIdTokenScopes.end(), scope) != kIdTokenScopes.end();
}

std::string_view TrimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(kWhiteSpace) == std::string_view::npos;
}

std::string FoldWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (char c : text) {
    if (kWhiteSpace.find(c) != std::string_view::npos) {
      if (!inRun) {
        out += ' ';
      }
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(at + 1);
  }
}

}  // namespace quillora::core
