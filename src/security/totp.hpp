// Time-based one-time passwords (RFC 6238 over RFC 4226): HMAC-SHA-1, 6 digits, 30-second steps
// counted from the Unix epoch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::security {

inline constexpr int kTotpDigits = 6;
inline constexpr int kTotpPeriodSeconds = 30;
// Random bytes in a new secret (32 characters once Base32-encoded).
inline constexpr std::size_t kTotpSecretBytes = 20;

// The code of the time step holding unixTime, for the raw (not Base32) secret.
Result<std::string> GenerateTotp(std::string_view secret, std::int64_t unixTime);

// True when code is exactly six digits and equals the code of the previous, current or next
// step. The caller trims what the user typed; anything else here is simply a wrong code.
bool ValidateTotp(std::string_view secretBase32, std::string_view code, std::int64_t unixTime);

// Like ValidateTotp, but answers the RFC 6238 time step (unix time / 30) whose code matched, so
// that the caller can accept each step once; none for a wrong code.
std::optional<std::int64_t> MatchTotpStep(std::string_view secretBase32, std::string_view code,
                                          std::int64_t unixTime);

}  // namespace quillora::security
