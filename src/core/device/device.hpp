// The device description stored with a user session, derived from the User-Agent header.
#pragma once

#include <string>
#include <string_view>

#include "core/device/user_agent_parser.hpp"

namespace quillora::core {

// Browser and version, then the device in parentheses when the agent names one:
// "Mobile Safari 17.1 (iPhone)", "Chrome 120.0.6099".
std::string GetDeviceName(std::string_view userAgent);

// "Mobile", "Tablet", "Desktop", "Bot" or "unknown", the first that holds:
//   Mobile: not a tablet (below; iPads also say "Mobile"), and uap-core's device iPhone, iPod,
//     Generic Smartphone or Generic Feature Phone, a handheld system (Windows Phone/Mobile,
//     BlackBerry OS, KaiOS, Firefox OS, Symbian), or "Mobi" in the header;
//   Tablet: device iPad, Generic Tablet or Kindle*, "Tablet" in the header, or Android without
//     "Mobi" (Android phones announce "Mobile", tablets leave it out);
//   Desktop: Windows (not its handheld editions), Mac OS X, Chrome OS, Linux and its named
//     distributions, the BSDs, Solaris;
//   Bot: uap-core's crawler device ("Spider"), or "bot", "crawl" or "spider" in any letter case;
//   unknown otherwise (command-line clients such as curl, libraries, empty or garbage headers).
// A crawler that presents itself as a phone (Googlebot's smartphone agent) therefore counts as
// Mobile.
std::string GetDeviceType(std::string_view userAgent);

// Operating system and version: "Windows 10", "Mac OS X 10.15.7".
std::string GetDeviceOS(std::string_view userAgent);

// The classification behind GetDeviceType, for an agent already parsed.
std::string DeviceTypeOf(const UserAgentInfo& info, std::string_view userAgent);

}  // namespace quillora::core
