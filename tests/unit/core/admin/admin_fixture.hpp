// A migrated database on every engine with the two system-level records, the settings' AES key
// and the audit records collected, for the console services' tests.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core::admin_test {

// Each test starts from the same small seed: the system client, and the system resource with its
// three permissions. The saved records stay in members so that tests can use their Ids. Setup
// order matters, since everything else goes through the database pointer.
class AdminServiceTest : public data::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base only ends the base's SetUp. Without this return the seed would go on
    // without a database; db_ stays null in that case.
    if (IsSkipped()) {
      return;
    }
    db_ = &Migrated();
    settings_.AESEncryptionKey = std::string(32, 'k');

    systemClient_.ClientIdentifier = "system-website";
    systemClient_.Enabled = true;
    systemClient_.AuthorizationCodeEnabled = true;
    systemClient_.DefaultAcrLevel = std::string(data::kAcrLevel2);
    systemClient_.IncludeOpenIDConnectClaimsInAccessToken = "default";
    ASSERT_TRUE(db().SaveClient(systemClient_));
    systemResource_.ResourceIdentifier = "authserver";
    ASSERT_TRUE(db().SaveResource(systemResource_));
    for (const char* identifier : {"manage-account", "userinfo", "admin-website"}) {
      data::Permission p;
      p.PermissionIdentifier = identifier;
      p.ResourceId = systemResource_.Id;
      ASSERT_TRUE(db().SavePermission(p));
    }
    // Started last, so the lines captured come from the test itself. A test that expects no audit
    // lines at all relies on this.
    audit_.emplace(data::testing::LogCapture::Audit::On);
  }

  void TearDown() override {
    // The capture ends before the base takes the database down.
    audit_.reset();
    DbTest::TearDown();
  }

  data::Database& db() { return *db_; }

  // The last audit line of `event`, or "" when none was written.
  std::string Audit(const std::string& event) {
    std::string last;
    for (const auto& line : audit_->Lines()) {
      // The semicolon closes the event name, so "updated_client" would not match a line for
      // "updated_client_tokens".
      if (line.find("audit: " + event + ";") != std::string::npos) {
        last = line;
      }
    }
    return last;
  }

  // Marks errors that are not refusals, so a system failure cannot pass for an expected validation
  // message.
  static std::string Refusal(const Error& e) {
    return e.IsValidation() ? e.AsValidation()->description : "(not a refusal) " + e.Message();
  }

  // The condition goes into the SQL as written and must hold one placeholder for the id, as in
  // "client_id = :id". A missing count gives -1, which differs from a true 0.
  long long CountWhere(const std::string& table, const std::string& where, data::Id id) {
    return db()
        .WithSession(
            "unable to count",
            [&](data::Connection& c) {
              return c
                  .Scalar<long long>(
                      "SELECT COUNT(*) FROM " + c.dialect().Quote(table) + " WHERE " + where, id)
                  .value_or(-1);
            })
        .value();
  }

  data::Database* db_ = nullptr;
  data::Settings settings_;
  data::Client systemClient_;
  data::Resource systemResource_;
  std::optional<data::testing::LogCapture> audit_;
};

}  // namespace quillora::core::admin_test
