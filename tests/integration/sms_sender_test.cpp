// The SMS sender against a local stub of the provider's create-message call, and the stored
// form of the provider configuration.
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <thread>

#include "core/senders/sms_sender.hpp"
#include "data/entities.hpp"
#include "http/listener.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

const std::string kKey(32, 'k');

// What the stub saw of the latest request. The fields count covers the whole form, so an extra
// parameter would show even though only three are stored by name.
struct Recorded {
  std::string method;
  std::string target;
  std::string authorization;
  std::string contentType;
  std::string to, from, body;
  int fields = 0;
};

// Answers 201 like the provider, or 401 with its JSON error for the account "refused".
class ProviderStub {
 public:
  ProviderStub() {
    http::ListenerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system choose a free port; Base() reads the real one back from the listener.
    options.port = "0";
    options.ioThreads = 1;
    options.workerThreads = 1;
    auto bound = http::Listener::Bind(options, [this](http::Request& req, http::Response& res) {
      {
        // The handler runs on a listener thread while the test calls Last(). Recording happens
        // before the answer goes out, so once SendSMS has its answer the record is complete.
        std::lock_guard lock(mutex_);
        // The values are matched by position and must stay in the member order of Recorded.
        last_ = {req.method,
                 req.target,
                 req.Header("Authorization"),
                 req.Header("Content-Type"),
                 req.FormValue("To"),
                 req.FormValue("From"),
                 req.FormValue("Body"),
                 static_cast<int>(std::distance(req.form.begin(), req.form.end()))};
      }
      if (req.target.find("/Accounts/refused/") != std::string::npos) {
        res.Send(401, "application/json",
                 R"({"code": 20003, "message": "Authenticate", "status": 401})");
        return;
      }
      res.Send(201, "application/json", R"({"sid": "SM1", "status": "queued"})");
    });
    if (!bound) {
      // A constructor cannot return the error, so it throws before a thread exists that would need
      // joining.
      throw std::runtime_error(bound.error().Message());
    }
    listener_ = std::move(*bound);
    // Run occupies its thread until Stop is called, so it gets its own and the test can go on
    // sending.
    thread_ = std::thread([this] { listener_->Run(); });
  }
  ~ProviderStub() {
    // Stop has to come first, because join waits for Run to return.
    listener_->Stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(listener_->Port()); }
  Recorded Last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::unique_ptr<http::Listener> listener_;
  std::thread thread_;
  std::mutex mutex_;
  Recorded last_;
};

// Stores the configuration as the sender expects it: JSON encrypted with the same key that is
// placed in AESEncryptionKey.
data::Settings TwilioSettings(const SMSTwilioConfig& config) {
  data::Settings s;
  s.AESEncryptionKey = kKey;
  s.SMSProvider = "twilio";
  auto encrypted = security::EncryptText(MarshalSMSTwilioConfig(config), kKey);
  EXPECT_TRUE(encrypted);
  s.SMSConfigEncrypted = encrypted.value_or("");
  return s;
}

TEST(SMSSenderTest, PostsTheMessageFormWithBasicAuthentication) {
  ProviderStub stub;
  // The base ends in a slash here, yet the expected target starts with a single one, so the sender
  // must not double it.
  TwilioSMSSender sender(stub.Base() + "/");
  auto sent = sender.SendSMS(TwilioSettings({"AC123", "tok:en", "+1 555 0100"}),
                             {"+44 20 7946 0000", "Your verification code is 123456 & more"});
  ASSERT_TRUE(sent) << sent.error().Message();
  const Recorded r = stub.Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/2010-04-01/Accounts/AC123/Messages.json");
  // The token holds a colon itself. That is allowed, since Basic credentials are split at the
  // first colon and the account has none.
  EXPECT_EQ(r.authorization, "Basic " + security::Base64Encode("AC123:tok:en"));
  EXPECT_EQ(r.contentType, "application/x-www-form-urlencoded");
  // The text contains an ampersand and the numbers a plus sign. Unescaped, the first would split
  // the body into a further field and the second would arrive as a space.
  EXPECT_EQ(r.fields, 3);
  EXPECT_EQ(r.to, "+44 20 7946 0000");
  EXPECT_EQ(r.from, "+1 555 0100");
  EXPECT_EQ(r.body, "Your verification code is 123456 & more");
}

TEST(SMSSenderTest, TheAccountIsOnePathSegmentWhateverItHolds) {
  ProviderStub stub;
  TwilioSMSSender sender(stub.Base());
  ASSERT_TRUE(sender.SendSMS(TwilioSettings({"../../x?y#z", "t", "+15550100"}), {"+1", "b"}));
  // The slash becomes %2F, the question mark %3F and the hash %23, while dots stay. Nothing in the
  // account can therefore add a path level or start a query.
  EXPECT_EQ(stub.Last().target, "/2010-04-01/Accounts/..%2F..%2Fx%3Fy%23z/Messages.json");
}

TEST(SMSSenderTest, Failures) {
  ProviderStub stub;
  TwilioSMSSender sender(stub.Base());
  auto sent = sender.SendSMS(TwilioSettings({"refused", "t", "+15550100"}), {"+1", "b"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "unable to send SMS message: the provider answered with status 401: Authenticate");

  data::Settings none;
  sent = sender.SendSMS(none, {"+1", "b"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "unsupported SMS provider: ");
  // The provider name is compared with case, so "Twilio" is as unsupported as the empty name
  // above.
  none.SMSProvider = "Twilio";
  EXPECT_EQ(sender.SendSMS(none, {"+1", "b"}).error().Message(),
            "unsupported SMS provider: Twilio");

  data::Settings broken;
  broken.SMSProvider = "twilio";
  broken.AESEncryptionKey = kKey;
  broken.SMSConfigEncrypted = "garbage";
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(sender.SendSMS(broken, {"+1", "b"})
                .error()
                .Message()
                .rfind("unable to decrypt SMS config: ", 0),
            0u);
  // Each of these decrypts properly, so the failure comes from the JSON step: an array instead of
  // an object, text that is not JSON, and a number where a string belongs.
  for (const std::string json : {"[1, 2]", "not json", R"({"AccountSID": 5})"}) {
    broken.SMSConfigEncrypted = *security::EncryptText(json, kKey);
    EXPECT_EQ(sender.SendSMS(broken, {"+1", "b"})
                  .error()
                  .Message()
                  .rfind("unable to unmarshal SMS config: ", 0),
              0u)
        << json;
  }

  // Nobody listening.
  TwilioSMSSender nowhere("http://127.0.0.1:1");
  sent = nowhere.SendSMS(TwilioSettings({"AC1", "t", "+15550100"}), {"+1", "b"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message().rfind("unable to send SMS message: ", 0), 0u);
}

TEST(SMSSenderTest, TheStoredConfigurationHasExactlyTheThreeKeys) {
  // Comparing the whole string pins the key names, their order and the absence of spaces.
  EXPECT_EQ(MarshalSMSTwilioConfig({"AC1", "secret", "+1 555"}),
            R"({"AccountSID":"AC1","AuthToken":"secret","From":"+1 555"})");
  auto config = UnmarshalSMSTwilioConfig(R"({"AccountSID":"AC1","From":"+1"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->AccountSID, "AC1");
  // A missing key reads as an empty string, unlike a key of the wrong type, which is an error.
  EXPECT_EQ(config->AuthToken, "");
  EXPECT_EQ(config->From, "+1");
}

}  // namespace
}  // namespace quillora::core
