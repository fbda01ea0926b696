// Every line the log writes while a capture lives (the log's sink is process-wide: one capture
// at a time).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quillora::testing {

class LogCapture {
 public:
  enum class Audit { Off, On };

  // With Audit::On, audit records are written while the capture lives.
  explicit LogCapture(Audit audit = Audit::Off) : audit_(audit == Audit::On) {
    if (audit_) {
      log::SetAuditEnabled(true);
    }
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetSink({});
    if (audit_) {
      log::SetAuditEnabled(false);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Every line, each followed by a line feed.
  std::string Text() {
    std::string text;
    for (const std::string& line : Lines()) {
      text += line + "\n";
    }
    return text;
  }
  bool Contains(std::string_view part) {
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  bool audit_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quillora::testing
