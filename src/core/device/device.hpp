// The device description stored with a user session, derived from the User-Agent header.
#pragma once

#include <string>
#include <string_view>

#include "core/device/user_agent_parser.hpp"

namespace quillora::core {

// Browser and version, then the device in parentheses when the agent names one:
// "Mobile Safari 17.1 (iPhone)", "Chrome 120.0.6099".
std::string GetDeviceName(std::string_view userAgent);

// "Mobile", "Tablet", "Desktop", "Bot" or "unknown".
std::string GetDeviceType(std::string_view userAgent);

// Operating system and version: "Windows 10", "Mac OS X 10.15.7".
std::string GetDeviceOS(std::string_view userAgent);

// The classification behind GetDeviceType, for an agent already parsed.
std::string DeviceTypeOf(const UserAgentInfo& info, std::string_view userAgent);

}  // namespace quillora::core
