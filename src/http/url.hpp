// Query and form values (application/x-www-form-urlencoded) and URL building.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/percent_encoding.hpp"

namespace quillora::http {

// Query or form values: each key keeps every value in the order received.
class Values {
 public:
  // The first value of the key, or "" when absent.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>& GetAll(std::string_view key) const;
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  void Add(std::string key, std::string value);
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return values_.empty(); }

  // "a=1&b=2&b=3", keys in ascending order.
  std::string Encode() const;

  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses "a=1&b=&c" (a value-less key reads as ""); empty pairs are skipped.
Result<Values> ParseQuery(std::string_view text);

// Adds encoded values to a URL, keeping any query it already has and any fragment after it.
std::string AppendQuery(std::string_view url, const Values& values);

}  // namespace quillora::http
