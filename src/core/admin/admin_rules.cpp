/*
 * Helpers for form and path input that hold no state: they measure, parse or clean a text and
 * leave storing it to the caller.
 */
#include "core/admin/admin_rules.hpp"

#include <charconv>
#include <cstdint>

#include "common/text.hpp"
#include "security/sanitizer.hpp"

namespace quillora::core {

std::string DescriptionLengthMessage() {
  return "The description cannot exceed a maximum length of " +
         std::to_string(kMaxDescriptionLength) + " characters.";
}

bool DescriptionTooLong(std::string_view description) {
  std::size_t characters = 0;
  // Two-byte "é" (C3 A9) counts once: C3 adds 1, A9 adds 0. Exactly 100 characters still pass.
  for (unsigned char byte : description) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    characters += (byte & 0xC0) != 0x80 ? 1 : 0;
  }
  return characters > kMaxDescriptionLength;
}

Result<data::Id> ParseRecordId(std::string_view text, std::string_view name) {
  if (text.empty()) {
    return Fail(std::string(name) + " is required");
  }
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  // Parsing into an unsigned type refuses a sign, the end check refuses "12a", and an overflowing
  // number sets ec.
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (ec != std::errc() || ptr != end) {
    return Fail("invalid " + std::string(name) + ": " + std::string(text));
  }
  return static_cast<data::Id>(id);
}

std::string SanitizedAndTrimmed(std::string_view text) {
  // Trimmed again afterwards because removing a tag can leave the space beside it at the edge.
  const std::string sanitized = security::InputSanitizer().Sanitize(TrimSpace(text));
  return std::string(TrimSpace(sanitized));
}

}  // namespace quillora::core
