/*
 * Supplies the values and small decisions that page templates need: links with added query
 * parameters, checked link targets, version texts, tests for which admin menu a path belongs to, a
 * random picture path, and JSON turned into template data. The functions are independent of each
 * other and take all they need as arguments; the one lasting state is a random generator per
 * thread. Input that cannot be used gets a harmless fallback where a page can still be shown, and
 * a failure where it cannot.
 */
#include "server/render/template_helpers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <random>

#include "common/json.hpp"
#include "common/percent_encoding.hpp"
#include "config/build_info.hpp"
#include "log/log.hpp"

namespace quillora::server::render {
namespace {

bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20. The cast
    // keeps UTF-8 text from being taken for control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

template <size_t N>
bool EndsWithAny(std::string_view s, const std::array<std::string_view, N>& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [s](std::string_view suffix) { return s.ends_with(suffix); });
}

// Works for both the sorted and the ordered JSON type and calls itself for nested objects and
// lists, so the depth of the value sets the depth of the calls.
template <class Json>
Data JsonToData(const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      Data out{Data::type::object};
      for (auto it = value.begin(); it != value.end(); ++it) {
        out.set(it.key(), JsonToData(it.value()));
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      Data out{Data::type::list};
      for (const auto& item : value) {
        out.push_back(JsonToData(item));
      }
      return out;
    }
    case nlohmann::json::value_t::string: {
      // Empty texts are false so that {{#key}} means "has a value", as a page expects.
      auto text = value.template get<std::string>();
      return text.empty() ? Data{false} : Data{text};
    }
    case nlohmann::json::value_t::boolean:
      return Data{value.template get<bool>()};
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Data{false};
    default:
      // Numbers become their JSON text, such as 42 to "42". A zero is therefore the text "0",
      // which a section counts as true.
      return Data{value.dump()};
  }
}

}  // namespace

// Takes the URL apart, adds the pair and writes the query again in key order: "/list?b=2&a=1#top"
// with page 3 becomes "/list?a=1&b=2&page=3#top". Values already present under the key stay, with
// the new one after them.
std::string AddUrlParam(std::string_view url, std::string_view key, std::string_view value) {
  std::string_view rest = url;
  std::optional<std::string_view> fragment;
  // The fragment is cut off before the query is looked for, because a question mark after "#"
  // belongs to the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A URL that does not pass these checks is returned unchanged, without the new parameter, so
  // callers always get a text back.
  if (HasControlCharacter(url) || rest.starts_with(":") || !HasValidPercentEscapes(rest) ||
      (fragment && !HasValidPercentEscapes(*fragment))) {
    log::Warn("unable to parse url " + std::string(url));
    return std::string(url);
  }

  // Pairs that cannot be decoded (or use ';' as a separator) are dropped, as a strict query
  // parser would, so the re-encoded query only holds what a server would have read.
  std::map<std::string, std::vector<std::string>> params;
  size_t start = 0;
  // After the last pair, start is one past the size, which ends the loop. An ending "&" leaves
  // start equal to the size and gives one empty pair, which is skipped.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) {
      end = query.size();
    }
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || Contains(pair, ";")) {
      continue;
    }
    std::string_view rawKey = pair;
    std::string_view rawValue;
    // A key without "=" keeps its place with an empty value, so "flag" is written back as "flag=".
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    Result<std::string> k = PercentDecode(rawKey, true);
    Result<std::string> v = PercentDecode(rawValue, true);
    if (k && v) {
      params[*k].push_back(*v);
    }
  }
  params[std::string(key)].emplace_back(value);

  std::string out(rest);
  out += '?';
  bool first = true;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      if (!first) {
        out += '&';
      }
      first = false;
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  // An optional tells an empty fragment from none, so a URL ending in "#" keeps that sign.
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string AddUrlParam(std::string_view url, std::string_view key, std::int64_t value) {
  return AddUrlParam(url, key, std::to_string(value));
}

std::string Marshal(const nlohmann::json& value) {
  return DumpJson(value);
}
std::string Marshal(const nlohmann::ordered_json& value) {
  return DumpJson(value);
}

std::string VersionComment() {
  return std::string("<!-- version: ") + config::kVersion + "; build date: " + config::kBuildDate +
         "; git commit: " + config::kGitCommit + "-->";
}

std::string QuilloraVersion() {
  return std::string(config::kVersion) + " (" + config::kBuildDate + ")";
}

