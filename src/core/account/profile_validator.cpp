/*
 * Checks the profile fields a person edits and converts gender and date of birth between form text
 * and typed values. An empty field passes its check, so clearing a value is allowed. The username
 * is the one field that needs the database; the rest are tested against patterns, reference lists
 * and the clock. The parsers are shared by validation and conversion, so a value accepted here is
 * also one they can convert.
 */
#include "core/account/profile_validator.hpp"

#include <re2/re2.h>

#include <charconv>
#include <chrono>

#include "core/reference/locales.hpp"
#include "core/reference/time_zones.hpp"
#include "data/database.hpp"

namespace quillora::core {
namespace {

// Letters of any script (RE2 reads UTF-8), white space, apostrophes and hyphens. The length is
// counted apart: {2,48} over a class as large as \p{L} compiles to a program too big for RE2's
// fast matcher.
const RE2& NameCharacters() {
  // The class sets no length, so ValidateName must count as well. The last hyphen stands for
  // itself, and \s in RE2 covers ASCII white space only.
  static const RE2 pattern(R"([\p{L}\s'-]+)");
  return pattern;
}
constexpr std::size_t kMinNameCharacters = 2;
constexpr std::size_t kMaxNameCharacters = 48;

// Characters of a text already known to be valid UTF-8: every byte but continuation bytes.
std::size_t CountCharacters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // Continuation bytes have 10 as their top two bits. "é" is C3 A9: C3 is counted and A9 is not,
    // which gives one character.
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  }
  return n;
}

const RE2& UsernamePattern() {
  // One letter and then 1 to 23 more characters make the total of 2 to 24 that the refusals name.
  static const RE2 pattern("[a-zA-Z][a-zA-Z0-9_]{1,23}");
  return pattern;
}

const RE2& WebsitePattern() {
  static const RE2 pattern(R"((https?://)?(www\.)?([a-zA-Z0-9.-]+)\.([a-zA-Z]{2,})(/\S*)?)");
  return pattern;
}

constexpr std::size_t kMaxWebsiteBytes = 96;

// The position of a word is its form code, so reordering the list would change what submitted
// codes mean.
constexpr std::string_view kGenders[] = {"female", "male", "other"};

Status Refuse(std::string description) {
  return FailValidation("", std::move(description));
}

