/*
 * Converts enumerators to their stored texts and back through one array per enum, in which the
 * position is the enumerator's numeric value. TextOf indexes the array and Parse searches it, so
 * both directions share the same spelling. The public functions only pick the array and, for
 * parsing, the error prefix.
 */
#include "data/enums.hpp"

#include <array>
#include <cstddef>

namespace quillora::data {
namespace {

// The order of these arrays must follow the enumerators in the header; swapping two entries would
// silently change the meaning of stored rows.
constexpr std::array<std::string_view, 3> kAcrTexts = {kAcrLevel1, kAcrLevel2, kAcrLevel3};
constexpr std::array<std::string_view, 2> kAuthMethodTexts = {"pwd", "otp"};
constexpr std::array<std::string_view, 4> kPasswordPolicyTexts = {"none", "low", "medium", "high"};
constexpr std::array<std::string_view, 3> kKeyStateTexts = {"current", "previous", "next"};
constexpr std::array<std::string_view, 3> kSmtpEncryptionTexts = {"none", "ssltls", "starttls"};
constexpr std::array<std::string_view, 3> kThreeStateTexts = {"on", "off", "default"};

template <class E, std::size_t N>
std::string TextOf(const std::array<std::string_view, N>& texts, E v) {
  // A negative value turns into a huge unsigned index, so the one comparison below catches both
  // ends of the range and yields the empty text.
  const auto i = static_cast<std::size_t>(v);
  return i < N ? std::string(texts[i]) : std::string();
}

template <class E, std::size_t N>
Result<E> Parse(const std::array<std::string_view, N>& texts, std::string_view text,
                std::string_view prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) {
      // The index of the match is the enumerator: "high" is found at 3, which is
      // PasswordPolicy::High.
      return static_cast<E>(i);
    }
  }
  return Fail(std::string(prefix) + std::string(text));
}

}  // namespace

std::string String(AcrLevel v) {
  return TextOf(kAcrTexts, v);
}
std::string String(AuthMethod v) {
  return TextOf(kAuthMethodTexts, v);
}
std::string String(PasswordPolicy v) {
  return TextOf(kPasswordPolicyTexts, v);
}
std::string String(KeyState v) {
  return TextOf(kKeyStateTexts, v);
}
std::string String(SMTPEncryption v) {
  return TextOf(kSmtpEncryptionTexts, v);
}
std::string String(ThreeStateSetting v) {
  return TextOf(kThreeStateTexts, v);
}

Result<AcrLevel> AcrLevelFromString(std::string_view text) {
  // The enum has to be named explicitly, since Parse uses it only in its return type and it cannot
  // be deduced.
  return Parse<AcrLevel>(kAcrTexts, text, "invalid ACR level ");
}

Result<PasswordPolicy> PasswordPolicyFromString(std::string_view text) {
  return Parse<PasswordPolicy>(kPasswordPolicyTexts, text, "invalid password policy ");
}

Result<KeyState> KeyStateFromString(std::string_view text) {
  return Parse<KeyState>(kKeyStateTexts, text, "invalid key state ");
}

Result<SMTPEncryption> SMTPEncryptionFromString(std::string_view text) {
  return Parse<SMTPEncryption>(kSmtpEncryptionTexts, text, "invalid SMTP encryption ");
}

Result<ThreeStateSetting> ThreeStateSettingFromString(std::string_view text) {
  return Parse<ThreeStateSetting>(kThreeStateTexts, text, "invalid three state setting ");
}

}  // namespace quillora::data
