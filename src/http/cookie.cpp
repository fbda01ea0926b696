/*
 * Writes Set-Cookie values and reads Cookie headers, with the same two character tests behind both
 * directions. Writing drops the bytes that do not fit and carries on, so the result may differ
 * from what was passed in; reading skips the whole pair instead. Neither direction reports an
 * error to its caller.
 */
#include "http/cookie.hpp"

#include "common/text.hpp"
#include "http/headers.hpp"

namespace quillora::http {
namespace {

// RFC 6265 cookie-octet, plus blank and comma, which are sent quoted.
bool IsCookieValueChar(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool IsCookieNameChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
             std::string_view::npos;
}

// Attribute values (path, domain) may not carry ';' or control characters.
std::string CleanAttribute(std::string_view v) {
  // Without the ';' a path such as "/a; Secure" cannot add an attribute of its own: it becomes "/a
  // Secure".
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string SerializeCookie(const Cookie& cookie) {
  std::string value;
  for (unsigned char c : cookie.value) {
    if (IsCookieValueChar(c)) {
      value += static_cast<char>(c);
    }
  }
  // Tested after the filter, which has removed every quote and backslash, so nothing inside the
  // value can close the quotes added here.
  if (value.find_first_of(" ,") != std::string::npos) {
    value = '"' + value + '"';
  }
  std::string out;
  for (unsigned char c : cookie.name) {
    if (IsCookieNameChar(c)) {
      out += static_cast<char>(c);
    }
  }
  out += '=';
  out += value;
  if (!cookie.path.empty()) {
    out += "; Path=" + CleanAttribute(cookie.path);
  }
  if (!cookie.domain.empty()) {
    out += "; Domain=" + CleanAttribute(cookie.domain);
  }
  if (cookie.expires) {
    out += "; Expires=" + FormatHttpDate(*cookie.expires);
  }
  if (cookie.maxAge > 0) {
    out += "; Max-Age=" + std::to_string(cookie.maxAge);
  } else if (cookie.maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (cookie.httpOnly) {
    out += "; HttpOnly";
  }
  if (cookie.secure) {
    out += "; Secure";
  }
  switch (cookie.sameSite) {
    case SameSite::Lax:
      out += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      out += "; SameSite=Strict";
      break;
    case SameSite::None:
      out += "; SameSite=None";
      break;
    case SameSite::Unset:
      break;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view part = TrimBlanks(header.substr(0, semi));
    // Moves on before any `continue`, so a skipped part cannot stall the loop; after the last part
    // the header becomes empty.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const std::size_t eq = part.find('=');
    // The first '=' splits, so "a=b=c" gives "a" and "b=c". An empty value, as in "a=", is kept,
    // but "=x" has no name and is skipped.
    if (eq == std::string_view::npos || eq == 0) {
      continue;
    }
    std::string_view name = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    // The size test keeps a lone quote from counting as both ends; it stays in the value and makes
    // the pair invalid below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool valid = true;
    for (unsigned char c : name) {
      valid = valid && IsCookieNameChar(c);
    }
    for (unsigned char c : value) {
      valid = valid && IsCookieValueChar(c) && c != ' ' && c != ',';
    }
    if (valid) {
      out.emplace_back(name, value);
    }
  }
  return out;
}

}  // namespace quillora::http
