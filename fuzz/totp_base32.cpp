// TOTP codes and the Base32 secrets behind them, as typed into the enrolment and sign-in forms:
//   - Base32 text that decodes encodes to text that decodes to the same bytes, and any bytes
//     survive encoding and decoding;
//   - a code that validates is six digits and the code of the previous, current or next step;
//   - the current step's code of a secret always validates.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.hpp"
#include "security/base32.hpp"
#include "security/totp.hpp"

namespace {

using namespace quillora;

bool IsCode(std::string_view code) {
  if (code.size() != 6) {
    return false;
  }
  for (char c : code) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // Times the server's clock can give: the epoch to the year 2500.
  const std::int64_t now = provider.ConsumeIntegralInRange<std::int64_t>(0, 16725225600);
  const std::string code = provider.ConsumeRandomLengthString(16);
  const std::string secretText = provider.ConsumeRemainingBytesAsString();

  const Result<std::string> secret = security::Base32Decode(secretText);
  if (secret && !secret->empty()) {
    const std::string encoded = security::Base32Encode(*secret);
    FUZZ_CHECK(!encoded.empty() && encoded.find('=') == std::string::npos);
    const Result<std::string> again = security::Base32Decode(encoded);
    FUZZ_CHECK(again && *again == *secret);

    const Result<std::string> current = security::GenerateTotp(*secret, now);
    FUZZ_CHECK(current && IsCode(*current));
    FUZZ_CHECK(security::ValidateTotp(secretText, *current, now));
  }

  if (security::ValidateTotp(secretText, code, now)) {
    FUZZ_CHECK(IsCode(code) && secret && !secret->empty());
    bool found = false;
    for (std::int64_t t : {now - 30, now, now + 30}) {
      if (t >= 0) {
        const Result<std::string> expected = security::GenerateTotp(*secret, t);
        found = found || (expected && *expected == code);
      }
    }
    FUZZ_CHECK(found);
  }

  // The raw bytes of the text as a secret: encoding and decoding give them back.
  if (!secretText.empty()) {
    const Result<std::string> decoded = security::Base32Decode(security::Base32Encode(secretText));
    FUZZ_CHECK(decoded && *decoded == secretText);
  }
  return 0;
}
