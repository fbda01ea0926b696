// Console log: one line per record on standard error, and audit records.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::log {

enum class Level { Debug, Info, Warn, Error };

// One key=value attribute attached to a record.
struct Attr {
  std::string key;
  std::string value;
};

using Attrs = std::initializer_list<Attr>;

void Write(Level level, std::string_view message, Attrs attrs = {});
inline void Debug(std::string_view message, Attrs attrs = {}) {
  Write(Level::Debug, message, attrs);
}
inline void Info(std::string_view message, Attrs attrs = {}) {
  Write(Level::Info, message, attrs);
}
inline void Warn(std::string_view message, Attrs attrs = {}) {
  Write(Level::Warn, message, attrs);
}
inline void Error(std::string_view message, Attrs attrs = {}) {
  Write(Level::Error, message, attrs);
}

// How records are written: the console line (the default), or one JSON object per line with
// the members time (local, RFC 3339 with milliseconds), level (DEBUG, INFO, WARN, ERROR),
// message and attributes (an object of the key=value attributes; omitted when there are none);
// audit records add audit: {"event", "details"}.
enum class Format { Console, Json };
void SetFormat(Format format);
Format CurrentFormat();
// "console" or "json" (exactly); empty for anything else.
std::optional<Format> ParseFormat(std::string_view text);

// One record in the JSON format, without its line feed: for the lines written elsewhere than
// the console log (the access log) while the JSON format is on.
std::string JsonRecord(Level level, std::string_view message, const std::vector<Attr>& attrs = {});

// Redirects every finished line (without its line feed) to a sink; tests use this to read the
// log. Passing an empty function restores standard error. Colour is never written to a sink.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// Audit records: an event name and a details map (keys in ascending byte order).
using AuditValue = std::variant<std::int64_t, double, bool, std::string>;
using AuditDetails = std::map<std::string, AuditValue>;

// Writes "audit: <event>; details: <json>" at info level when auditing is enabled.
void LogAudit(std::string_view event, const AuditDetails& details);

// Turns auditing on or off (read from Auditing.ConsoleLog.Enabled at start).
void SetAuditEnabled(bool enabled);

}  // namespace quillora::log
