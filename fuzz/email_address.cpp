// The e-mail address rule (EmailValidator::ValidateEmailAddress):
//   - it accepts exactly what a hand-written reading of the rule accepts: one "@", a local part
//     of letters, digits and "._%+-", a domain of letters, digits, "." and "-" whose last "."
//     is followed by at least two letters and preceded by at least one character;
//   - a refusal is the ValidationError without a code and with the rule's message.
#include <string>

#include "core/account/email_validator.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace quillora;

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool AllOf(std::string_view text, std::string_view extra) {
  for (char c : text) {
    if (!IsLetter(c) && !IsDigit(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool Expected(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) {
    return false;
  }
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  if (!AllOf(local, "._%+-") || !AllOf(domain, ".-")) {
    return false;
  }
  const auto dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return false;
  }
  const std::string_view top = domain.substr(dot + 1);
  if (top.size() < 2) {
    return false;
  }
  for (char c : top) {
    if (!IsLetter(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view email = fuzz::AsText(data, size);
  const Status result = core::EmailValidator::ValidateEmailAddress(email);
  FUZZ_CHECK(static_cast<bool>(result) == Expected(email));
  if (!result) {
    const auto refusal = result.error().AsValidation();
    FUZZ_CHECK(refusal.has_value());
    FUZZ_CHECK(refusal->code.empty());
    FUZZ_CHECK(refusal->description == "Please enter a valid email address.");
  }
  return 0;
}
