#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "db_fixture.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kAdminPassword = "Adm1n-Passw0rd-For-Tests";

// Tables the seed leaves empty.
const char* const kUntouched[] = {
    "web_origins",
    "clients_permissions",
    "groups",
    "users_groups",
    "groups_permissions",
    "user_attributes",
    "group_attributes",
    "user_consents",
    "user_sessions",
    "user_session_clients",
    "codes",
    "refresh_tokens",
    "pre_registrations",
    "http_sessions",
};

class SeedTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    InitTestConfig({
        {"QUILLORA_ADMIN_PASSWORD", kAdminPassword},
        {"QUILLORA_ADMIN_EMAIL", "root@example.test"},
        {"QUILLORA_BASEURL", "https://auth.example.test"},
        {"QUILLORA_APPNAME", "Test App"},
    });
    if (IsSqlite() && file_.empty()) {
      // A file, so that the second start really starts from the stored data (the fixture
      // removes it afterwards).
      file_ = std::filesystem::temp_directory_path() / (RandomName("quillora_seed_") + ".db");
      config_.DSN = file_.string();
    }
  }
};

template <class E>
std::vector<E> AllOf(Database& db) {
  auto rows =
      db.WithSession("unable to read", [](Connection& c) { return c.All<E>("ORDER BY id"); });
  EXPECT_TRUE(rows) << rows.error().Message();
  return rows ? *rows : std::vector<E>{};
}