// from_chars alone would accept a leading minus and stop quietly at a stray letter, hence the loop
// first. Empty text and numbers too large for an int fail in from_chars.
bool ReadDigits(std::string_view text, int& out) {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Status ProfileValidator::ValidateName(std::string_view name, std::string_view nameField) {
  if (name.empty()) {
    return {};
  }
  // Text that is not valid UTF-8 does not match, so CountCharacters sees only what it can count. A
  // single letter passes the pattern and falls at the length.
  if (RE2::FullMatch(name, NameCharacters())) {
    const std::size_t length = CountCharacters(name);
    if (length >= kMinNameCharacters && length <= kMaxNameCharacters) {
      return {};
    }
  }
  return Refuse("Please enter a valid " + std::string(nameField) +
                ". It should contain only letters, spaces, hyphens, and apostrophes and be "
                "between 2 and 48 characters in length.");
}

Status ProfileValidator::ValidateProfile(const ValidateProfileInput& input) const {
  if (!input.Username.empty()) {
    // Taken is checked first, so that a name someone else holds is reported as such even when
    // it would break the pattern too.
    auto holder = db_.GetUserByUsername(input.Username);
    if (!holder) {
      return Fail(holder.error());
    }
    // Comparing subjects lets users save their profile with the username they already hold.
    if (*holder && (*holder)->Subject != input.Subject) {
      return Refuse("Sorry, this username is already taken.");
    }
    if (!RE2::FullMatch(input.Username, UsernamePattern())) {
      return Refuse(
          "Usernames must start with a letter and consist only of letters, numbers, and "
          "underscores. They must be between 2 and 24 characters long.");
    }
  }

  if (auto ok = ValidateName(input.GivenName, "given name"); !ok) {
    return ok;
  }
  if (auto ok = ValidateName(input.MiddleName, "middle name"); !ok) {
    return ok;
  }
  if (auto ok = ValidateName(input.FamilyName, "family name"); !ok) {
    return ok;
  }

  // Same shape as a username but without a lookup, so several users may share a nickname.
  if (!input.Nickname.empty() && !RE2::FullMatch(input.Nickname, UsernamePattern())) {
    return Refuse(
        "Nicknames must start with a letter and consist only of letters, numbers, and "
        "underscores. They must be between 2 and 24 characters long.");
  }

  if (!input.Website.empty() && !RE2::FullMatch(input.Website, WebsitePattern())) {
    return Refuse("Please enter a valid website URL.");
  }
  if (input.Website.size() > kMaxWebsiteBytes) {
    return Refuse("Please ensure the website URL is no longer than 96 characters.");
  }

  // Expects the form code: the stored word "male" is refused here.
  if (!input.Gender.empty() && !ParseGenderCode(input.Gender)) {
    return Refuse("Gender is invalid.");
  }

  if (!input.DateOfBirth.empty()) {
    const auto date = ParseDateOfBirth(input.DateOfBirth);
    if (!date) {
      return Refuse("The date of birth is invalid. Please use the format YYYY-MM-DD.");
    }
    // The date is midnight UTC, so the current UTC day still passes.
    if (*date > clock_.Now()) {
      return Refuse("The date of birth can't be in the future.");
    }
  }

  if (!input.ZoneInfo.empty() && FindTimeZone(input.ZoneInfo) == nullptr) {
    return Refuse("The zone info is invalid.");
  }

  if (!input.Locale.empty() && FindLocale(input.Locale) == nullptr) {
    return Refuse("The locale is invalid.");
  }
  return {};
}

std::optional<int> ParseGenderCode(std::string_view code) {
  bool negative = false;
  // The sign is taken off by hand because ReadDigits accepts digits only. A lone "-" leaves
  // nothing and "+-1" leaves "-1"; both are refused, while "-0" counts as 0.
  if (!code.empty() && (code.front() == '+' || code.front() == '-')) {
    negative = code.front() == '-';
    code.remove_prefix(1);
  }
  int value = 0;
  if (code.empty() || !ReadDigits(code, value)) {
    return std::nullopt;
  }
  if (negative) {
    value = -value;
  }
  // This range is what keeps GenderFromCode inside kGenders.
  if (value < 0 || value > 2) {
    return std::nullopt;
  }
  return value;
}

std::string GenderFromCode(std::string_view code) {
  const auto value = ParseGenderCode(code);
  return value ? std::string(kGenders[*value]) : std::string();
}

// The match is exact, case included: "other" gives "2", "Other" gives the empty text.
std::string GenderCodeOf(std::string_view gender) {
  for (std::size_t i = 0; i < std::size(kGenders); ++i) {
    if (kGenders[i] == gender) {
      return std::to_string(i);
    }
  }
  return {};
}

std::optional<TimePoint> ParseDateOfBirth(std::string_view text) {
  using namespace std::chrono;
  int y = 0;
  int m = 0;
  int d = 0;
  // The length is tested first because the indexing and substr calls after it rely on ten bytes.
  // "2024-2-03" has nine and is refused.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !ReadDigits(text.substr(0, 4), y) ||
      !ReadDigits(text.substr(5, 2), m) || !ReadDigits(text.substr(8, 2), d)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  // Refuses days the calendar lacks: 2023-02-29 fails, 2024-02-29 passes.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  // A TimePoint counts nanoseconds in 64 bits (about 1678 to 2262); a date outside would wrap
  // into a different one when stored.
  const sys_days date{ymd};
  // Both limits fall within a day and are rounded inward, so that midnight of an accepted date
  // fits. The first is 1677-09-22 and the last 2262-04-11.
  if (date < ceil<days>(TimePoint::min()) || date > floor<days>(TimePoint::max())) {
    return std::nullopt;
  }
  return TimePoint(date);
}

}  // namespace quillora::core
