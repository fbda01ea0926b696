/*
 * Generates six-digit time-based codes through liboath and checks typed codes against the steps
 * around a given time. MatchTotpStep does the checking: it screens the code's shape, decodes the
 * Base32 secret and asks GenerateTotp for each candidate, while ValidateTotp keeps only whether
 * one matched. Nothing is remembered between calls, so refusing a step that was already used is up
 * to the caller.
 */
#include "security/totp.hpp"

#include <ctime>

#include <liboath/oath.h>

#include "security/base32.hpp"
#include "security/crypto.hpp"
#include "security/oath_util.hpp"

namespace quillora::security {

Result<std::string> GenerateTotp(std::string_view secret, std::int64_t unixTime) {
  // One byte more than the digits, for the terminating null that liboath writes.
  char code[kTotpDigits + 1] = {};
  const int rc = detail::OathReady() ? oath_totp_generate(secret.data(), secret.size(),
                                                          static_cast<time_t>(unixTime),
                                                          kTotpPeriodSeconds, 0, kTotpDigits, code)
                                     : OATH_CRYPTO_ERROR;
  if (rc != OATH_OK) {
    return Fail(std::string("unable to generate the TOTP code: ") + oath_strerror(rc));
  }
  return std::string(code, kTotpDigits);
}

bool ValidateTotp(std::string_view secretBase32, std::string_view code, std::int64_t unixTime) {
  return MatchTotpStep(secretBase32, code, unixTime).has_value();
}

std::optional<std::int64_t> MatchTotpStep(std::string_view secretBase32, std::string_view code,
                                          std::int64_t unixTime) {
  if (code.size() != static_cast<std::size_t>(kTotpDigits)) {
    return std::nullopt;
  }
  for (char c : code) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  auto secret = Base32Decode(secretBase32);
  if (!secret || secret->empty()) {
    return std::nullopt;
  }
  // RFC 6238 section 5.2: one step either way absorbs clock drift and typing time. All three
  // candidates are always compared so the time taken does not tell which one matched.
  std::optional<std::int64_t> matched;
  // At unixTime 59 the candidates are 29, 59 and 89, which lie in steps 0, 1 and 2.
  for (int step = -1; step <= 1; ++step) {
    const std::int64_t t = unixTime + step * kTotpPeriodSeconds;
    // In the first 30 seconds of the epoch there is no previous step.
    if (t < 0) {
      continue;
    }
    auto expected = GenerateTotp(*secret, t);
    if (expected && ConstantTimeEquals(*expected, code)) {
      // Should two steps share a code, the later one is reported.
      matched = t / kTotpPeriodSeconds;
    }
  }
  return matched;
}

}  // namespace quillora::security
