// Configuration registry: environment variables with the QUILLORA_ prefix and their defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::config {

// Reads one environment variable by its full name; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Fills the registry from the process environment and registers the defaults.
void InitConfig();
// Same, reading variables through `lookup` and testing for containers with `inDocker`
// (tests use this to run every case without touching the real environment).
void InitConfig(const EnvLookup& lookup, const std::function<bool()>& inDocker);

// A key's value straight from the process environment, for what must be known before
// InitConfig runs (the log format of the first lines); empty when unset or empty.
std::optional<std::string> EnvironmentValue(std::string_view key);

// Typed reads. Keys are the dotted names ("DB.Host"); an unknown key reads as empty/0/false.
std::string GetString(std::string_view key);
std::int64_t GetInt(std::string_view key);
bool GetBool(std::string_view key);

// Overrides one key after initialisation (tests and embedded test servers only).
void SetForTesting(std::string_view key, std::string value);

// Boolean and integer parsing rules of the registry.
bool ParseBool(std::string_view text);
std::int64_t ParseInt(std::string_view text);

bool IsRunningInDocker();
bool IsHttpsEnabled();
// The effective base URL, without trailing slash; logs an error and returns "" when empty.
std::string GetBaseUrl();

}  // namespace quillora::config
