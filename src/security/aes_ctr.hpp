// AES-256 in counter mode with a random IV per encryption; confidentiality only, so callers pair
// it with a MAC (the session value codec authenticates with HMAC-SHA256).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::security {

inline constexpr std::size_t kAesCtrKeySize = 32;
inline constexpr std::size_t kAesCtrIvSize = 16;

// Returns iv(16) || ciphertext. The key must have 32 bytes.
Result<std::string> EncryptAesCtr(std::string_view key, std::string_view plain);
// Reverses EncryptAesCtr; fails on a wrong key size or input shorter than the IV.
Result<std::string> DecryptAesCtr(std::string_view key, std::string_view ivAndCiphertext);

}  // namespace quillora::security
