// The User-Agent device parser (uap-core rules under RE2) behind the device names stored with
// sessions:
//   - the device type is one of the five names;
//   - the remembering front end answers exactly what a fresh parse does;
//   - the description functions agree with the parse they are built on.
#include <string>

#include "core/device/device.hpp"
#include "core/device/user_agent_parser.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quillora;

bool Same(const core::UserAgentInfo& a, const core::UserAgentInfo& b) {
  return a.Browser.Family == b.Browser.Family && a.Browser.Major == b.Browser.Major &&
         a.Browser.Minor == b.Browser.Minor && a.Browser.Patch == b.Browser.Patch &&
         a.Os.Family == b.Os.Family && a.Os.Major == b.Os.Major && a.Os.Minor == b.Os.Minor &&
         a.Os.Patch == b.Os.Patch && a.Os.PatchMinor == b.Os.PatchMinor &&
         a.Device.Family == b.Device.Family && a.Device.Brand == b.Device.Brand &&
         a.Device.Model == b.Device.Model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view agent = fuzz::AsText(data, size);
  const core::UserAgentInfo parsed = core::DefaultUserAgentParser().Parse(agent);
  FUZZ_CHECK(Same(core::DescribeUserAgent(agent), parsed));
  FUZZ_CHECK(Same(core::DescribeUserAgent(agent), parsed));  // now from the remembered entry

  const std::string type = core::GetDeviceType(agent);
  FUZZ_CHECK(type == "Mobile" || type == "Tablet" || type == "Desktop" || type == "Bot" ||
             type == "unknown");
  FUZZ_CHECK(type == core::DeviceTypeOf(parsed, agent));
  (void)core::GetDeviceName(agent);
  (void)core::GetDeviceOS(agent);
  return 0;
}
