#include "row_builders.hpp"

namespace quillora::data::testing {
namespace {

class KeysTest : public RowsTest {};

TEST_P(KeysTest, CurrentKeyIsTheLowestIdInStateCurrent) {
  Database& db = Migrated();
  auto none = db.GetCurrentSigningKey();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  auto noSettings = db.GetSettings();
  ASSERT_TRUE(noSettings);
  EXPECT_FALSE(noSettings->has_value());

  std::vector<KeyPair> keys;
  for (const char* state : {"previous", "current", "current", "next"}) {
    KeyPair k;
    k.State = state;
    k.KeyIdentifier = "kid-" + std::to_string(keys.size());
    k.Type = "RSA";
    k.Algorithm = "RS256";
    k.PublicKeyJWK = "{}";
    ASSERT_TRUE(db.SaveKeyPair(k));
    keys.push_back(k);
  }
  auto current = db.GetCurrentSigningKey();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->Id, keys[1].Id);
  EXPECT_EQ((*current)->KeyIdentifier, "kid-1");

  auto all = db.GetAllSigningKeys();
  ASSERT_TRUE(all);
  EXPECT_EQ(IdsOf(*all), IdsOf(keys));

  ASSERT_TRUE(db.DeleteKeyPair(keys[1].Id));
  ASSERT_TRUE(db.DeleteKeyPair(keys[1].Id));  // already gone: not an error
  current = db.GetCurrentSigningKey();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->Id, keys[2].Id);
  EXPECT_EQ(Count(db, "key_pairs"), 3);
}

QUILLORA_DB_TEST_SUITE(KeysTest);

}  // namespace
}  // namespace quillora::data::testing
