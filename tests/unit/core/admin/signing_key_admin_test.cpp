// The signing-key page's listing, rotation and revocation against a real database, on every
// engine, with prepared keys instead of slow RSA-4096 generation.
#include "core/admin/signing_key_admin.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/key_material.hpp"
#include "security/crypto.hpp"
#include "unit/core/admin/admin_fixture.hpp"

namespace quillora::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A few keys made once and handed out in turn; each new row still gets its own identifier.
data::PrivateKeyGenerator PreparedKeys() {
  // The static vector is filled on the first call and shared by the whole test process, so key
  // generation is paid for once. The returned lambda can use it without capturing it.
  static const std::vector<security::RsaKey> keys = [] {
    std::vector<security::RsaKey> out;
    for (int i = 0; i < 3; ++i) {
      out.push_back(*security::GeneratePrivateKey(2048));
    }
    return out;
  }();
  // The counter is shared by all copies of the returned generator and is atomic, because the
  // concurrent rotation test may call it from several threads. Each call of PreparedKeys() starts
  // again at the first key, so rows may hold the same RSA key and tests must tell them apart by
  // KeyIdentifier.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [next]() -> Result<security::RsaKey> { return keys[(*next)++ % keys.size()]; };
}

// Starts each test with one current and one next key and no previous key. Tests that need a
// previous key rotate once first, which turns current_ into the previous key and next_ into the
// current one. Both members are copies taken at SetUp, so their State is not updated by a
// rotation, but their Id and KeyIdentifier still find the rows.
class SigningKeyAdminTest : public admin_test::AdminServiceTest {
 protected:
  void SetUp() override {
    AdminServiceTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    service_.emplace(db(), PreparedKeys());
    // As the first start leaves them.
    current_ = Store(data::KeyState::Current);
    next_ = Store(data::KeyState::Next);
  }

  // Saves a key directly, without a rotation, and returns it with the Id that later deletions and
  // revocations use.
  data::KeyPair Store(data::KeyState state) {
    auto pair = data::MakeKeyPair(state, PreparedKeys());
    EXPECT_TRUE(pair) << pair.error().Message();
    EXPECT_TRUE(db().SaveKeyPair(*pair));
    return *pair;
  }

  // Key identifier by state text, of every stored key.
  std::vector<data::KeyPair> All() {
    auto all = db().GetAllSigningKeys();
    EXPECT_TRUE(all) << all.error().Message();
    return all ? *all : std::vector<data::KeyPair>{};
  }

  // A multimap keeps several keys in one state visible, so count() can reveal a second current or
  // next key. find() returns just one of them and gives end() for a missing state, so tests check
  // the size before they dereference it.
  std::multimap<std::string, std::string> Keys() {
    std::multimap<std::string, std::string> out;
    for (const data::KeyPair& k : All()) {
      out.emplace(k.State, k.KeyIdentifier);
    }
    return out;
  }

  // The request body for RevokeKey, with the id as a JSON number; the same id sent as text is
  // refused.
  std::string Id(const data::KeyPair& key) { return nlohmann::json{{"id", key.Id}}.dump(); }

  std::optional<SigningKeyAdminService> service_;
  data::KeyPair current_;
  data::KeyPair next_;
};

