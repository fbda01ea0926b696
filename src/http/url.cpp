/*
 * Holds multi-valued query and form data and converts it to and from its encoded text. ParseQuery
 * splits the text into pairs, decodes both sides and collects them through Values::Add, while
 * Encode walks the same map in key order and escapes it again. AppendQuery builds on Encode to
 * extend an existing URL.
 */
#include "http/url.hpp"

namespace quillora::http {
namespace {

// A single shared empty list, so that GetAll can return a reference even for an absent key.
const std::vector<std::string>& NoValues() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& Values::GetAll(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? NoValues() : it->second;
}

void Values::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

void Values::Set(std::string key, std::string value) {
  values_[std::move(key)] = {std::move(value)};
}

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) {
    values_.erase(it);
  }
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    const std::string k = QueryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) {
        out += '&';
      }
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view text) {
  Values values;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Moves on before the pair is examined, so that the continue below cannot loop on the same
    // text.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    // Only the first '=' splits: "a=1=2" gives the key "a" and the value "1=2".
    const std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key) {
      return tl::unexpected(key.error());
    }
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = PercentDecode(pair.substr(eq + 1), true);
      if (!v) {
        return tl::unexpected(v.error());
      }
      value = std::move(*v);
    }
    values.Add(std::move(*key), std::move(value));
  }
  return values;
}

std::string AppendQuery(std::string_view url, const Values& values) {
  const std::string encoded = values.Encode();
  if (encoded.empty()) {
    return std::string(url);
  }
  // The query goes in front of the fragment: "/p?x=1#top" with a=2 becomes "/p?x=1&a=2#top".
  const std::size_t hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string out(base);
  if (base.find('?') == std::string_view::npos) {
    out += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    out += '&';
  }
  out += encoded;
  if (hash != std::string_view::npos) {
    out += url.substr(hash);
  }
  return out;
}

}  // namespace quillora::http
