// The time-zone list: one entry per country and zone of the OS tz database's zone1970.tab.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace date {
class time_zone;
}

namespace quillora::core {

struct Zone {
  std::string CountryCode;  // ISO 3166-1 alpha-2
  std::string Zone;         // IANA name, also the zone's text form
  // The abbreviations in use over the coming year, standard time first ("EST", "EDT"); none
  // where the zone uses numeric ones only ("+04").
  std::vector<std::string> Abbr;
  std::string CountryName;  // English
  std::string Comments;     // the region the zone covers, possibly empty
  const date::time_zone* TimeZone = nullptr;
};

// Sorted by CountryName (byte order); loaded on first use. A zone the OS cannot load is fatal:
// the process logs the error and exits with status 1.
const std::vector<Zone>& GetTimeZones();

// The first entry whose Zone equals zone exactly, or nullptr.
const Zone* FindTimeZone(std::string_view zone);

// Loads the list at start and logs the current zone and times.
void InitTimeZones();
void InitTimeZones(const Clock& clock);

// The default location of zone1970.tab.
inline constexpr const char* kZone1970Path = "/usr/share/zoneinfo/zone1970.tab";

// Reads a zone1970.tab file and loads each zone; GetTimeZones is this over kZone1970Path.
Result<std::vector<Zone>> LoadTimeZones(const std::string& zone1970Path, TimePoint now);

}  // namespace quillora::core
