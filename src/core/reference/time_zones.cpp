/*
 * Builds the time-zone list by reading zone1970.tab and resolving each zone name through the date
 * library. A line that names several countries yields one entry for each of them, and the result
 * is sorted by country name. GetTimeZones loads the list once per process and ends the process
 * when that fails; FindTimeZone and InitTimeZones work on that shared list.
 */
#include "core/reference/time_zones.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/reference/countries.hpp"
#include "log/log.hpp"

namespace quillora::core {
namespace {

// The parts are views into text, which must outlive them. Empty parts are kept, so two tabs in a
// row still count as a column and later fields keep their positions.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = text.find(sep);
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(pos + 1);
  }
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The abbreviations the zone uses from now over the next year, standard time first. Numeric
// ones ("+04", "-0330") are not abbreviations in the usual sense and are left out.
std::vector<std::string> Abbreviations(const date::time_zone& zone, TimePoint now) {
  std::vector<std::string> standard;
  std::vector<std::string> daylight;
  // The walk goes from one offset period to the next rather than day by day. For New York in
  // January it meets EST, EDT and EST again, and the search in the list drops the repeat. 366 days
  // cover a leap year as well.
  auto t = std::chrono::floor<std::chrono::seconds>(now);
  const auto end = t + std::chrono::days(366);
  while (t < end) {
    const date::sys_info info = zone.get_info(t);
    if (!info.abbrev.empty() && IsLetter(info.abbrev.front())) {
      auto& list = info.save == std::chrono::minutes(0) ? standard : daylight;
      if (std::find(list.begin(), list.end(), info.abbrev) == list.end()) {
        list.push_back(info.abbrev);
      }
    }
    // A period that does not end after t would keep the loop in place forever.
    if (info.end <= t) {
      break;
    }
    t = info.end;
  }
  // An abbreviation found in both lists is kept once, at its place among the standard ones.
  for (std::string& a : daylight) {
    if (std::find(standard.begin(), standard.end(), a) == standard.end()) {
      standard.push_back(std::move(a));
    }
  }
  return standard;
}

Error LoadError(std::string_view cause) {
  return Error(std::string(cause)).Wrap("unable to load time zone location from the OS");
}

// "2006-01-02 15:04:05.000 -0700 MST"
template <class ZonedOrSys>
std::string TimeText(const ZonedOrSys& t) {
  return date::format("%F %T %z %Z", t);
}

// The process's local zone: TZ when set (empty meaning UTC), else the system's setting.
const date::time_zone* LocalZone() {
  // A null result stands for UTC in InitTimeZones. It comes from an empty TZ and also from a
  // lookup that throws, such as one for an unknown name. The leading colon is an optional POSIX
  // prefix and no part of the zone name.
  try {
    if (const char* tz = std::getenv("TZ")) {
      std::string_view name(tz);
      if (!name.empty() && name.front() == ':') {
        name.remove_prefix(1);
      }
      return name.empty() ? nullptr : date::locate_zone(name);
    }
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Result<std::vector<Zone>> LoadTimeZones(const std::string& zone1970Path, TimePoint now) {
  std::ifstream in(zone1970Path);
  if (!in) {
    return Fail(LoadError("cannot open " + zone1970Path));
  }
  std::vector<Zone> zones;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    // country codes, coordinates, zone name and an optional comment, separated by tabs
    const std::vector<std::string_view> fields = Split(line, '\t');
    // Three fields are required; the fourth, the comment, may be absent.
    if (fields.size() < 3 || fields[0].empty() || fields[2].empty()) {
      return Fail(LoadError(zone1970Path + ":" + std::to_string(lineNumber) + ": malformed line"));
    }
    const std::string name(fields[2]);
    const date::time_zone* tz = nullptr;
    try {
      // Resolved once per line, before the loop over countries, so the entries of one line share
      // the same zone pointer. An unknown name throws and fails the whole load.
      tz = date::locate_zone(name);
    } catch (const std::exception& e) {
      return Fail(LoadError(e.what()));
    }
    const std::vector<std::string> abbr = Abbreviations(*tz, now);
    for (std::string_view code : Split(fields[0], ',')) {
      Zone zone;
      zone.CountryCode = std::string(code);
      zone.Zone = name;
      zone.Abbr = abbr;
      // FindCountry would also accept three-letter codes and names, so the length test admits
      // alpha-2 codes alone. A code it does not know serves as its own country name.
      const Country* country = code.size() == 2 ? FindCountry(code) : nullptr;
      zone.CountryName = country ? std::string(country->Name) : zone.CountryCode;
      zone.Comments = fields.size() > 3 ? std::string(fields[3]) : std::string();
      zone.TimeZone = tz;
      zones.push_back(std::move(zone));
    }
  }
  if (zones.empty()) {
    return Fail(LoadError(zone1970Path + " lists no zones"));
  }
  // The stable sort keeps the zones of one country in the order of the file.
  std::stable_sort(zones.begin(), zones.end(),
                   [](const Zone& a, const Zone& b) { return a.CountryName < b.CountryName; });
  return zones;
}

const std::vector<Zone>& GetTimeZones() {
  // The initialiser of a static local runs once even when several threads arrive together. The
  // abbreviations therefore cover the year after the first call, however long the process runs.
  static const std::vector<Zone> zones = [] {
    auto loaded = LoadTimeZones(kZone1970Path, std::chrono::system_clock::now());
    if (!loaded) {
      log::Error(loaded.error().Message());
      std::exit(1);
    }
    return std::move(*loaded);
  }();
  return zones;
}

const Zone* FindTimeZone(std::string_view zone) {
  const auto& zones = GetTimeZones();
  // A zone shared by several countries has several entries; the one whose country name sorts first
  // is returned.
  const auto it =
      std::find_if(zones.begin(), zones.end(), [&](const Zone& z) { return z.Zone == zone; });
  return it == zones.end() ? nullptr : &*it;
}

void InitTimeZones() {
  InitTimeZones(SystemClock());
}

void InitTimeZones(const Clock& clock) {
  // Called for its loading alone, so that a broken zone database ends the process at start and not
  // at the first lookup.
  GetTimeZones();
  log::Info("timezones loaded");
  const date::time_zone* local = LocalZone();
  log::Info("current time zone is:" + (local ? std::string(local->name()) : std::string("UTC")));
  // Cut to milliseconds because %T prints as many decimals as the time's precision, here three.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(clock.Now());
  log::Info("current local time is:" +
            (local ? TimeText(date::make_zoned(local, now)) : TimeText(now)));
  log::Info("current UTC time is:" + TimeText(now));
}

}  // namespace quillora::core
