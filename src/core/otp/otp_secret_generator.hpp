// New authenticator secrets: the Base32 secret and its otpauth key URI drawn as a QR code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/random.hpp"
#include "data/entities.hpp"

namespace quillora::core {

inline constexpr int kOTPImageSizePixels = 180;

struct OTPSecret {
  // PNG of the key URI's QR code, standard Base64 with padding.
  std::string Base64Image;
  // Base32 (upper case, no padding) of the secret bytes; 32 characters.
  std::string SecretKey;
};

// otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=..&period=30&secret=..
// Issuer and account name are percent-encoded in the label and in the parameters alike (every
// byte outside the RFC 3986 unreserved set, a blank as %20); the colon between them stays.
std::string BuildOTPKeyURI(std::string_view issuer, std::string_view accountName,
                           std::string_view secretBase32);

class OTPSecretGenerator {
 public:
  // Draws the secret from the operating system's secure random source.
  OTPSecretGenerator();
  // Draws it from `random`, which must outlive the generator.
  explicit OTPSecretGenerator(const Random& random) : random_(random) {}

  // Issuer is the settings' AppName, account name the user's Email; both must be set. A null
  // user fails. Nothing is stored: the caller holds the secret until the first code proves it.
  Result<OTPSecret> GenerateOTPSecret(const data::User* user, const data::Settings& settings) const;

 private:
  const Random& random_;
};

}  // namespace quillora::core
