/*
 * Holds the program's settings as strings in one process-wide map and converts them on each typed
 * read. InitConfig first collects the non-empty environment variables for the keys in kKeys, then
 * adds defaults that depend on what is already there, and finally moves the finished map into
 * place. The getters look a key up in that map, so InitConfig has to run before they are used.
 * EnvironmentValue goes around the map and reads the environment directly.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>

#include "log/log.hpp"

namespace quillora::config {
namespace {

struct Registry {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
};

Registry& TheRegistry() {
  // Built on first use, so that the order of static initialisation does not matter.
  static Registry r;
  return r;
}

// "DB.Host" -> "QUILLORA_DB_HOST"
std::string EnvName(std::string_view key) {
  std::string name = "QUILLORA_";
  for (char c : key) {
    name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

// InitConfig reads only these keys from the environment; a new setting has to be listed here or
// its variable is ignored.
const char* const kKeys[] = {
    "AppName",
    "Admin.Email",
    "Admin.Password",
    "Host",
    "Port",
    "BaseUrl",
    "Issuer",
    "CertFile",
    "KeyFile",
    "DB.Type",
    "DB.Host",
    "DB.Port",
    "DB.DbName",
    "DB.Username",
    "DB.Password",
    "DB.SSLMode",
    "DB.DSN",
    "Logger.Database.TraceAll",
    "Logger.Router.HttpRequests.Enabled",
    "IsBehindAReverseProxy",
    "Auditing.ConsoleLog.Enabled",
    "StaticDir",
    "TemplateDir",
    "SMS.Twilio.ApiBase",
    "Metrics.Enabled",
    "Metrics.Addr",
    "Log.Format",
    "Expired.Row.Retention",
};

}  // namespace

bool ParseBool(std::string_view t) {
  // Exact spellings only: "yes", "on" and "tRue" are false, as is an empty string.
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

std::int64_t ParseInt(std::string_view t) {
  bool negative = false;
  // from_chars takes no leading '+' or "0x", so both are removed by hand: "-0x1F" becomes "1F" in
  // base 16 and returns -31.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) {
    return 0;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  // Trailing characters and overflow count as failures, so "12ab" gives 0, not 12.
  if (ec != std::errc() || ptr != t.data() + t.size()) {
    return 0;
  }
  return negative ? -v : v;
}

void InitConfig(const EnvLookup& lookup, const std::function<bool()>& inDocker) {
  // Filled apart from the registry, which keeps its old values until the last step.
  Registry fresh;
  // Explicit values: an empty variable counts as unset.
  for (const char* key : kKeys) {
    auto v = lookup(EnvName(key));
    if (v && !v->empty()) {
      fresh.values[key] = *v;
    }
  }
  auto effective = [&](const std::string& key) -> std::string {
    auto it = fresh.values.find(key);
    return it == fresh.values.end() ? std::string() : it->second;
  };
  auto setDefault = [&](const std::string& key, std::string value) {
    // try_emplace leaves an existing value alone, so explicit settings win over defaults and an
    // earlier default wins over a later one.
    fresh.values.try_emplace(key, std::move(value));
  };

  setDefault("AppName", "Quillora");
  setDefault("Log.Format", "console");
  setDefault("Expired.Row.Retention", "168h");
  setDefault("Admin.Email", "admin@quillora.local");
  if (!inDocker()) {
    setDefault("Host", "localhost");
  }
  // Both files are needed for HTTPS; with only one, the default scheme is http and the default
  // port 8080.
  const bool https = !effective("CertFile").empty() && !effective("KeyFile").empty();
  setDefault("Port", https ? "8443" : "8080");
  setDefault("BaseUrl", std::string(https ? "https" : "http") + "://" + effective("Host") + ":" +
                            effective("Port"));
  setDefault("Issuer", effective("BaseUrl"));
  // Another address only for tests and outbound proxies.
  setDefault("SMS.Twilio.ApiBase", "https://api.twilio.com");
  // A database server is named by its host, or for PostgreSQL by the type alone (libpq then
  // connects through the local socket).
  if (!effective("DB.Host").empty() || effective("DB.Type") == "postgres") {
    setDefault("DB.Type", "mysql");
    // Read after the DB.Type default, so a host without a type gets mysql, port 3306 and user
    // root.
    const bool postgres = effective("DB.Type") == "postgres";
    setDefault("DB.Port", postgres ? "5432" : "3306");
    setDefault("DB.DbName", "quillora");
    setDefault("DB.Username", postgres ? "postgres" : "root");
    if (postgres) {
      setDefault("DB.SSLMode", "prefer");
    }
  } else {
    setDefault("DB.Type", "sqlite");
  }

  TheRegistry() = std::move(fresh);
  log::Info("configuration initialized");
}

std::optional<std::string> EnvironmentValue(std::string_view key) {
  const char* v = std::getenv(EnvName(key).c_str());
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::string(v);
}

void InitConfig() {
  InitConfig(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) {
          return std::nullopt;
        }
        return std::string(v);
      },
      [] { return IsRunningInDocker(); });
}

std::string GetString(std::string_view key) {
  const auto& values = TheRegistry().values;
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

std::int64_t GetInt(std::string_view key) {
  return ParseInt(GetString(key));
}

bool GetBool(std::string_view key) {
  return ParseBool(GetString(key));
}

void SetForTesting(std::string_view key, std::string value) {
  TheRegistry().values[std::string(key)] = std::move(value);
}

bool IsRunningInDocker() {
  struct stat st {};
  if (::stat("/.dockerenv", &st) == 0) {
    return true;
  }
  std::ifstream cgroup("/proc/self/cgroup");
  if (!cgroup) {
    return false;
  }
  std::string line;
  while (std::getline(cgroup, line)) {
    if (line.size() > 65536) {
      line.resize(65536);
    }
    if (line.find("docker") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool IsHttpsEnabled() {
  return !GetString("CertFile").empty() && !GetString("KeyFile").empty();
}

std::string GetBaseUrl() {
  std::string url = GetString("BaseUrl");
  // InitConfig leaves a non-empty BaseUrl, so this is reached when it has not run or when a test
  // cleared the key.
  if (url.empty()) {
    log::Error(
        "Environment variable QUILLORA_BASEURL is not set. This variable is essential for the "
        "system to operate correctly.");
  }
  return url;
}

}  // namespace quillora::config
