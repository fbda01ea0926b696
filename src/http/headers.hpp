// HTTP header fields with case-insensitive names, and the HTTP date format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace quillora::http {

// The canonical form of a header name: the first letter and every letter after a hyphen
// upper-cased, the rest lower-cased ("x-csrf-token" -> "X-Csrf-Token"). A name holding a
// character that is not allowed in a field name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// An ordered list of header fields. Names are stored in canonical form and looked up without
// regard to case; a name may occur several times.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string value);
  // Replaces every field of that name by one field.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);

  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  const std::string* Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// IMF-fixdate (RFC 9110 section 5.6.7), e.g. "Tue, 16 Jan 2024 10:05:00 GMT".
std::string FormatHttpDate(TimePoint t);
// Reads IMF-fixdate; empty optional for anything else.
std::optional<TimePoint> ParseHttpDate(std::string_view text);

}  // namespace quillora::http
