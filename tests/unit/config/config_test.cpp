/*
 * Checks how settings are resolved from environment variables, dependent defaults and a container
 * check. Each case hands a fake environment to InitConfig through the Init helper, and the getters
 * then read the resulting shared settings, so a case must initialise before it reads. Defaults
 * build on each other: the TLS files pick scheme and port, these and the host form the base URL,
 * and the issuer follows it.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quillora::config {
namespace {

using Env = std::map<std::string, std::string>;

// Replaces both outside inputs, so results don't depend on the machine running the tests. The
// lookup holds env by reference and is usable only while the caller's map lives; for a braced
// argument that ends with the calling statement.
void Init(const Env& env, bool inDocker = false) {
  InitConfig(
      [&env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        // An absent name gives nullopt and an empty value gives an empty string, so treating the
        // two alike, as the base URL case expects, is left to the configuration code.
        if (it == env.end()) {
          return std::nullopt;
        }
        return it->second;
      },
      [inDocker] { return inDocker; });
}

struct Expect {
  std::string key;
  std::string value;
};

// A variable's name is the key in capitals, with dots as underscores and a QUILLORA_ prefix:
// SMS.Twilio.ApiBase is read from QUILLORA_SMS_TWILIO_APIBASE. Only the keys listed in expected
// are checked.
struct DefaultsCase {
  std::string name;
  Env env;
  bool inDocker;
  std::vector<Expect> expected;
};

TEST(ConfigTest, DefaultsFollowTheEnvironment) {
  const std::vector<DefaultsCase> cases = {
      {"mysql defaults when only the host is set",
       {{"QUILLORA_DB_HOST", "db.internal"}},
       false,
       {{"DB.Type", "mysql"},
        {"DB.Port", "3306"},
        {"DB.DbName", "quillora"},
        {"DB.Username", "root"}}},
      {"postgres defaults with the host",
       {{"QUILLORA_DB_TYPE", "postgres"}, {"QUILLORA_DB_HOST", "db.internal"}},
       false,
       {{"DB.Type", "postgres"},
        {"DB.Port", "5432"},
        {"DB.DbName", "quillora"},
        {"DB.Username", "postgres"},
        {"DB.SSLMode", "prefer"}}},
      {"postgres type alone registers its defaults (the local socket)",
       {{"QUILLORA_DB_TYPE", "postgres"}, {"QUILLORA_DB_SSLMODE", "verify-full"}},
       false,
       {{"DB.Host", ""}, {"DB.Port", "5432"}, {"DB.SSLMode", "verify-full"}}},
      {"sqlite without database variables",
       {},
       false,
       {{"DB.Type", "sqlite"}, {"DB.Port", ""}, {"DB.DbName", ""}, {"DB.Username", ""}}},
      {"mysql type without host registers no mysql defaults",
       {{"QUILLORA_DB_TYPE", "mysql"}},
       false,
       {{"DB.Type", "mysql"}, {"DB.Port", ""}, {"DB.DbName", ""}, {"DB.Username", ""}}},
      {"cert without key keeps http",
       {{"QUILLORA_CERTFILE", "/c.pem"}},
       false,
       {{"Port", "8080"}, {"BaseUrl", "http://localhost:8080"}}},
      {"both TLS files switch to https",
       {{"QUILLORA_CERTFILE", "/c.pem"}, {"QUILLORA_KEYFILE", "/k.pem"}},
       false,
       {{"Port", "8443"},
        {"BaseUrl", "https://localhost:8443"},
        {"Issuer", "https://localhost:8443"}}},
      {"empty base url counts as unset",
       {{"QUILLORA_BASEURL", ""}},
       false,
       {{"BaseUrl", "http://localhost:8080"}, {"Issuer", "http://localhost:8080"}}},
      {"explicit values win and feed dependent defaults",
       {{"QUILLORA_HOST", "auth.example"}, {"QUILLORA_PORT", "9000"}},
       false,
       {{"BaseUrl", "http://auth.example:9000"}, {"Issuer", "http://auth.example:9000"}}},
      {"no host default inside a container", {}, true, {{"Host", ""}, {"BaseUrl", "http://:8080"}}},
      {"application name default", {}, false, {{"AppName", "Quillora"}}},
      {"the SMS provider's real API by default",
       {},
       false,
       {{"SMS.Twilio.ApiBase", "https://api.twilio.com"}}},
      {"a stub for the SMS provider",
       {{"QUILLORA_SMS_TWILIO_APIBASE", "http://127.0.0.1:8099"}},
       false,
       {{"SMS.Twilio.ApiBase", "http://127.0.0.1:8099"}}},
  };
  for (const auto& c : cases) {
    // Each call must discard the previous case's values, or a port such as 8443 would leak into
    // the next case.
    Init(c.env, c.inDocker);
    for (const auto& e : c.expected) {
      EXPECT_EQ(GetString(e.key), e.value) << c.name << ": " << e.key;
    }
  }
  Init({});
  // With no database variables the port is an empty text, which reads as 0 when taken as an
  // integer.
  EXPECT_EQ(GetInt("DB.Port"), 0);
  EXPECT_FALSE(IsHttpsEnabled());
  EXPECT_EQ(GetString("Admin.Password"), "");
}

TEST(ConfigTest, BooleanAndIntegerParsing) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBool(t)) << t;
  }
  // Words outside the accepted spellings, and the empty text, mean false and are not reported as
  // errors.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", ""}) {
    EXPECT_FALSE(ParseBool(f)) << f;
  }
  EXPECT_EQ(ParseInt("3306"), 3306);
  EXPECT_EQ(ParseInt("0x10"), 16);
  EXPECT_EQ(ParseInt("-7"), -7);
  // The whole text must be a number: trailing letters give 0, not 12.
  EXPECT_EQ(ParseInt("12abc"), 0);
  EXPECT_EQ(ParseInt("abc"), 0);
  EXPECT_EQ(ParseInt(""), 0);

  Init({{"QUILLORA_AUDITING_CONSOLELOG_ENABLED", "yes"},
        {"QUILLORA_ISBEHINDAREVERSEPROXY", "True"}});
  // GetBool follows the same spellings, so "yes" does not switch a setting on.
  EXPECT_FALSE(GetBool("Auditing.ConsoleLog.Enabled"));
  EXPECT_TRUE(GetBool("IsBehindAReverseProxy"));
}

}  // namespace
}  // namespace quillora::config
