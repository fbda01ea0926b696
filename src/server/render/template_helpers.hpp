// Values and functions that page templates use: URL building, JSON for scripts, the version
// comment, the admin-menu page tests and the random left-panel picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "common/errors.hpp"

namespace quillora::server::render {

using Data = kainjow::mustache::data;

// `url` with key=value added to its query. Existing values of the key stay and the new one comes
// after them; the whole query is re-encoded with keys in ascending order and values
// percent-encoded. A URL that cannot be parsed is returned unchanged (with a warning).
std::string AddUrlParam(std::string_view url, std::string_view key, std::string_view value);
std::string AddUrlParam(std::string_view url, std::string_view key, std::int64_t value);

// JSON text of `value` for a script element: <, > and & are written as \u003c, \u003e, \u0026,
// so the text cannot close the element it is inserted into.
std::string Marshal(const nlohmann::json& value);
std::string Marshal(const nlohmann::ordered_json& value);

// "<!-- version: V; build date: D; git commit: C-->".
std::string VersionComment();
// "V (D)": the version line the menus show.
std::string QuilloraVersion();

// `url` when it is a relative reference or an http/https URL, else "#". Anything put into an
// href or src that did not come from the server itself goes through this.
std::string SafeHref(std::string_view url);

// The admin menu's page tests on the request's URL path.
bool IsAdminClientPage(std::string_view urlPath);
bool IsAdminResourcePage(std::string_view urlPath);
bool IsAdminGroupPage(std::string_view urlPath);
bool IsAdminUserPage(std::string_view urlPath);
bool IsAdminSettingsEmailPage(std::string_view urlPath);

// Picks one of `entries` (file names inside `dir` of the static tree) uniformly at random and
// returns "/static/<dir>/<name>"; fails when there is none.
Result<std::string> GetRandomStaticFile(std::string_view dir,
                                        const std::vector<std::string>& entries);

// Template data from JSON: objects and arrays map over, booleans stay, numbers become their
// decimal text, and null and empty texts become false (so that sections test for a value).
Data ToData(const nlohmann::json& value);
Data ToData(const nlohmann::ordered_json& value);

}  // namespace quillora::server::render