std::string SafeHref(std::string_view url) {
  // Browsers drop tabs and line feeds anywhere and blanks/controls in front, so "java\tscript:"
  // would still run; such input is refused outright rather than cleaned.
  if (url.empty() || HasControlCharacter(url) || url.front() == ' ') {
    return "#";
  }
  const size_t colon = url.find(':');
  const size_t delimiter = url.find_first_of("/?#");
  // A colon names a scheme only when it comes before any slash, question mark or "#". "/a:b" is
  // therefore returned as it is, while "a:b" is read as scheme "a" and gives "#".
  if (colon == std::string_view::npos ||
      (delimiter != std::string_view::npos && delimiter < colon)) {
    return std::string(url);  // relative reference: stays on this server or its scheme
  }
  std::string scheme(url.substr(0, colon));
  // Schemes ignore case, so "HTTPS" is compared as "https"; the URL itself is returned with its
  // own spelling.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "http" || scheme == "https") {
    return std::string(url);
  }
  return "#";
}

// True for the list page and for paths below it with a listed ending: "/admin/clients/5/settings"
// matches, "/admin/clients/5" does not. The slash of the ending may be the one that closes the
// prefix, so "/admin/clients/new" matches too.
bool IsAdminClientPage(std::string_view p) {
  static constexpr std::array<std::string_view, 10> kSuffixes = {
      "/settings",    "/tokens",        "/authentication", "/oauth2-flows", "/redirect-uris",
      "/web-origins", "/user-sessions", "/permissions",    "/delete",       "/new"};
  return p == "/admin/clients" || (p.starts_with("/admin/clients/") && EndsWithAny(p, kSuffixes));
}

bool IsAdminResourcePage(std::string_view p) {
  static constexpr std::array<std::string_view, 4> kSuffixes = {"/settings", "/permissions",
                                                                "/delete", "/new"};
  // The two permission lists are searched for anywhere in the path, so they also match when more
  // text follows them.
  return p == "/admin/resources" ||
         (p.starts_with("/admin/resources/") &&
          (EndsWithAny(p, kSuffixes) || Contains(p, "/users-with-permission") ||
           Contains(p, "/groups-with-permission")));
}

bool IsAdminGroupPage(std::string_view p) {
  static constexpr std::array<std::string_view, 7> kSuffixes = {
      "/settings",    "/attributes", "/attributes/add", "/permissions",
      "/members/add", "/new",        "/delete"};
  // Searching for "/members" anywhere keeps the menu entry on for "/admin/groups/5/members" and
  // for paths that continue after it.
  return p == "/admin/groups" || (p.starts_with("/admin/groups/") &&
                                  (EndsWithAny(p, kSuffixes) || Contains(p, "/members")));
}

bool IsAdminUserPage(std::string_view p) {
  static constexpr std::array<std::string_view, 13> kSuffixes = {
      "/details",        "/profile",  "/email",    "/phone",      "/address",
      "/authentication", "/consents", "/sessions", "/attributes", "/permissions",
      "/groups",         "/new",      "/delete"};
  return p == "/admin/users" || (p.starts_with("/admin/users/") && EndsWithAny(p, kSuffixes));
}

bool IsAdminSettingsEmailPage(std::string_view p) {
  static constexpr std::array<std::string_view, 2> kSuffixes = {"/email", "/email/send-test-email"};
  // The bare settings path counts as well as "/admin/settings/email" and the test page below it.
  return p == "/admin/settings" || (p.starts_with("/admin/settings/") && EndsWithAny(p, kSuffixes));
}

Result<std::string> GetRandomStaticFile(std::string_view dir,
                                        const std::vector<std::string>& entries) {
  // This has to come before the pick: with no entries, size() - 1 would wrap round to the largest
  // size_t and the index would lie outside the vector.
  if (entries.empty()) {
    return Fail("dir " + std::string(dir) + " in static fs is empty, can't select a random file");
  }
  // Which picture a sign-in page shows is decoration, not a secret: a fast generator will do.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Both bounds are included, hence the minus one. The generator is kept per thread, so concurrent
  // requests need no lock for it.
  std::uniform_int_distribution<size_t> pick(0, entries.size() - 1);
  std::string d(dir);
  // Slashes at both ends are removed so that exactly one is written on each side:
  // "/images/left-panel/" gives "/static/images/left-panel/" and the entry, and an empty directory
  // gives "/static/" and the entry.
  while (!d.empty() && d.front() == '/') {
    d.erase(d.begin());
  }
  while (!d.empty() && d.back() == '/') {
    d.pop_back();
  }
  return "/static/" + (d.empty() ? "" : d + "/") + entries[pick(rng)];
}

Data ToData(const nlohmann::json& value) {
  return JsonToData(value);
}
Data ToData(const nlohmann::ordered_json& value) {
  return JsonToData(value);
}

}  // namespace quillora::server::render