TEST_P(SigningKeyAdminTest, RotationMovesEveryStateOnAndMakesANewNextKey) {
  // With keys A (current) and B (next), the first rotation gives A previous, B current and a new C
  // next. The second deletes A and leaves B previous, C current and a new D next, so the total
  // stays at three.
  ASSERT_TRUE(service_->RotateKeys("admin-subject"));
  auto keys = Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.find("previous")->second, current_.KeyIdentifier);
  EXPECT_EQ(keys.find("current")->second, next_.KeyIdentifier);
  const std::string newNext = keys.find("next")->second;
  EXPECT_EQ(newNext.size(), 36u);
  EXPECT_THAT(Audit("rotated_keys"), HasSubstr("\"loggedInUser\":\"admin-subject\""));

  // The new key: its JWK carries its identifier and its public forms are of one key.
  data::KeyPair stored;
  for (const data::KeyPair& k : All()) {
    if (k.State == "next") {
      stored = k;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(stored.PublicKeyJWK).value("kid", ""), newNext);
  EXPECT_THAT(stored.PrivateKeyPEM, HasSubstr("BEGIN RSA PRIVATE KEY"));
  EXPECT_THAT(stored.PublicKeyPEM, HasSubstr("BEGIN RSA PUBLIC KEY"));
  auto publicKey = security::ParsePublicKeyPEM(stored.PublicKeyPEM);
  ASSERT_TRUE(publicKey);
  // Parsing the stored PEM and encoding it again as DER must give the stored DER bytes, which
  // shows that both columns describe the same public key.
  EXPECT_EQ(security::EncodePublicKeyToDER(*publicKey), stored.PublicKeyASN1_DER);

  // The second rotation deletes the key that the first one made previous.
  ASSERT_TRUE(service_->RotateKeys("admin-subject"));
  keys = Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.find("previous")->second, next_.KeyIdentifier);
  EXPECT_EQ(keys.find("current")->second, newNext);
}

TEST_P(SigningKeyAdminTest, ListingShowsNextCurrentThenPreviousKeys) {
  ASSERT_TRUE(service_->RotateKeys("admin"));
  auto lines = service_->GetKeyLines();
  ASSERT_TRUE(lines) << lines.error().Message();
  std::vector<std::string> states;
  for (const KeyLine& line : *lines) {
    states.push_back(line.State);
  }
  EXPECT_THAT(states, ElementsAre("next", "current", "previous"));
  // The previous key is the one SetUp stored as current, so its original fields are at hand to
  // compare with the listing. The DER bytes are shown in Base64, while the PEM and JWK texts are
  // passed through as they are.
  const KeyLine& previous = (*lines)[2];
  EXPECT_EQ(previous.KeyIdentifier, current_.KeyIdentifier);
  EXPECT_EQ(previous.PublicKeyASN1DER, security::Base64Encode(current_.PublicKeyASN1_DER));
  EXPECT_EQ(previous.PublicKeyPEM, current_.PublicKeyPEM);
  EXPECT_EQ(previous.PublicKeyJWK, current_.PublicKeyJWK);
  EXPECT_EQ(previous.Type, "RSA");
  EXPECT_EQ(previous.Algorithm, "RS256");
  EXPECT_THAT(previous.CreatedAt, ::testing::MatchesRegex("[0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                                          "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC"));
}

TEST_P(SigningKeyAdminTest, AFailedKeyGenerationChangesNothing) {
  // A second service on the same database whose generator always fails. The generator's message is
  // appended to the service's own, and the two stored keys keep their states, so a rotation must
  // not move any key before it has the new one.
  SigningKeyAdminService failing(
      db(), []() -> Result<security::RsaKey> { return Fail("the entropy ran out"); });
  auto rotated = failing.RotateKeys("admin");
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().Message(), "unable to generate a private key: the entropy ran out");
  auto keys = Keys();
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.find("current")->second, current_.KeyIdentifier);
  EXPECT_EQ(keys.find("next")->second, next_.KeyIdentifier);
  // The next rotation still works.
  EXPECT_TRUE(service_->RotateKeys("admin"));
}

TEST_P(SigningKeyAdminTest, RotationNeedsACurrentAndANextKey) {
  // With only the next key gone, the error names it. Once both are gone the error names the
  // current key, so that one is checked first.
  ASSERT_TRUE(db().DeleteKeyPair(next_.Id));
  auto rotated = service_->RotateKeys("admin");
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().Message(), "no next key found");
  ASSERT_TRUE(db().DeleteKeyPair(current_.Id));
  rotated = service_->RotateKeys("admin");
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().Message(), "no current key found");
  EXPECT_TRUE(Keys().empty());
}

