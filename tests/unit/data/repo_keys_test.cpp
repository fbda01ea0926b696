#include "repo_fixture.hpp"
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

// The settings row and the key rows are kept for a second: a change made through another
// Database object on the same database (another process, in production) shows once the kept
// copy is a second old; a change made through this one shows at once.
TEST_P(KeysTest, SettingsAndKeysAreKeptForASecondUnlessSavedHere) {
  Database& db = Migrated();
  std::unique_ptr<Database> other = OpenRaw();
  ASSERT_TRUE(other);
  auto clock = std::make_shared<ManualClock>(At("2024-03-01 10:00:00.000"));
  db.SetClock(clock);
  other->SetClock(clock);

  Settings settings;
  settings.AppName = "first";
  ASSERT_TRUE(db.SaveSettings(settings));
  std::vector<KeyPair> keys;
  for (const char* state : {"previous", "current", "next"}) {
    KeyPair k;
    k.State = state;
    k.KeyIdentifier = std::string("kid-") + state;
    k.Type = "RSA";
    k.Algorithm = "RS256";
    k.PublicKeyJWK = "{}";
    ASSERT_TRUE(db.SaveKeyPair(k));
    keys.push_back(k);
  }
  auto appName = [&] { return Must(db.GetSettings()).value().AppName; };
  auto currentKid = [&] { return Must(db.GetCurrentSigningKey()).value().KeyIdentifier; };
  EXPECT_EQ(appName(), "first");
  EXPECT_EQ(currentKid(), "kid-current");

  // Another instance saves a settings page and rotates the keys.
  Settings changed = Must(other->GetSettings()).value();
  changed.AppName = "second";
  ASSERT_TRUE(other->SaveGeneralSettings(changed));
  KeyPair newNext = keys[2];
  newNext.KeyIdentifier = "kid-new";
  ASSERT_TRUE(Must(other->SaveKeyRotation(keys[0].Id, keys[1].Id, keys[2].Id, newNext)));

  clock->Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(appName(), "first");
  EXPECT_EQ(currentKid(), "kid-current");
  EXPECT_EQ(Must(db.GetAllSigningKeys()).size(), 3u);
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(appName(), "second");
  EXPECT_EQ(currentKid(), "kid-next");

  // Saved here: seen at once, without the clock moving.
  changed.AppName = "third";
  ASSERT_TRUE(db.SaveGeneralSettings(changed));
  EXPECT_EQ(appName(), "third");
  ASSERT_TRUE(Must(db.DeletePreviousKeyPair(keys[1].Id)));
  std::vector<std::string> kids;
  for (const KeyPair& k : Must(db.GetAllSigningKeys())) {
    kids.push_back(k.KeyIdentifier);
  }
  EXPECT_EQ(kids, (std::vector<std::string>{"kid-next", "kid-new"}));

  // A clock set back does not make a kept copy last longer.
  changed.AppName = "fourth";
  ASSERT_TRUE(other->SaveGeneralSettings(changed));
  clock->Advance(std::chrono::milliseconds(-10));
  EXPECT_EQ(appName(), "fourth");
}

QUILLORA_DB_TEST_SUITE(KeysTest);

}  // namespace
}  // namespace quillora::data::testing
