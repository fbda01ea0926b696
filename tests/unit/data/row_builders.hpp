// Small builders for the rows the repository tests need: each inserts one row with the fields
// that the schema requires and returns it with its id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db_fixture.hpp"

namespace quillora::data::testing {

class RowsTest : public DbTest {
 protected:
  template <class E>
  E Insert(E row) {
    auto done =
        db_->WithSession("unable to insert test row", [&](Connection& c) { c.Insert(row); });
    EXPECT_TRUE(done) << done.error().Message();
    return row;
  }

  void Link(const JoinTable& table, Id left, Id right) {
    auto done = db_->WithSession("unable to link test rows",
                                 [&](Connection& c) { c.Link(table, left, right); });
    EXPECT_TRUE(done) << done.error().Message();
  }

  Resource MakeResource(const std::string& identifier) {
    Resource r;
    r.ResourceIdentifier = identifier;
    EXPECT_TRUE(db_->SaveResource(r));
    return r;
  }

  Permission MakePermission(const Resource& resource, const std::string& identifier) {
    Permission p;
    p.PermissionIdentifier = identifier;
    p.ResourceId = resource.Id;
    EXPECT_TRUE(db_->SavePermission(p));
    return p;
  }

  User MakeUser(const std::string& name, const std::string& givenName = "") {
    User u;
    u.Subject = "subject-" + name;
    u.Username = name;
    u.Email = name + "@example.test";
    u.GivenName = givenName;
    u.PasswordHash = "hash";
    EXPECT_TRUE(db_->SaveUser(u));
    return u;
  }

  Group MakeGroup(const std::string& identifier) {
    Group g;
    g.GroupIdentifier = identifier;
    return Insert(g);
  }

  GroupAttribute MakeGroupAttribute(const Group& group, const std::string& key) {
    GroupAttribute a;
    a.Key = key;
    a.Value = "v-" + key;
    a.GroupId = group.Id;
    return Insert(a);
  }

  UserAttribute MakeUserAttribute(const User& user, const std::string& key) {
    UserAttribute a;
    a.Key = key;
    a.Value = "v-" + key;
    a.UserId = user.Id;
    return Insert(a);
  }

  Client MakeClient(const std::string& identifier, std::vector<std::string> uris = {},
                    std::vector<std::string> origins = {}) {
    Client c;
    c.ClientIdentifier = identifier;
    c.IncludeOpenIDConnectClaimsInAccessToken = "default";
    c.DefaultAcrLevel = "urn:quillora:pwd";
    for (auto& uri : uris) {
      c.RedirectURIs.emplace_back().URI = uri;
    }
    for (auto& origin : origins) {
      c.WebOrigins.emplace_back().Origin = origin;
    }
    EXPECT_TRUE(db_->SaveClient(c));
    return c;
  }

  Code MakeCode(const Client& client, const User& user, const std::string& hash,
                bool used = false) {
    Code k;
    k.Code = "plain-" + hash;
    k.CodeHash = hash;
    k.ClientId = client.Id;
    k.UserId = user.Id;
    k.CodeChallenge = "challenge";
    k.CodeChallengeMethod = "S256";
    k.Scope = "openid";
    k.RedirectURI = "https://app.example/cb";
    k.ResponseMode = "query";
    k.AcrLevel = "urn:quillora:pwd";
    k.AuthMethods = "pwd";
    k.Used = used;
    EXPECT_TRUE(db_->SaveCode(k));
    return k;
  }

  RefreshToken MakeRefreshToken(const Code& code, const std::string& jti) {
    RefreshToken t;
    t.CodeId = code.Id;
    t.RefreshTokenJti = jti;
    t.FirstRefreshTokenJti = jti;
    t.RefreshTokenType = "Refresh";
    t.Scope = "openid";
    EXPECT_TRUE(db_->SaveRefreshToken(t));
    return t;
  }

  UserSession MakeUserSession(const User& user, const std::string& identifier,
                              const std::vector<Id>& clientIds) {
    UserSession s;
    s.SessionIdentifier = identifier;
    s.AuthMethods = "pwd";
    s.AcrLevel = "urn:quillora:pwd";
    s.UserId = user.Id;
    s = Insert(s);
    for (Id clientId : clientIds) {
      UserSessionClient sc;
      sc.UserSessionId = s.Id;
      sc.ClientId = clientId;
      s.Clients.push_back(Insert(sc));
    }
    return s;
  }

  UserConsent MakeConsent(const User& user, const Client& client) {
    UserConsent consent;
    consent.UserId = user.Id;
    consent.ClientId = client.Id;
    consent.Scope = "openid";
    return Insert(consent);
  }

  // Rows of `table` matching `where` (a condition on its columns with the bound value).
  long long CountWhere(const std::string& table, const std::string& where, Id value) {
    auto n = db_->WithSession("unable to count", [&](Connection& c) {
      return c
          .Scalar<long long>("SELECT COUNT(*) FROM " + c.dialect().Quote(table) + " WHERE " + where,
                             value)
          .value_or(-1);
    });
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }

  // Makes every DELETE on `table` fail, to see a multi-step delete roll back.
  void BlockDeletesOn(const std::string& table) {
    const std::string name = "block_delete_" + table;
    if (IsPostgres()) {
      Sql(*db_,
          "CREATE OR REPLACE FUNCTION block_delete() RETURNS trigger LANGUAGE plpgsql AS "
          "$$ BEGIN RAISE EXCEPTION 'blocked'; END $$");
      Sql(*db_, "CREATE TRIGGER " + name + " BEFORE DELETE ON " + "\"" + table + "\"" +
                    " FOR EACH ROW EXECUTE FUNCTION block_delete()");
      return;
    }
    Sql(*db_, IsMySql() ? "CREATE TRIGGER " + name + " BEFORE DELETE ON " + table +
                              " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'blocked'"
                        : "CREATE TRIGGER " + name + " BEFORE DELETE ON " + table +
                              " BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  }

  // Opens the database with statement tracing on, so that StatementsIn can count statements;
  // the trace is kept out of the test output.
  Database& MigratedTraced() {
    trace_.emplace();
    config_.TraceAll = true;
    return Migrated();
  }

  // The number of statements `fn` runs (after MigratedTraced).
  template <class F>
  int StatementsIn(F&& fn) {
    const std::size_t before = trace_->Lines().size();
    fn();
    const auto lines = trace_->Lines();
    int n = 0;
    for (std::size_t i = before; i < lines.size(); ++i) {
      n += lines[i].find("sql statement took") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  void TearDown() override {
    DbTest::TearDown();
    trace_.reset();
  }

 private:
  std::optional<LogCapture> trace_;
};

template <class T>
std::vector<Id> IdsOf(const std::vector<T>& rows) {
  std::vector<Id> ids;
  for (const auto& r : rows) {
    ids.push_back(r.Id);
  }
  return ids;
}

}  // namespace quillora::data::testing
