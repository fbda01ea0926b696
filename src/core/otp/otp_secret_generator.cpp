/*
 * Makes a new authenticator secret and the picture from which a user enrols it. Random bytes
 * become Base32 text, the text goes into an otpauth URI together with the issuer and account name,
 * and the URI is drawn as a PNG QR code. Nothing is saved here, and a failure at any step returns
 * an error instead of a partial result.
 */
#include "core/otp/otp_secret_generator.hpp"

#include <string>
#include <utility>

#include "common/percent_encoding.hpp"
#include "security/base32.hpp"
#include "security/crypto.hpp"
#include "security/qr.hpp"
#include "security/totp.hpp"

namespace quillora::core {

// Authenticator apps differ in how they read "+" in a query, so a blank is always %20
// (PercentEncode).
std::string BuildOTPKeyURI(std::string_view issuer, std::string_view accountName,
                           std::string_view secretBase32) {
  // A colon inside either name becomes %3A, so the literal one stays the separator in the label.
  const std::string encodedIssuer = PercentEncode(issuer);
  std::string uri = "otpauth://totp/" + encodedIssuer + ":" + PercentEncode(accountName);
  uri += "?algorithm=SHA1";
  uri += "&digits=" + std::to_string(security::kTotpDigits);
  uri += "&issuer=" + encodedIssuer;
  uri += "&period=" + std::to_string(security::kTotpPeriodSeconds);
  uri += "&secret=" + PercentEncode(secretBase32);
  return uri;
}

OTPSecretGenerator::OTPSecretGenerator() : OTPSecretGenerator(security::SystemRandomSource()) {}

Result<OTPSecret> OTPSecretGenerator::GenerateOTPSecret(const data::User* user,
                                                        const data::Settings& settings) const {
  // This test must come first, since the error context below reads user->Id.
  if (user == nullptr) {
    return Fail("unable to generate the OTP secret because the user is nil");
  }
  const std::string context = "unable to generate otp for user id " + std::to_string(user->Id);
  if (settings.AppName.empty()) {
    return Fail(context + ": the issuer (application name) is empty");
  }
  if (user->Email.empty()) {
    return Fail(context + ": the account name (e-mail address) is empty");
  }
  std::string bytes(security::kTotpSecretBytes, '\0');
  if (!random_.Bytes(bytes.data(), bytes.size())) {
    return Fail(context + ": the random source failed");
  }
  OTPSecret result;
  // The same text goes into the result and into the URI, so typing the key by hand enrols the same
  // secret as scanning the picture.
  result.SecretKey = security::Base32Encode(bytes);
  auto png = security::QrCodePng(BuildOTPKeyURI(settings.AppName, user->Email, result.SecretKey),
                                 kOTPImageSizePixels);
  if (!png) {
    return Fail(png.error().Wrap("unable to generate otp png image for user id " +
                                 std::to_string(user->Id)));
  }
  result.Base64Image = security::Base64Encode(*png);
  return result;
}

}  // namespace quillora::core
