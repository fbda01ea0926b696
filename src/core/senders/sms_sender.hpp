// Outbound SMS: the role handlers send through, and the sender for the provider "twilio" with
// its stored configuration.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::data {
struct Settings;
}

namespace quillora::core {

struct SendSMSInput {
  std::string To;  // the phone number as stored for the user
  std::string Body;
};

// Sends one SMS through the provider of the given settings row.
class SMSSender {
 public:
  virtual ~SMSSender() = default;
  virtual Status SendSMS(const data::Settings& settings, const SendSMSInput& input) = 0;
};

// The provider configuration for "twilio". Stored as one JSON object with exactly these three
// keys, encrypted as a whole; the plain JSON is never stored.
struct SMSTwilioConfig {
  std::string AccountSID;  // also the user name of the API credentials
  std::string AuthToken;   // the password of the API credentials
  std::string From;        // the sending number, international form with a leading plus
};

std::string MarshalSMSTwilioConfig(const SMSTwilioConfig& config);
// Missing keys read as empty texts; anything but an object of strings is an error.
Result<SMSTwilioConfig> UnmarshalSMSTwilioConfig(std::string_view json);
// Decrypts the settings' SMSConfigEncrypted with their AES key and reads it.
Result<SMSTwilioConfig> LoadSMSTwilioConfig(const data::Settings& settings);

inline constexpr std::string_view kTwilioApiBase = "https://api.twilio.com";

// The create-message call of the provider's REST API: a form POST to
// <base>/2010-04-01/Accounts/<account>/Messages.json with basic authentication.
class TwilioSMSSender final : public SMSSender {
 public:
  // `apiBase` lets tests point the sender at a local stub.
  explicit TwilioSMSSender(std::string apiBase = std::string(kTwilioApiBase));

  Status SendSMS(const data::Settings& settings, const SendSMSInput& input) override;

 private:
  std::string apiBase_;
};

}  // namespace quillora::core
