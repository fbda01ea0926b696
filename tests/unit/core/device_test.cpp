/*
 * Checks how a User-Agent header becomes a device name, type and operating system, and the rule
 * engine beneath. The first two tests call the GetDevice functions as a user of the module would.
 * The next two build a UserAgentParser from small rule tables, so replacements and first-match
 * order can be seen without the full rule set. The last runs DescribeUserAgent over the uap-core
 * YAML files, when installed, and compares browser, system and device fields.
 */
#include "core/device/device.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

namespace quillora::core {
namespace {

// One agent and the exact strings expected for it. The `what` text only labels failures, through
// SCOPED_TRACE, since the agents are long and much alike.
struct AgentCase {
  const char* what;
  const char* userAgent;
  const char* name;
  const char* type;
  const char* os;
};

// Versions in a name stop at three parts, so 120.0.6099.144 gives 120.0.6099, and missing parts
// are left out, so Firefox stays at 121.0. An Android agent without the word Mobile is expected to
// be a tablet. Input that nothing matches, the empty header included, gives Other and unknown
// rather than empty strings.
const AgentCase kAgents[] = {
    {"Chrome on Windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     "Chrome 120.0.0", "Desktop", "Windows 10"},
    {"Chrome on an Android phone (reduced agent)",
     "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Mobile Safari/537.36",
     "Chrome Mobile 120.0.0 (K)", "Mobile", "Android 10"},
    {"Chrome on a Samsung phone",
     "Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.6099.144 Mobile Safari/537.36",
     "Chrome Mobile 120.0.6099 (Samsung SM-S918B)", "Mobile", "Android 13"},
    {"Chrome on an Android tablet",
     "Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36",
     "Chrome 120.0.0 (SM-X700)", "Tablet", "Android 13"},
    {"Chrome on an iPad",
     "Mozilla/5.0 (iPad; CPU OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1",
     "Chrome Mobile iOS 120.0.6099 (iPad)", "Tablet", "iOS 17.1"},
    {"Firefox on Linux", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
     "Firefox 121.0", "Desktop", "Linux"},
    {"Firefox on Ubuntu",
     "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
     "Firefox 121.0", "Desktop", "Ubuntu"},
    {"Safari on macOS",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
     "Version/17.1 Safari/605.1.15",
     "Safari 17.1 (Mac)", "Desktop", "Mac OS X 10.15.7"},
    {"Safari on an iPhone",
     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
     "Gecko) Version/17.1.2 Mobile/15E148 Safari/604.1",
     "Mobile Safari 17.1.2 (iPhone)", "Mobile", "iOS 17.1.2"},
    {"Edge on Windows",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
     "Edge 120.0.2210", "Desktop", "Windows 10"},
    {"curl", "curl/8.4.0", "curl 8.4.0", "unknown", "Other"},
    {"Googlebot", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
     "Googlebot 2.1", "Bot", "Other"},
    {"a crawler by name", "ExampleCrawler/3.0 (+https://crawler.example)", "ExampleCrawler 3.0",
     "Bot", "Other"},
    {"an empty header", "", "Other", "unknown", "Other"},
    {"garbage", "\x01\xff garbage ~~~ 123", "Other", "unknown", "Other"},
};

TEST(DeviceDescription, RealAgents) {
  for (const AgentCase& c : kAgents) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetDeviceName(c.userAgent), c.name);
    EXPECT_EQ(GetDeviceType(c.userAgent), c.type);
    EXPECT_EQ(GetDeviceOS(c.userAgent), c.os);
  }
}

TEST(DeviceDescription, AVeryLongHeaderIsParsedButNotCached) {
  // The padding follows a space, so the version still ends at 121.0; over 5000 bytes of length
  // must not change the answer.
  const std::string ua = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0 " +
                         std::string(5000, 'x');
  EXPECT_EQ(GetDeviceName(ua), "Firefox 121.0");
  EXPECT_EQ(GetDeviceType(ua), "Desktop");
}

// A small rule set shows the replacement rules on their own.
TEST(UserAgentParser, ReplacementsGroupsAndFirstMatch) {
  // Each rule holds an expression, a case-insensitive flag and five replacement slots. A null slot
  // takes its capture group: in the first Fancy rule group 1 is the family and group 2 the major
  // version, while slot three builds the minor version from $3. The bare Fancy rule also matches
  // the agent below, so its family would show up if order were ignored.
  const ua::UaRule browsers[] = {
      {R"((Namoroka|Minefield)/(\d+)\.(\d+)\.(\d+(?:pre)?))",
       false,
       {"Firefox ($1)", nullptr, nullptr, nullptr, nullptr}},
      {R"((Fancy)Browser/(\d+)(?:\.(\d+))?)", false, {nullptr, nullptr, "$3x", nullptr, nullptr}},
      {R"(Fancy)", false, {"never reached", nullptr, nullptr, nullptr, nullptr}},
  };
  const ua::UaRule systems[] = {
      {R"(Win(95|98|NT))", false, {"Windows $1", nullptr, nullptr, nullptr, nullptr}},
      {R"((Plan) (\d+)\.(\d+)\.(\d+)\.(\d+))",
       false,
       {nullptr, nullptr, nullptr, nullptr, nullptr}},
  };
  // Device slots start with family, brand and model. With null slots, group 1 serves as both
  // family and model and the brand stays empty, as the phone rule shows below with X1.
  const ua::UaRule devices[] = {
      {R"(; *(PEDI)_(PLUS)_(W) Build)",
       false,
       {"Odys $1 $2 $3", "Odys", "$1 $2 $3", nullptr, nullptr}},
      {R"(phone-(\w+))", true, {nullptr, nullptr, nullptr, nullptr, nullptr}},
      {R"(pad (\w+)?)", false, {"  $1  ", nullptr, nullptr, nullptr, nullptr}},
  };
  const UserAgentParser parser(browsers, systems, devices);
  EXPECT_EQ(parser.SkippedRules(), 0u);

  // "Windows;" does not satisfy the Win rule, which needs 95, 98 or NT right after Win, so WinNT
  // is what matches. That rule has one group, hence no major version.
  auto info = parser.Parse("Mozilla/5.0 (Windows; WinNT; rv:2.0b3pre) Minefield/4.0.1pre");
  EXPECT_EQ(info.Browser.Family, "Firefox (Minefield)");
  EXPECT_EQ(info.Browser.Major, "4");
  EXPECT_EQ(info.Browser.Minor, "0");
  EXPECT_EQ(info.Browser.Patch, "1pre");
  EXPECT_EQ(info.Os.Family, "Windows NT");
  EXPECT_EQ(info.Os.Major, "");

  // An unmatched optional group substitutes nothing; a rule with fewer groups leaves the later
  // versions empty, never filled from an earlier attempt.
  info = parser.Parse("FancyBrowser/7 (Plan 9.1.2.3) PHONE-X1");
  EXPECT_EQ(info.Browser.Family, "Fancy");
  EXPECT_EQ(info.Browser.Major, "7");
  EXPECT_EQ(info.Browser.Minor, "x");
  EXPECT_EQ(info.Browser.Patch, "");
  EXPECT_EQ(info.Os.Family, "Plan");
  // Five groups fill all five system fields: Plan, 9, 1, 2 and 3.
  EXPECT_EQ(info.Os.PatchMinor, "3");
  EXPECT_EQ(info.Device.Family, "X1");  // case-insensitive rule
  EXPECT_EQ(info.Device.Model, "X1");
  EXPECT_EQ(info.Device.Brand, "");

  info = parser.Parse("Linux; U; Android 4.2.2; de-de; PEDI_PLUS_W Build/JDQ39");
  EXPECT_EQ(info.Device.Family, "Odys PEDI PLUS W");
  EXPECT_EQ(info.Device.Brand, "Odys");
  EXPECT_EQ(info.Device.Model, "PEDI PLUS W");
  EXPECT_EQ(info.Browser.Family, "Other");
  EXPECT_EQ(info.Os.Family, "Other");

  // The replacement is trimmed, and one that comes out empty means no device.
  EXPECT_EQ(parser.Parse("pad Tab7").Device.Family, "Tab7");
  EXPECT_EQ(parser.Parse("pad ").Device.Family, "Other");
}

TEST(UserAgentParser, ExpressionsRe2CannotRunAreSkipped) {
  // FooBar/3 would satisfy the lookahead rule too, but with an empty major version. A major of 3
  // therefore shows that the third rule answered, and that skipping a rule does not stop the ones
  // after it.
  const ua::UaRule browsers[] = {
      {R"((Foo)(?=Bar))", false, {}},  // lookahead
      {R"((a)\1)", false, {}},         // backreference
      {R"((Foo)Bar/(\d+))", false, {}},
  };
  const UserAgentParser parser(browsers, {}, {});
  EXPECT_EQ(parser.SkippedRules(), 2u);
  const auto info = parser.Parse("FooBar/3");
  EXPECT_EQ(info.Browser.Family, "Foo");
  EXPECT_EQ(info.Browser.Major, "3");
}

// uap-core ships the expected results for thousands of real agents; every one must come out
// the same through the cached path the server uses.
TEST(UserAgentParser, AgreesWithTheUapCoreTestSuite) {
  const std::filesystem::path dir = "/usr/share/uap-core/tests";
  if (!std::filesystem::exists(dir / "test_ua.yaml")) {
    GTEST_SKIP() << "uap-core test files not installed";
  }
  // Missing and null YAML values both become an empty string, which is how the parser reports a
  // version part it did not find.
  const auto text = [](const YAML::Node& n) {
    return n && !n.IsNull() ? n.as<std::string>() : std::string();
  };
  int checked = 0;
  int failed = 0;
  // Prints only the first 20 mismatches, because one bad rule could fail very many agents. The
  // increment sits behind &&, so it runs on mismatches alone and `failed` still holds the full
  // total for the final check.
  const auto check = [&](const YAML::Node& c, const std::string& got, const std::string& want) {
    ++checked;
    if (got != want && ++failed <= 20) {
      ADD_FAILURE() << text(c["user_agent_string"]) << "\n  got  " << got << "\n  want " << want;
    }
  };
  for (const auto& c : YAML::LoadFile((dir / "test_ua.yaml").string())["test_cases"]) {
    const BrowserInfo b = DescribeUserAgent(text(c["user_agent_string"])).Browser;
    check(c, b.Family + "|" + b.Major + "|" + b.Minor + "|" + b.Patch,
          text(c["family"]) + "|" + text(c["major"]) + "|" + text(c["minor"]) + "|" +
              text(c["patch"]));
  }
  for (const auto& c : YAML::LoadFile((dir / "test_os.yaml").string())["test_cases"]) {
    const OsInfo o = DescribeUserAgent(text(c["user_agent_string"])).Os;
    check(c, o.Family + "|" + o.Major + "|" + o.Minor + "|" + o.Patch + "|" + o.PatchMinor,
          text(c["family"]) + "|" + text(c["major"]) + "|" + text(c["minor"]) + "|" +
              text(c["patch"]) + "|" + text(c["patch_minor"]));
  }
  for (const auto& c : YAML::LoadFile((dir / "test_device.yaml").string())["test_cases"]) {
    const DeviceInfo d = DescribeUserAgent(text(c["user_agent_string"])).Device;
    check(c, d.Family + "|" + d.Brand + "|" + d.Model,
          text(c["family"]) + "|" + text(c["brand"]) + "|" + text(c["model"]));
  }
  // Guards against files that load but hold few cases, which would otherwise pass with little
  // compared.
  EXPECT_GT(checked, 17000);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(DefaultUserAgentParser().SkippedRules(), 0u);
}

}  // namespace
}  // namespace quillora::core
