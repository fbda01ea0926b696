/*
 * Writes log and audit records, as console text or JSON lines, to standard error or to a
 * replaceable sink. Write drops debug records, then either hands a JSON line to Emit or assembles
 * the console line itself; LogAudit ends in one of the same two paths. One mutex guards both the
 * sink and the output, so that lines from different threads do not mix. The format and the audit
 * switch are atomics, read without that mutex.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/json.hpp"

namespace quillora::log {
namespace {

std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// Read or replace it only while holding WriteMutex. An empty function stands for standard error.
Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

std::atomic<bool> g_auditEnabled{false};
std::atomic<Format> g_format{Format::Console};

const char* JsonLevelText(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the enumerators, which is then reported as INFO.
  return "INFO";
}

// Local time as "2024-01-14T09:05:03.120+01:00".
std::string Rfc3339Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part below a whole second: 1705219503120 ms leaves 120.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Advances n past the milliseconds (19 + 4 = 23 characters), so that the zone is written behind
  // them.
  n += static_cast<std::size_t>(
      std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis)));
  char zone[8];
  // Five characters are a sign and four digits. With any other length the time is left without an
  // offset.
  if (std::strftime(zone, sizeof zone, "%z", &tm) == 5) {  // "+0100" -> "+01:00"
    std::snprintf(buf + n, sizeof buf - n, "%.3s:%.2s", zone, zone + 3);
  }
  return buf;
}

// The ordered JSON type keeps members in the order they are assigned here. A null audit leaves
// that member out, and of two attributes with the same key the later value wins.
std::string JsonLine(Level level, std::string_view message, const std::vector<Attr>& attrs,
                     const nlohmann::ordered_json* audit) {
  nlohmann::ordered_json record;
  record["time"] = Rfc3339Timestamp();
  record["level"] = JsonLevelText(level);
  record["message"] = std::string(message);
  if (!attrs.empty()) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& a : attrs) {
      fields[a.key] = a.value;
    }
    record["attributes"] = std::move(fields);
  }
  if (audit != nullptr) {
    record["audit"] = *audit;
  }
  return DumpJson(record);
}

const char* LevelText(Level level) {
  switch (level) {
    case Level::Debug:
      return "DBG";
    case Level::Info:
      return "INF";
    case Level::Warn:
      return "WRN";
    case Level::Error:
      return "ERR";
  }
  return "INF";
}

const char* LevelColour(Level level) {
  switch (level) {
    case Level::Info:
      return "\x1b[92m";
    case Level::Warn:
      return "\x1b[93m";
    case Level::Error:
      return "\x1b[91m";
    case Level::Debug:
      break;
  }
  return "";
}

// Local time as "2024-01-14 09:05:03.120".
std::string LocalTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(millis));
  return buf;
}

// An unquoted space or '=' would blur where a value ends and the next attribute starts. An empty
// value is quoted too, so it shows as key="".
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) {
    return true;
  }
  // Unsigned, because as negative chars the bytes of UTF-8 text would compare below ' ' and force
  // quotes.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
      return true;
    }
  }
  return false;
}

// Escapes line feeds and other control bytes, so that a value cannot break the one-line record;
// byte 0x1b, for example, becomes the four characters \x1b.
std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

void SetSink(Sink sink) {
  std::lock_guard lock(WriteMutex());
  CurrentSink() = std::move(sink);
}

void SetFormat(Format format) {
  g_format.store(format);
}

Format CurrentFormat() {
  return g_format.load();
}

std::optional<Format> ParseFormat(std::string_view text) {
  if (text == "console") {
    return Format::Console;
  }
  if (text == "json") {
    return Format::Json;
  }
  return std::nullopt;
}

std::string JsonRecord(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  return JsonLine(level, message, attrs, nullptr);
}

namespace {

// A finished JSON line to the sink or standard error.
void Emit(std::string_view line) {
  // Held while the sink runs, and the mutex is not recursive: a sink must not write to the log or
  // call SetSink.
  std::lock_guard lock(WriteMutex());
  if (CurrentSink()) {
    CurrentSink()(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Debug records are dropped here in both formats, before any text is built.
void Write(Level level, std::string_view message, Attrs attrs) {
  if (level == Level::Debug) {
    return;
  }
  if (g_format.load() == Format::Json) {
    Emit(JsonLine(level, message, std::vector<Attr>(attrs), nullptr));
    return;
  }
  std::string rest;
  rest.reserve(message.size() + 32);
  rest += message;
  for (const auto& a : attrs) {
    rest += ' ';
    rest += a.key;
    rest += '=';
    rest += NeedsQuoting(a.value) ? Quote(a.value) : a.value;
  }
  const std::string ts = LocalTimestamp();

  // The timestamp and the attributes are already formatted, so the lock covers little more than
  // the output.
  std::lock_guard lock(WriteMutex());
  if (CurrentSink()) {
    CurrentSink()(ts + " " + LevelText(level) + " " + rest);
    return;
  }
  // Determined once, at the first console line that goes to standard error, and kept for the rest
  // of the process.
  static const bool tty = isatty(STDERR_FILENO) == 1;
  std::string line;
  if (tty) {
    line = "\x1b[2m" + ts + "\x1b[0m " + LevelColour(level) + LevelText(level) + "\x1b[0m " + rest;
  } else {
    line = ts + " " + LevelText(level) + " " + rest;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetAuditEnabled(bool enabled) {
  g_auditEnabled.store(enabled);
}

// The details are converted before the audit switch is read, so a value that JSON cannot hold is
// reported even while auditing is off.
void LogAudit(std::string_view event, const AuditDetails& details) {
  nlohmann::json obj = nlohmann::json::object();
  std::string failure;
  for (const auto& detail : details) {
    const auto& key = detail.first;  // a named reference: clang 14 cannot capture a binding
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, double>) {
            // JSON has no notation for NaN or infinities. The visit continues after one is found,
            // so with several of them the message names the last in key order; obj is then
            // discarded.
            if (!std::isfinite(v)) {
              failure = std::string("json: unsupported value: ") +
                        (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
            }
          }
          obj[key] = v;
        },
        detail.second);
  }
  if (!failure.empty()) {
    Error("failed to marshal audit details: " + failure);
    Info("audit: " + std::string(event) + "; (unable to marshal details)");
    return;
  }
  if (!g_auditEnabled.load()) {
    return;
  }
  const std::string message = "audit: " + std::string(event) + "; details: " + DumpJson(obj);
  if (g_format.load() == Format::Json) {
    nlohmann::ordered_json audit;
    audit["event"] = std::string(event);
    // Reads the dumped text back to get the ordered type that JsonLine takes. The keys stay in
    // ascending order, because the source object was already sorted.
    audit["details"] = nlohmann::ordered_json::parse(DumpJson(obj));
    Emit(JsonLine(Level::Info, message, {}, &audit));
    return;
  }
  // Console format: the details travel inside the message text, and Write adds the time and level.
  Info(message);
}

}  // namespace quillora::log
