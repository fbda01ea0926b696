/*
 * Checks the address rules: a byte limit on each text field, then the country, with the first
 * broken rule deciding the message. Each case edits an empty input, validates it and compares the
 * refusal's description with the expected one, where an empty expectation means the address is
 * accepted.
 */
#include "core/account/address_validator.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "data/database.hpp"

namespace quillora::core {
namespace {

// Takes a piece of text, not a single char, so that multi-byte letters can be repeated; n counts
// pieces, not bytes.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

TEST(AddressValidator, ByteLengthsThenTheCountryInOrder) {
  // The rules read nothing; any repository will do.
  data::DatabaseConfig config;
  config.Type = "sqlite";
  // A named in-memory SQLite database with a shared cache: connections in this process that open
  // the same name see the same data, and it is gone once the last one closes.
  config.DSN = "file:address_validator_test?mode=memory&cache=shared";
  auto db = data::Database::Open(config);
  ASSERT_TRUE(db) << db.error().Message();
  const AddressValidator validator(**db);

  // Two bytes in UTF-8, so 30 of them make exactly 60 bytes and pass, while 31 make 62 and are
  // refused.
  const std::string twoByte = "\xC3\xA9";  // é
  using Edit = std::function<void(ValidateAddressInput&)>;
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"empty", [](auto&) {}, ""},
      {"every field at its limit",
       [](auto& in) {
         in.AddressLine1 = in.AddressLine2 = in.AddressLocality = in.AddressRegion =
             Repeat("a", 60);
         in.AddressPostalCode = Repeat("1", 30);
         in.AddressCountry = "DEU";
       },
       ""},
      {"30 two-byte letters", [&](auto& in) { in.AddressLine1 = Repeat(twoByte, 30); }, ""},
      {"31 two-byte letters", [&](auto& in) { in.AddressLine1 = Repeat(twoByte, 31); },
       "Please ensure the address line 1 is no longer than 60 characters."},
      {"line 2", [](auto& in) { in.AddressLine2 = Repeat("a", 61); },
       "Please ensure the address line 2 is no longer than 60 characters."},
      {"locality", [](auto& in) { in.AddressLocality = Repeat("a", 61); },
       "Please ensure the locality is no longer than 60 characters."},
      {"region", [](auto& in) { in.AddressRegion = Repeat("a", 61); },
       "Please ensure the region is no longer than 60 characters."},
      {"postal code", [](auto& in) { in.AddressPostalCode = Repeat("1", 31); },
       "Please ensure the postal code is no longer than 30 characters."},
      {"alpha-2", [](auto& in) { in.AddressCountry = "de"; }, ""},
      {"English name", [](auto& in) { in.AddressCountry = "germany"; }, ""},
      {"name with a parenthesis", [](auto& in) { in.AddressCountry = "Germany (DE)"; }, ""},
      {"no such code", [](auto& in) { in.AddressCountry = "XYZ"; }, "Invalid country."},
      {"no such name", [](auto& in) { in.AddressCountry = "Atlantis"; }, "Invalid country."},
      {"first failing field wins",
       [](auto& in) {
         in.AddressRegion = Repeat("a", 61);
         in.AddressLine2 = Repeat("a", 61);
         in.AddressCountry = "XYZ";
       },
       "Please ensure the address line 2 is no longer than 60 characters."},
  };
  for (const auto& c : cases) {
    // A fresh input for each case keeps one edit from carrying over into the next.
    ValidateAddressInput in;
    c.edit(in);
    const Status s = validator.ValidateAddress(in);
    if (c.expected.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.name;
      // A refusal must carry a validation payload; the fatal check also guards the dereferences
      // below.
      ASSERT_TRUE(s.error().AsValidation()) << c.name;
      EXPECT_EQ(s.error().AsValidation()->code, "") << c.name;
      EXPECT_EQ(s.error().AsValidation()->description, c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillora::core
