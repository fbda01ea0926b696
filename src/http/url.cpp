#include "http/url.hpp"

namespace quillora::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view text, std::string_view keep, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c) || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const std::vector<std::string>& NoValues() {
  static const std::vector<std::string> none;
  return none;
}

}  // namespace

Result<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return Fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  return Escape(text, "", true);
}

std::string PathEscape(std::string_view text) {
  return Escape(text, "$&+,:;=@", false);
}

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
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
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
