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

// What both recording senders share: the sent inputs and the failure to report, under a lock
// (handlers send from the server's threads).
template <class Input>
class Recorder {
 public:
  std::vector<Input> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Every later send fails with this message (nullopt: they succeed again).
  void FailWith(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

 protected:
  Status Record(const Input& input) {
    std::lock_guard lock(mutex_);
    if (failure_) {
      return Fail(*failure_);
    }
    sent_.push_back(input);
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Input> sent_;
  std::optional<std::string> failure_;
};

class RecordingEmailSender final : public core::EmailSender, public Recorder<core::SendEmailInput> {
 public:
  Status SendEmail(const data::Settings&, const core::SendEmailInput& input) override {
    return Record(input);
  }
};

class RecordingSMSSender final : public core::SMSSender, public Recorder<core::SendSMSInput> {
 public:
  Status SendSMS(const data::Settings&, const core::SendSMSInput& input) override {
    return Record(input);
  }
};

}  // namespace quillora::testing
