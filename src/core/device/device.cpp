/*
 * Turns a User-Agent header into the short texts that describe a device: a name, a type and an
 * operating system. The header first goes through DescribeUserAgent, and the resulting families
 * and version parts are then joined into text or matched against the classification rules. The
 * type rules look at both the parsed families and the raw header, and their order matters because
 * one header can satisfy several of them.
 */
#include "core/device/device.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quillora::core {
namespace {

// Letter case counts here, so a header with "mobi" in lower case does not pass the "Mobi" tests
// below.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  const auto it =
      std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        // std::tolower is undefined for negative values other than EOF, and a plain char from a
        // non-ASCII header byte may be negative, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      });
  return it != text.end();
}

// "12.3.4": the parts that are present, up to the first missing one.
std::string JoinVersion(std::initializer_list<const std::string*> parts) {
  // Stopping at a gap keeps later numbers from moving up a place: "12", "", "4" gives "12", not
  // "12.4".
  std::string out;
  for (const std::string* part : parts) {
    if (part->empty()) {
      break;
    }
    if (!out.empty()) {
      out += '.';
    }
    out += *part;
  }
  return out;
}

// Adds the blank only between two non-empty texts, so a family without a version gets no trailing
// blank: "Other" and "" give "Other".
std::string JoinWithSpace(std::string a, const std::string& b) {
  if (b.empty()) {
    return a;
  }
  if (a.empty()) {
    return b;
  }
  a += ' ';
  a += b;
  return a;
}

bool IsDesktopOs(std::string_view os) {
  static constexpr std::array<std::string_view, 18> kDesktop = {
      "Mac OS X", "Linux",     "Ubuntu",  "Debian",  "Fedora",     "Red Hat",
      "SUSE",     "openSUSE",  "Gentoo",  "Mint",    "Arch Linux", "Slackware",
      "Mandriva", "Chrome OS", "FreeBSD", "OpenBSD", "NetBSD",     "Solaris"};
  if (os.starts_with("Windows")) {
    // Windows Phone, Windows Mobile and Windows CE are handheld systems.
    return !os.starts_with("Windows Phone") && !os.starts_with("Windows Mobile") &&
           !os.starts_with("Windows CE");
  }
  return std::find(kDesktop.begin(), kDesktop.end(), os) != kDesktop.end();
}

bool IsTablet(const UserAgentInfo& info, std::string_view ua) {
  const std::string& device = info.Device.Family;
  if (device == "iPad" || device == "Generic Tablet" || device.starts_with("Kindle")) {
    return true;
  }
  if (Contains(ua, "Tablet")) {
    return true;
  }
  // Android phones announce "Mobile"; Android tablets leave it out.
  return info.Os.Family == "Android" && !Contains(ua, "Mobi");
}

bool IsMobile(const UserAgentInfo& info, std::string_view ua) {
  const std::string& device = info.Device.Family;
  const std::string& os = info.Os.Family;
  if (device == "iPhone" || device == "iPod" || device == "Generic Smartphone" ||
      device == "Generic Feature Phone") {
    return true;
  }
  if (os.starts_with("Windows Phone") || os.starts_with("Windows Mobile") ||
      os == "BlackBerry OS" || os == "KaiOS" || os == "Firefox OS" || os.starts_with("Symbian")) {
    return true;
  }
  // Browsers mark handheld devices with "Mobi" ("Mobile", "Mobi/"), iPads included, which the
  // tablet rule has already taken.
  return Contains(ua, "Mobi");
}

bool IsBot(const UserAgentInfo& info, std::string_view ua) {
  if (info.Device.Family == "Spider") {
    return true;
  }
  return ContainsIgnoringCase(ua, "bot") || ContainsIgnoringCase(ua, "crawl") ||
         ContainsIgnoringCase(ua, "spider");
}

}  // namespace

// The tablet test runs first and blocks the mobile one, since an iPad header also contains "Mobi".
// The bot test comes last, so a crawler whose header parses to a desktop system such as Linux is
// reported as "Desktop".
std::string DeviceTypeOf(const UserAgentInfo& info, std::string_view userAgent) {
  const bool tablet = IsTablet(info, userAgent);
  if (!tablet && IsMobile(info, userAgent)) {
    return "Mobile";
  }
  if (tablet) {
    return "Tablet";
  }
  if (IsDesktopOs(info.Os.Family)) {
    return "Desktop";
  }
  if (IsBot(info, userAgent)) {
    return "Bot";
  }
  return "unknown";
}

std::string GetDeviceName(std::string_view userAgent) {
  const UserAgentInfo info = DescribeUserAgent(userAgent);
  const BrowserInfo& b = info.Browser;
  std::string name = JoinWithSpace(b.Family, JoinVersion({&b.Major, &b.Minor, &b.Patch}));
  // uap-core says "Other" when it knows no device and "Spider" for every crawler; neither names
  // a device.
  if (info.Device.Family != "Other" && info.Device.Family != "Spider") {
    name += " (" + info.Device.Family + ")";
  }
  return name;
}

std::string GetDeviceType(std::string_view userAgent) {
  return DeviceTypeOf(DescribeUserAgent(userAgent), userAgent);
}

// The reference binds to a member of the returned temporary, which keeps the whole temporary alive
// until the function ends.
std::string GetDeviceOS(std::string_view userAgent) {
  const OsInfo& os = DescribeUserAgent(userAgent).Os;
  return JoinWithSpace(os.Family, JoinVersion({&os.Major, &os.Minor, &os.Patch, &os.PatchMinor}));
}

}  // namespace quillora::core