TEST_P(SeedTest, FirstStartWritesTheSystemRecordsAndLaterStartsLeaveThem) {
  LogCapture logs;
  auto first = NewDatabase(config_);
  ASSERT_TRUE(first) << first.error().Message();
  Database& db = **first;
  EXPECT_TRUE(logs.Contains("seeding database"));
  EXPECT_TRUE(logs.Contains("finished seeding database"));
  EXPECT_FALSE(logs.Contains(kAdminPassword));

  const auto settingsRows = AllOf<Settings>(db);
  ASSERT_EQ(settingsRows.size(), 1u);
  const Settings& s = settingsRows[0];
  EXPECT_EQ(s.AppName, "Test App");
  EXPECT_EQ(s.Issuer, "https://auth.example.test");
  EXPECT_EQ(s.UITheme, "");
  EXPECT_EQ(s.PasswordPolicy, PasswordPolicy::Low);
  EXPECT_TRUE(s.SelfRegistrationEnabled);
  EXPECT_FALSE(s.SelfRegistrationRequiresEmailVerification);
  EXPECT_EQ(s.TokenExpirationInSeconds, 300);
  EXPECT_EQ(s.RefreshTokenOfflineIdleTimeoutInSeconds, 2'592'000);
  EXPECT_EQ(s.RefreshTokenOfflineMaxLifetimeInSeconds, 31'536'000);
  EXPECT_EQ(s.UserSessionIdleTimeoutInSeconds, 7'200);
  EXPECT_EQ(s.UserSessionMaxLifetimeInSeconds, 86'400);
  EXPECT_FALSE(s.IncludeOpenIDConnectClaimsInAccessToken);
  EXPECT_EQ(s.SessionAuthenticationKey.size(), 64u);
  EXPECT_EQ(s.SessionEncryptionKey.size(), 32u);
  EXPECT_EQ(s.AESEncryptionKey.size(), 32u);
  EXPECT_NE(s.SessionEncryptionKey, s.AESEncryptionKey);
  EXPECT_FALSE(s.SMTPEnabled);
  EXPECT_EQ(s.SMTPHost, "");
  EXPECT_EQ(s.SMTPPort, 0);

  const auto clients = AllOf<Client>(db);
  ASSERT_EQ(clients.size(), 1u);
  const Client& client = clients[0];
  EXPECT_EQ(client.ClientIdentifier, "system-website");
  EXPECT_EQ(client.Description, "Website client (system-level)");
  EXPECT_TRUE(client.Enabled);
  EXPECT_FALSE(client.ConsentRequired);
  EXPECT_FALSE(client.IsPublic);
  EXPECT_TRUE(client.AuthorizationCodeEnabled);
  EXPECT_FALSE(client.ClientCredentialsEnabled);
  EXPECT_EQ(client.TokenExpirationInSeconds, 0);
  EXPECT_EQ(client.IncludeOpenIDConnectClaimsInAccessToken, "default");
  EXPECT_EQ(client.DefaultAcrLevel, "urn:quillora:pwd:otp_ifpossible");
  // The secret is stored only encrypted under the settings' AES key.
  EXPECT_EQ(client.ClientSecretEncrypted.size(), 60u + 28u);
  auto secret = security::DecryptText(client.ClientSecretEncrypted, s.AESEncryptionKey);
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_THAT(*secret, MatchesRegex("[0-9a-zA-Z._-]{60}"));
  EXPECT_EQ(client.ClientSecretEncrypted.find(*secret), std::string::npos);

  const auto uris = AllOf<RedirectURI>(db);
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_EQ(uris[0].URI, "https://auth.example.test/auth/callback");
  EXPECT_EQ(uris[0].ClientId, client.Id);

  const auto resources = AllOf<Resource>(db);
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].ResourceIdentifier, "authserver");
  EXPECT_EQ(resources[0].Description, "Authorization server (system-level)");

  const auto permissions = AllOf<Permission>(db);
  ASSERT_EQ(permissions.size(), 3u);
  EXPECT_EQ(permissions[0].PermissionIdentifier, "userinfo");
  EXPECT_EQ(permissions[0].Description, "Access to the OpenID Connect user info endpoint");
  EXPECT_EQ(permissions[1].PermissionIdentifier, "manage-account");
  EXPECT_EQ(permissions[1].Description, "View and update user account data for the current user");
  EXPECT_EQ(permissions[2].PermissionIdentifier, "admin-website");
  EXPECT_EQ(permissions[2].Description,
            "Manage the authorization server settings via the web interface");
  for (const auto& p : permissions) {
    EXPECT_EQ(p.ResourceId, resources[0].Id);
  }

  const auto users = AllOf<User>(db);
  ASSERT_EQ(users.size(), 1u);
  const User& admin = users[0];
  EXPECT_TRUE(admin.Enabled);
  EXPECT_TRUE(admin.EmailVerified);
  EXPECT_EQ(admin.Email, "root@example.test");
  EXPECT_THAT(admin.Subject,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(admin.Username, "");
  EXPECT_FALSE(admin.OTPEnabled);
  EXPECT_THAT(admin.PasswordHash, StartsWith("$2a$10$"));
  EXPECT_TRUE(security::VerifyPasswordHash(admin.PasswordHash, kAdminPassword));
  auto links = db.WithSession("unable to read", [&](Connection& c) {
    return c.Column<Id>(
        "SELECT permission_id FROM users_permissions WHERE user_id = :u ORDER BY "
        "permission_id",
        admin.Id);
  });
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, (std::vector<Id>{permissions[1].Id, permissions[2].Id}));

  const auto keys = AllOf<KeyPair>(db);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].State, "current");
  EXPECT_EQ(keys[1].State, "next");
  EXPECT_NE(keys[0].KeyIdentifier, keys[1].KeyIdentifier);
  for (const auto& k : keys) {
    EXPECT_EQ(k.KeyIdentifier.size(), 36u);
    EXPECT_EQ(k.Type, "RSA");
    EXPECT_EQ(k.Algorithm, "RS256");
    EXPECT_THAT(k.PrivateKeyPEM, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    EXPECT_THAT(k.PublicKeyPEM, StartsWith("-----BEGIN RSA PUBLIC KEY-----\n"));
    EXPECT_FALSE(k.PublicKeyASN1_DER.empty());
    EXPECT_THAT(k.PublicKeyJWK, HasSubstr("\"kid\": \"" + k.KeyIdentifier + "\""));
    // The stored forms belong to one key pair.
    auto privateKey = security::ParsePrivateKeyPEM(k.PrivateKeyPEM);
    auto publicKey = security::ParsePublicKeyPEM(k.PublicKeyPEM);
    ASSERT_TRUE(privateKey && publicKey);
    EXPECT_EQ(security::EncodePublicKeyToDER(*publicKey), k.PublicKeyASN1_DER);
    auto signature = security::SignRS256(*privateKey, "payload");
    ASSERT_TRUE(signature);
    EXPECT_TRUE(security::VerifyRS256(*publicKey, "payload", *signature));
  }
  for (const char* table : kUntouched) {
    EXPECT_EQ(Count(db, table), 0) << table;
  }

  // A second start against the same database.
  first->reset();
  LogCapture secondLogs;
  auto second = NewDatabase(config_);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(secondLogs.Contains("no need to seed"));
  EXPECT_FALSE(secondLogs.Contains("seeding database"));
  EXPECT_EQ(Count(**second, "clients"), 1);
  EXPECT_EQ(Count(**second, "users"), 1);
  EXPECT_EQ(Count(**second, "settings"), 1);
  const auto keysAfter = AllOf<KeyPair>(**second);
  ASSERT_EQ(keysAfter.size(), 2u);
  EXPECT_EQ(keysAfter[0].KeyIdentifier, keys[0].KeyIdentifier);
  db_ = std::move(*second);
}

