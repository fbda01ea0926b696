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

Sink& CurrentSink() {
  static Sink sink;
  return sink;
}

std::atomic<bool> g_auditEnabled{false};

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

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) {
    return true;
  }
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
      return true;
    }
  }
  return false;
}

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

void Write(Level level, std::string_view message, Attrs attrs) {
  if (level == Level::Debug) {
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

  std::lock_guard lock(WriteMutex());
  if (CurrentSink()) {
    CurrentSink()(ts + " " + LevelText(level) + " " + rest);
    return;
  }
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

void LogAudit(std::string_view event, const AuditDetails& details) {
  nlohmann::json obj = nlohmann::json::object();
  std::string failure;
  for (const auto& detail : details) {
    const auto& key = detail.first;  // a named reference: clang 14 cannot capture a binding
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, double>) {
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
  Info("audit: " + std::string(event) + "; details: " + DumpJson(obj));
}

}  // namespace quillora::log
