// Enumerations stored in the database, with their text forms and parsers.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace quillora::data {

// Authentication strength, weakest first; the enumerators compare in that order. The stored and
// transmitted form is the URN text.
enum class AcrLevel { Level1, Level2, Level3 };

inline constexpr std::string_view kAcrLevel1 = "urn:quillora:pwd";
inline constexpr std::string_view kAcrLevel2 = "urn:quillora:pwd:otp_ifpossible";
inline constexpr std::string_view kAcrLevel3 = "urn:quillora:pwd:otp_mandatory";

enum class AuthMethod { Pwd = 0, Otp = 1 };

enum class PasswordPolicy { None = 0, Low = 1, Medium = 2, High = 3 };

enum class KeyState { Current = 0, Previous = 1, Next = 2 };

enum class SMTPEncryption { None = 0, SslTls = 1, StartTls = 2 };

enum class ThreeStateSetting { On = 0, Off = 1, Default = 2 };

std::string String(AcrLevel v);
std::string String(AuthMethod v);
std::string String(PasswordPolicy v);
std::string String(KeyState v);
std::string String(SMTPEncryption v);
std::string String(ThreeStateSetting v);

// Exact, case-sensitive parsers; any other text fails with "<prefix><text>".
Result<AcrLevel> AcrLevelFromString(std::string_view text);
Result<PasswordPolicy> PasswordPolicyFromString(std::string_view text);
Result<KeyState> KeyStateFromString(std::string_view text);
Result<SMTPEncryption> SMTPEncryptionFromString(std::string_view text);
Result<ThreeStateSetting> ThreeStateSettingFromString(std::string_view text);

}  // namespace quillora::data
