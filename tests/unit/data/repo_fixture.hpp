// Builders for repository tests: rows saved through the repository (or inserted directly where
// the operation under test is not the subject), failing the test on any error.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "db_fixture.hpp"

namespace quillora::data::testing {

// Throws because the builders return values, and an ASSERT works only in functions that return
// void. GoogleTest reports the exception as a failure of the running test.
inline void Must(const Status& s) {
  if (!s) {
    throw std::runtime_error(s.error().Message());
  }
}

// Takes the Result by value and moves the content out, so it works directly on a call's return
// value.
template <class T>
T Must(Result<T> r) {
  if (!r) {
    throw std::runtime_error(r.error().Message());
  }
  return std::move(*r);
}

// Dereferences the parsed value unchecked, so the text must be a valid database time such as
// "2024-01-14 09:00:00".
inline TimePoint At(const char* text) {
  return *ParseDbTime(text);
}

class RepoTest : public DbTest {
 protected:
  // A digits-only subject, so that text searches never match it by accident.
  User NewUser(const std::string& username, const std::string& givenName = "") {
    User u;
    // The first user ends in 100000000001. Starting from a twelve-digit number keeps the last
    // group at the width a UUID has.
    u.Subject = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++users_);
    u.Username = username;
    u.Email = username + "@example.test";
    u.GivenName = givenName;
    u.PasswordHash = "hash";
    u.Enabled = true;
    Must(db_->SaveUser(u));
    return u;
  }

  Resource NewResource(const std::string& identifier) {
    Resource r;
    r.ResourceIdentifier = identifier;
    // Fills in the generated id, which NewPermission reads from the returned resource.
    Must(db_->SaveResource(r));
    return r;
  }

  Permission NewPermission(const Resource& resource, const std::string& identifier) {
    Permission p;
    p.PermissionIdentifier = identifier;
    p.ResourceId = resource.Id;
    Must(db_->SavePermission(p));
    return p;
  }

  Group NewGroup(const std::string& identifier) {
    Group g;
    g.GroupIdentifier = identifier;
    Must(db_->SaveGroup(g));
    return g;
  }

  Client NewClient(const std::string& identifier) {
    Client c;
    c.ClientIdentifier = identifier;
    c.IncludeOpenIDConnectClaimsInAccessToken = "default";
    c.DefaultAcrLevel = "urn:quillora:pwd";
    Must(db_->SaveClient(c));
    return c;
  }

  template <class E>
  E Insert(E row) {
    // The insert works on the function's own copy, so the generated id is in the returned row and
    // the caller's argument stays unchanged.
    Must(db_->WithSession("unable to insert test row", [&](Connection& c) { c.Insert(row); }));
    return row;
  }

  Code NewCode(const User& user, const Client& client) {
    Code code;
    // Codes and refresh tokens draw on the same counter: after a first code "hash-1", its token
    // becomes "jti-2".
    code.CodeHash = "hash-" + std::to_string(++codes_);
    code.ClientId = client.Id;
    code.UserId = user.Id;
    return Insert(code);
  }

  RefreshToken NewRefreshToken(const Code& code) {
    RefreshToken t;
    t.CodeId = code.Id;
    t.RefreshTokenJti = "jti-" + std::to_string(++codes_);
    t.RefreshTokenType = "Refresh";
    return Insert(t);
  }

  UserSession NewSession(const User& user, const std::vector<Id>& clientIds,
                         TimePoint lastAccessed = At("2024-01-14 09:00:00")) {
    UserSession s;
    s.SessionIdentifier = RandomName("session-");
    s.Started = s.AuthTime = At("2024-01-14 08:00:00");
    s.LastAccessed = lastAccessed;
    s.AuthMethods = "pwd";
    s.AcrLevel = "urn:quillora:pwd";
    s.IpAddress = "10.0.0.1";
    s.DeviceName = "Firefox 120";
    s.DeviceType = "Desktop";
    s.DeviceOS = "Linux";
    s.UserId = user.Id;
    for (Id clientId : clientIds) {
      // Each link shares the session's start and last access, and is saved together with the
      // session by the one call below.
      UserSessionClient usc;
      usc.ClientId = clientId;
      usc.Started = s.Started;
      usc.LastAccessed = lastAccessed;
      s.Clients.push_back(usc);
    }
    Must(db_->CreateUserSession(s));
    return s;
  }

  // Rows of `table` matching `where` (a condition on bound :id).
  long long CountWhere(const std::string& table, const std::string& where, Id id) {
    // The table name is quoted, but `where` goes into the SQL as it stands and has to use :id. A
    // query without a value gives -1, which no real count can equal.
    return Must(db_->WithSession("unable to count", [&](Connection& c) {
      return c
          .Scalar<long long>("SELECT COUNT(*) FROM " + c.dialect().Quote(table) + " WHERE " + where,
                             id)
          .value_or(-1);
    }));
  }

  // Runs an operation that is expected to fail, keeping its logged error off the console.
  template <class F>
  auto Quietly(F&& f) {
    // Lives until f has returned, so whatever f logs is captured.
    LogCapture quiet;
    return f();
  }

  void RenameTable(const std::string& from, const std::string& to) {
    // Until the table is renamed back, statements that use the old name fail.
    Sql(*db_,
        "ALTER TABLE " + db_->dialect().Quote(from) + " RENAME TO " + db_->dialect().Quote(to));
  }

 private:
  // Raised before each use, so numbering starts at 1. GoogleTest creates a new fixture object for
  // each test, which starts it afresh.
  long long users_ = 0;
  long long codes_ = 0;
};

}  // namespace quillora::data::testing
