// Outbound senders for handler tests: they record what would have been sent, and fail on
// request, so that no test sends mail or SMS.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/senders/email_sender.hpp"
#include "core/senders/sms_sender.hpp"
#include "data/entities.hpp"

namespace quillora::testing {

class RecordingEmailSender final : public core::EmailSender {
 public:
  Status SendEmail(const data::Settings&, const core::SendEmailInput& input) override {
    std::lock_guard lock(mutex_);
    if (failure_) {
      return Fail(*failure_);
    }
    sent_.push_back(input);
    return {};
  }
  std::vector<core::SendEmailInput> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Every later send fails with this message (nullopt: they succeed again).
  void FailWith(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::SendEmailInput> sent_;
  std::optional<std::string> failure_;
};

class RecordingSMSSender final : public core::SMSSender {
 public:
  Status SendSMS(const data::Settings&, const core::SendSMSInput& input) override {
    std::lock_guard lock(mutex_);
    if (failure_) {
      return Fail(*failure_);
    }
    sent_.push_back(input);
    return {};
  }
  std::vector<core::SendSMSInput> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void FailWith(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::SendSMSInput> sent_;
  std::optional<std::string> failure_;
};

}  // namespace quillora::testing