// Instances started at the same moment on one empty database server: each waits for the
// others' migration and seed (a named lock), so all start and the database is seeded once.
// (A SQLite file is for one process.)
TEST_P(SeedTest, InstancesStartingTogetherMigrateAndSeedOnce) {
  if (IsSqlite()) {
    GTEST_SKIP() << "MySQL and PostgreSQL only";
  }
  constexpr int kInstances = 4;
  std::vector<std::optional<Result<std::unique_ptr<Database>>>> started(kInstances);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kInstances) {
        std::this_thread::yield();
      }
      started[i].emplace(NewDatabase(config_));
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (const auto& db : started) {
    ASSERT_TRUE(db && *db) << db->error().Message();
  }
  Database& db = ***started[0];
  EXPECT_EQ(Count(db, "settings"), 1);
  EXPECT_EQ(Count(db, "users"), 1);
  EXPECT_EQ(Count(db, "key_pairs"), 2);
  EXPECT_EQ(Count(db, "clients"), 1);
}

TEST_P(SeedTest, MissingAdminPasswordFailsBeforeWriting) {
  InitTestConfig({{"QUILLORA_BASEURL", "https://auth.example.test"}});
  auto db = NewDatabase(config_);
  ASSERT_FALSE(db);
  EXPECT_THAT(db.error().Message(), HasSubstr("QUILLORA_ADMIN_PASSWORD"));

  db_ = OpenRaw();
  ASSERT_TRUE(db_);
  EXPECT_TRUE(db_->isDbEmpty());
  for (const char* table : {"clients", "redirect_uris", "resources", "permissions", "users",
                            "users_permissions", "key_pairs", "settings"}) {
    EXPECT_EQ(Count(*db_, table), 0) << table;
  }
}

TEST_P(SeedTest, FailedSeedLeavesNothingBehind) {
  Database& db = Migrated();
  // A row in the way of the seed, in a database without settings.
  Resource clash;
  clash.ResourceIdentifier = "authserver";
  ASSERT_TRUE(db.SaveResource(clash));

  auto seeded = db.seed();
  ASSERT_FALSE(seeded);
  EXPECT_THAT(seeded.error().Message(), StartsWith("unable to save resource in database: "));
  EXPECT_EQ(Count(db, "clients"), 0);
  EXPECT_EQ(Count(db, "redirect_uris"), 0);
  EXPECT_EQ(Count(db, "resources"), 1);
  EXPECT_TRUE(db.isDbEmpty());
}

TEST_P(SeedTest, OverlongAdminPasswordFailsTheSeed) {
  InitTestConfig({{"QUILLORA_ADMIN_PASSWORD", std::string(73, 'p')}});
  Database& db = Migrated();
  auto seeded = db.seed();
  ASSERT_FALSE(seeded);
  EXPECT_THAT(seeded.error().Message(), HasSubstr("72 bytes"));
  EXPECT_EQ(Count(db, "clients"), 0);
}

QUILLORA_DB_TEST_SUITE(SeedTest);

}  // namespace
}  // namespace quillora::data::testing
