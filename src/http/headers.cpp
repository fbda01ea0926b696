/*
 * Keeps header fields as a plain list in order of arrival and converts HTTP dates to and from time
 * points. Names are put in canonical form when stored, yet lookups still compare without regard to
 * case, because the caller's spelling is not normalised. Lookups scan the list from the front, so
 * the oldest field of a name is the one found first.
 */
#include "http/headers.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace quillora::http {
namespace {

// ASCII only and independent of the locale; other bytes pass through unchanged.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return true;
  }
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Indexed by tm_wday, where Sunday is 0, as kMonths is by tm_mon, where January is 0. The order
// also matters for reading: ParseHttpDate takes the position of a month as tm_mon.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before a letter changes, so "my header" comes back as it is and
  // never half converted.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) {
      return std::string(name);
    }
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

// The new field goes to the end of the list, not to the place of the old one. `name` must not view
// a field of this list, since Del may destroy those characters before Add reads them.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

// The pointer leads into the list and holds only until the next Add, Set or Del.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) {
      return &f.second;
    }
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v == nullptr ? std::string() : *v;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.first, name)) {
      out.push_back(f.second);
    }
  }
  return out;
}

std::string FormatHttpDate(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Broken down in UTC, which makes the literal "GMT" in the format true whatever the local time
  // zone.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<TimePoint> ParseHttpDate(std::string_view text) {
  // "Tue, 16 Jan 2024 10:05:00 GMT" is exactly 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return -1;
      }
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int day = number(5, 2);
  const int year = number(12, 4);
  const int hour = number(17, 2);
  const int minute = number(20, 2);
  const int second = number(23, 2);
  const std::string_view month = text.substr(8, 3);
  auto it = std::find(kMonths.begin(), kMonths.end(), month);
  // Second 60 admits a leap second, which timegm carries over: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 60 ||
      it == kMonths.end() || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = static_cast<int>(it - kMonths.begin());
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A time point counts nanoseconds in 64 bits, so it ends in the year 2262; a later date (as
  // anyone may send in If-Modified-Since) is not one this server can compare with.
  const std::time_t secs = timegm(&tm);
  // Rounded down to whole seconds, so that even secs == kLast converts to nanoseconds without
  // overflow.
  constexpr auto kLast =
      std::chrono::floor<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count();
  if (secs > kLast) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace quillora::http
