// Blank-separated scope lists as the token endpoint reads and writes them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillora::core::scope_text {

// The elements of a list written with single blanks, in order; empty elements are dropped.
std::vector<std::string> Split(std::string_view scope);

// Every run of white space folded to one blank, with none left at either end.
std::string Normalize(std::string_view scope);

// True when one of the blank-separated elements of `scope` is exactly `element` (never for the
// empty element).
bool Contains(std::string_view scope, std::string_view element);

std::string Join(const std::vector<std::string>& elements);

}  // namespace quillora::core::scope_text
