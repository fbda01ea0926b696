/*
 * Fills 16 bytes from a random source, stamps version and variant over them and prints them as
 * hex.
 */
#include "data/uuid.hpp"

#include <array>
#include <cstdint>

#include "security/crypto.hpp"

namespace quillora::data {

std::string NewUuid() {
  return NewUuid(security::SystemRandomSource());
}

std::string NewUuid(const Random& random) {
  std::array<std::uint8_t, 16> b{};
  if (!random.Bytes(b.data(), b.size())) {
    return "";
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4 (RFC 4122 section 4.4)
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Each byte gives two digits, so hyphens before bytes 4, 6, 8 and 10 group the text as
    // 8-4-4-4-12: 32 digits and 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace quillora::data
