/*
 * Sends a text message through the provider's REST API and converts its credentials to and from
 * the JSON kept encrypted in the settings row. A send decrypts and parses that configuration,
 * posts a form with libcurl, and succeeds only on a 2xx status. Failures come back as a Status: a
 * configuration error keeps its own wrapping, and later ones are wrapped as "unable to send SMS
 * message".
 */
#include "core/senders/sms_sender.hpp"

#include <nlohmann/json.hpp>

#include "common/percent_encoding.hpp"
#include "core/senders/curl_util.hpp"
#include "data/entities.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
// Covers the whole request, connecting included: a connect that takes 10 seconds leaves 20 for the
// rest.
constexpr long kRequestTimeoutSeconds = 30;
constexpr std::size_t kReplyLimit = 64 << 10;

// Keeps at most kReplyLimit (65536) bytes: with 65000 held, a chunk of 1000 adds only 536. It
// still reports the full chunk as taken, because libcurl aborts the transfer when the callback
// returns a smaller count.
std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (reply->size() < kReplyLimit) {
    reply->append(data, std::min(n, kReplyLimit - reply->size()));
  }
  return n;
}

// The provider's own explanation of a refusal, when its answer carries one.
std::string ReplyMessage(const std::string& reply) {
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object,
  // so the result is empty.
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  if (json.is_object() && json.contains("message") && json["message"].is_string()) {
    return json["message"].get<std::string>();
  }
  return {};
}

}  // namespace

// Keys keep the order they are added in. Invalid UTF-8 is written as the replacement character,
// since the default handler would throw.
std::string MarshalSMSTwilioConfig(const SMSTwilioConfig& config) {
  nlohmann::ordered_json json;
  json["AccountSID"] = config.AccountSID;
  json["AuthToken"] = config.AuthToken;
  json["From"] = config.From;
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<SMSTwilioConfig> UnmarshalSMSTwilioConfig(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    return Fail("the configuration is not valid JSON");
  }
  if (!json.is_object()) {
    return Fail("the configuration is not a JSON object");
  }
  SMSTwilioConfig config;
  // Each key is paired with the member it fills, so a new text field needs one more pair here.
  // Unknown keys are ignored.
  for (auto [key, field] :
       {std::pair{"AccountSID", &config.AccountSID}, std::pair{"AuthToken", &config.AuthToken},
        std::pair{"From", &config.From}}) {
    if (!json.contains(key)) {
      continue;
    }
    if (!json[key].is_string()) {
      return Fail(std::string("the configuration's ") + key + " is not a string");
    }
    *field = json[key].get<std::string>();
  }
  return config;
}

Result<SMSTwilioConfig> LoadSMSTwilioConfig(const data::Settings& settings) {
  auto plain = security::DecryptText(settings.SMSConfigEncrypted, settings.AESEncryptionKey);
  if (!plain) {
    return Fail(plain.error().Wrap("unable to decrypt SMS config"));
  }
  auto config = UnmarshalSMSTwilioConfig(*plain);
  if (!config) {
    return Fail(config.error().Wrap("unable to unmarshal SMS config"));
  }
  return config;
}

TwilioSMSSender::TwilioSMSSender(std::string apiBase) : apiBase_(std::move(apiBase)) {
  // The request path starts with its own slash, so trailing ones here would double it.
  while (!apiBase_.empty() && apiBase_.back() == '/') {
    apiBase_.pop_back();
  }
}

Status TwilioSMSSender::SendSMS(const data::Settings& settings, const SendSMSInput& input) {
  if (settings.SMSProvider != "twilio") {
    return Fail("unsupported SMS provider: " + settings.SMSProvider);
  }
  auto config = LoadSMSTwilioConfig(settings);
  if (!config) {
    return Fail(config.error());
  }
  auto failed = [](std::string cause) {
    return Fail(Error(std::move(cause)).Wrap("unable to send SMS message"));
  };
  // The buffers outlive the handle, whose clean-up may still write to them.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string reply;
  CurlEasy curl;
  if (!curl) {
    return failed("unable to create a libcurl handle");
  }
  CURL* h = curl.get();
  // The account identifier is one path segment, whatever it holds.
  const std::string url =
      apiBase_ + "/2010-04-01/Accounts/" + PercentEncode(config->AccountSID) + "/Messages.json";
  // Unencoded, an "&" would end a field early and the leading plus of a phone number would be read
  // as a space.
  const std::string form = "To=" + PercentEncode(input.To) +
                           "&From=" + PercentEncode(config->From) +
                           "&Body=" + PercentEncode(input.Body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h, CURLOPT_USERNAME, config->AccountSID.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, config->AuthToken.c_str());
  // Makes the request a POST. libcurl keeps only the pointer, so `form` must live until the
  // transfer ends.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    return failed(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports success for an HTTP refusal too, so the status needs its own check.
  if (status < 200 || status > 299) {
    std::string cause = "the provider answered with status " + std::to_string(status);
    if (const std::string message = ReplyMessage(reply); !message.empty()) {
      cause += ": " + message;
    }
    return failed(std::move(cause));
  }
  return {};
}

}  // namespace quillora::core
