#include "core/token/scope_text.hpp"

#include <algorithm>
#include <array>

namespace quillora::core::scope_text {

namespace {

constexpr std::array<std::string_view, 8> kOpenIdConnectScopes = {
    "openid", "profile", "email", "address", "phone", "groups", "attributes", "offline_access"};

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

}  // namespace

bool IsOpenIdConnectScope(std::string_view scope) {
  return std::find(kOpenIdConnectScopes.begin(), kOpenIdConnectScopes.end(), scope) !=
         kOpenIdConnectScopes.end();
}

std::vector<std::string> Split(std::string_view scope) {
  std::vector<std::string> elements;
  while (!scope.empty()) {
    const std::size_t blank = scope.find(' ');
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
  std::string out;
  out.reserve(scope.size());
  bool pendingBlank = false;
  for (char c : scope) {
    if (kWhiteSpace.find(c) != std::string_view::npos) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) {
      out += ' ';
      pendingBlank = false;
    }
    out += c;
  }
  return out;
}

bool Contains(std::string_view scope, std::string_view element) {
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
