// What the codes sent to people in links share: how they are made and stored, and when they
// expire.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/random.hpp"

namespace quillora::core {

// Activation and password-reset codes: characters of GenerateSecureRandomString, which need no
// escaping in a link.
inline constexpr std::size_t kAccountCodeLength = 32;

struct IssuedCode {
  std::string Code;       // for the link only
  std::string Encrypted;  // what is stored
};

// A new code of `length` characters and its encryption under the settings' AES key.
Result<IssuedCode> IssueCode(const Random& random, std::size_t length,
                             std::string_view aesEncryptionKey);

// True once the issue time plus the lifetime is earlier than `now`; a code without an issue
// time has expired.
bool CodeHasExpired(const std::optional<TimePoint>& issuedAt, std::chrono::seconds lifetime,
                    TimePoint now);

// Letters A-Z in lower case; other bytes as they are.
std::string LowerAscii(std::string_view text);

}  // namespace quillora::core
