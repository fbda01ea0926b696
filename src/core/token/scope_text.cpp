/*
 * Splits, normalizes, searches and joins scope texts. Split and Contains separate at ' ' only, so
 * a tab stays part of an element.
 */
#include "core/token/scope_text.hpp"

#include "core/auth/scopes.hpp"

namespace quillora::core::scope_text {

std::vector<std::string> Split(std::string_view scope) {
  std::vector<std::string> elements;
  while (!scope.empty()) {
    const std::size_t blank = scope.find(' ');
    // A blank at position 0 marks an empty element, which is dropped: "a  b" gives "a" and "b".
    if (blank != 0) {
      elements.emplace_back(scope.substr(0, blank));
    }
    if (blank == std::string_view::npos) {
      break;
    }
    scope.remove_prefix(blank + 1);
  }
  return elements;
}

std::string Normalize(std::string_view scope) {
  return std::string(TrimSpace(FoldWhiteSpace(scope)));
}

bool Contains(std::string_view scope, std::string_view element) {
  // Otherwise an empty element would match an empty scope or the gap between two adjacent blanks.
  if (element.empty()) {
    return false;
  }
  while (true) {
    const std::size_t blank = scope.find(' ');
    if (scope.substr(0, blank) == element) {
      return true;
    }
    if (blank == std::string_view::npos) {
      return false;
    }
    scope.remove_prefix(blank + 1);
  }
}

std::string Join(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& element : elements) {
    if (!out.empty()) {
      out += ' ';
    }
    out += element;
  }
  return out;
}

}  // namespace quillora::core::scope_text