TEST_P(SigningKeyAdminTest, AnUnknownStoredStateFailsEveryOperation) {
  // MakeKeyPair takes only the known states, so the row is first stored as a normal key and then
  // saved again with a state text the service does not know. One such row blocks even the
  // revocation of a different key.
  data::KeyPair odd = Store(data::KeyState::Next);
  odd.State = "retired";
  ASSERT_TRUE(db().SaveKeyPair(odd));
  EXPECT_EQ(service_->GetKeyLines().error().Message(), "invalid key state retired");
  EXPECT_EQ(service_->RotateKeys("admin").error().Message(), "invalid key state retired");
  EXPECT_EQ(service_->RevokeKey(Id(current_), "admin").error().Message(),
            "invalid key state retired");
}

TEST_P(SigningKeyAdminTest, RevocationDeletesOnlyThePreviousKey) {
  ASSERT_TRUE(service_->RotateKeys("admin"));
  const data::KeyPair previous = current_;  // the rotation made it previous

  struct Case {
    std::string body;
    std::string error;
  };
  // The id must be a JSON number inside an object, so text, a missing field and an array all give
  // the same cast error. An id that belongs to the current key gets the same answer as one that
  // does not exist.
  const Case refused[] = {
      {"not json", "unable to decode the request body"},
      {"{\"id\": \"" + std::to_string(previous.Id) + "\"}", "unable to cast id to float64"},
      {"{}", "unable to cast id to float64"},
      {"[1]", "unable to cast id to float64"},
      {Id(next_), "no previous key found"},  // now the current key
      {"{\"id\": 99999}", "no previous key found"},
  };
  for (const Case& c : refused) {
    auto revoked = service_->RevokeKey(c.body, "admin");
    ASSERT_FALSE(revoked) << c.body;
    EXPECT_THAT(revoked.error().Message(), HasSubstr(c.error)) << c.body;
  }
  EXPECT_EQ(Keys().size(), 3u);

  ASSERT_TRUE(service_->RevokeKey(Id(previous), "admin-subject"));
  auto keys = Keys();
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.count("previous"), 0u);
  EXPECT_THAT(Audit("revoked_key"), HasSubstr("\"keyId\":\"" + previous.KeyIdentifier + "\""));
  EXPECT_THAT(Audit("revoked_key"), HasSubstr("\"loggedInUser\":\"admin-subject\""));
  // Revoking the same key again fails, because no previous key is left.
  EXPECT_EQ(service_->RevokeKey(Id(previous), "admin").error().Message(), "no previous key found");
}

// Rotations from many requests at once (or several processes on one database): each applies
// whole or not at all, and the key set keeps one current and one next key.
TEST_P(SigningKeyAdminTest, ConcurrentRotationsKeepOneCurrentAndOneNextKey) {
  constexpr int kRequests = 20;
  std::atomic<int> rotated{0};
  std::atomic<int> refused{0};
  // One slot per thread, so each thread writes only its own element and no lock is needed. The
  // vector must keep its size while they run.
  std::vector<std::string> otherErrors(kRequests);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all have been started, so that the rotations overlap as much as
      // possible and do not run one after another.
      while (!go) {
        std::this_thread::yield();
      }
      auto result = service_->RotateKeys("admin");
      if (result) {
        // The only failure allowed is the validation error for keys that changed in the meantime.
        // Any other error is kept for the main thread to report after the join.
        ++rotated;
      } else if (result.error().IsValidation() &&
                 Refusal(result.error()) == SigningKeyAdminService::kKeysChangedConcurrently) {
        ++refused;
      } else {
        otherErrors[i] = result.error().Message();
      }
    });
  }
  go = true;
  for (auto& t : threads) {
    t.join();
  }
  for (const std::string& e : otherErrors) {
    EXPECT_EQ(e, "");
  }
  EXPECT_GE(rotated.load(), 1);
  // Every request must end as rotated or refused. Since at least one rotation succeeded, a
  // previous key exists, and with one current and one next key the total is exactly three, however
  // many of the 20 went through.
  EXPECT_EQ(rotated + refused, kRequests);
  auto keys = Keys();
  EXPECT_EQ(keys.count("current"), 1u);
  EXPECT_EQ(keys.count("next"), 1u);
  EXPECT_LE(keys.count("previous"), 1u);
  EXPECT_EQ(keys.size(), 3u);
}

QUILLORA_DB_TEST_SUITE(SigningKeyAdminTest);

}  // namespace
}  // namespace quillora::core
