// User-agent parsing with the uap-core regexes: browser, operating system and device.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/device/ua_rules.hpp"

namespace quillora::core {

// Version fields are empty when the agent does not give them; a family nobody recognised is
// "Other", as uap-core defines.
struct BrowserInfo {
  std::string Family = "Other";
  std::string Major;
  std::string Minor;
  std::string Patch;
};

struct OsInfo {
  std::string Family = "Other";
  std::string Major;
  std::string Minor;
  std::string Patch;
  std::string PatchMinor;
};

struct DeviceInfo {
  std::string Family = "Other";
  std::string Brand;
  std::string Model;
};

struct UserAgentInfo {
  BrowserInfo Browser;
  OsInfo Os;
  DeviceInfo Device;
};

class UserAgentParser {
 public:
  // Compiles every rule once. Rules RE2 cannot compile (uap-core is written for PCRE-like
  // engines) are skipped and counted.
  UserAgentParser(std::span<const ua::UaRule> browserRules, std::span<const ua::UaRule> osRules,
                  std::span<const ua::UaRule> deviceRules);
  ~UserAgentParser();
  UserAgentParser(const UserAgentParser&) = delete;
  UserAgentParser& operator=(const UserAgentParser&) = delete;

  // Thread-safe; the first matching rule of each table wins.
  UserAgentInfo Parse(std::string_view userAgent) const;

  std::size_t SkippedRules() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The parser over the uap-core tables built into the program, compiled on first use.
const UserAgentParser& DefaultUserAgentParser();

// Parse through the default parser, remembering recent agents: one browser sends the same
// header on every request, and a full parse walks over a thousand expressions.
UserAgentInfo DescribeUserAgent(std::string_view userAgent);

}  // namespace quillora::core
