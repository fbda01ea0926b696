/*
 * Checks how user sessions, their links to clients, and user consents are saved, loaded, updated,
 * paged and deleted. SetUp prepares one user and two clients that the tests share; sessions come
 * from NewSession and are then read back through db_, to compare what was stored rather than what
 * is in memory. A session owns its client links, which are saved, updated and deleted with it,
 * whereas the user and client rows it loads are for reading only.
 */
#include <limits>

#include "repo_fixture.hpp"

namespace quillora::data::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class SessionRepoTest : public RepoTest {
 protected:
  // A skip in the base SetUp only returns from that function, so it has to be asked for here.
  // Without the check, the lines below would go on to use the database in a skipped test.
  void SetUp() override {
    RepoTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    Migrated();
    ana_ = NewUser("ana", "Ana");
    shop_ = NewClient("shop");
    blog_ = NewClient("blog");
  }

  // Saved rows with their ids filled in, made anew for each test.
  User ana_;
  Client shop_, blog_;
};

// Keeps the order in which the links were loaded, so the tests can check that order too.
std::vector<std::string> ClientIds(const UserSession& s) {
  std::vector<std::string> out;
  for (const UserSessionClient& c : s.Clients) {
    out.push_back(c.Client.ClientIdentifier);
  }
  return out;
}

TEST_P(SessionRepoTest, CreateStoresTheSessionWithItsClients) {
  UserSession created = NewSession(ana_, {shop_.Id, blog_.Id});
  ASSERT_NE(created.Id, 0u);
  // Saving writes the new session id back into its links, not just into the session.
  EXPECT_EQ(created.Clients[1].UserSessionId, created.Id);

  UserSession s = Must(db_->GetUserSessionBySessionIdentifier(created.SessionIdentifier)).value();
  EXPECT_EQ(s.Id, created.Id);
  EXPECT_EQ(s.Started, created.Started);
  EXPECT_EQ(s.LastAccessed, created.LastAccessed);
  EXPECT_EQ(s.DeviceOS, "Linux");
  EXPECT_EQ(s.User.GivenName, "Ana");
  EXPECT_THAT(ClientIds(s), ElementsAre("shop", "blog"));
  EXPECT_EQ(s.Clients[0].LastAccessed, created.LastAccessed);
  EXPECT_FALSE(Must(db_->GetUserSessionBySessionIdentifier("no-such-session")));

  // Sessions of several users load their relations the same way.
  User bob = NewUser("bob", "Bob");
  NewSession(bob, {blog_.Id});
  // A session without clients between others: its list must come back empty, not filled with a
  // neighbour's links.
  NewSession(ana_, {});
  std::vector<UserSession> anas = Must(db_->GetUserSessionsByUserId(ana_.Id));
  ASSERT_EQ(anas.size(), 2u);
  EXPECT_EQ(anas[0].Id, created.Id);
  EXPECT_THAT(ClientIds(anas[0]), ElementsAre("shop", "blog"));
  EXPECT_THAT(anas[1].Clients, IsEmpty());
  EXPECT_EQ(anas[1].User.Username, "ana");
  // An unknown user gives an empty list, not an error.
  EXPECT_THAT(Must(db_->GetUserSessionsByUserId(ana_.Id + 100)), IsEmpty());
}

TEST_P(SessionRepoTest, UpdateWritesOnlySetFieldsAndAllItsClients) {
  UserSession stored = NewSession(ana_, {shop_.Id});
  UserSession s = Must(db_->GetUserSessionBySessionIdentifier(stored.SessionIdentifier)).value();

  // Starts from an empty object instead of the loaded one, so that each field not set here tests
  // the rule that empty values are not written.
  UserSession update;
  update.Id = s.Id;
  update.LastAccessed = At("2024-01-14 10:30:00.250");
  update.IpAddress = "10.0.0.1,10.0.0.2";
  // Empty device name, zero start time and user id: the stored values stay.
  update.Clients = s.Clients;
  // This link carries an Id from the database, so its stored row is updated. The blog link added
  // below has none, so a row is inserted for it.
  update.Clients[0].LastAccessed = update.LastAccessed;
  // The nested Client is not saved through a session, and neither is the User changed below; the
  // checks at the end find both unchanged.
  update.Clients[0].Client.Description = "not written";
  UserSessionClient blog;
  blog.ClientId = blog_.Id;
  blog.Started = blog.LastAccessed = update.LastAccessed;
  update.Clients.push_back(blog);
  update.User.GivenName = "not written";
  Must(db_->UpdateUserSession(update));
  // The insert fills in the link's Id and UserSessionId, neither of which was set above.
  EXPECT_NE(update.Clients[1].Id, 0u);
  EXPECT_EQ(update.Clients[1].UserSessionId, s.Id);

  UserSession after = Must(db_->GetUserSessionBySessionIdentifier(s.SessionIdentifier)).value();
  EXPECT_EQ(after.LastAccessed, At("2024-01-14 10:30:00.250"));
  EXPECT_EQ(after.IpAddress, "10.0.0.1,10.0.0.2");
  EXPECT_EQ(after.DeviceName, "Firefox 120");
  EXPECT_EQ(after.DeviceType, "Desktop");
  EXPECT_EQ(after.Started, s.Started);
  EXPECT_EQ(after.AuthTime, s.AuthTime);
  EXPECT_EQ(after.AcrLevel, "urn:quillora:pwd");
  EXPECT_EQ(after.UserId, ana_.Id);
  ASSERT_EQ(after.Clients.size(), 2u);
  // The same Id as before shows that the link was updated in place, not deleted and written again.
  EXPECT_EQ(after.Clients[0].Id, s.Clients[0].Id);
  EXPECT_EQ(after.Clients[0].LastAccessed, update.LastAccessed);
  EXPECT_EQ(after.Clients[0].Started, s.Clients[0].Started);
  EXPECT_EQ(after.Clients[1].Client.ClientIdentifier, "blog");
  EXPECT_EQ(after.Clients[0].Client.Description, "");
  EXPECT_EQ(after.User.GivenName, "Ana");

  // Updating again with the clients it now holds adds none.
  Must(db_->UpdateUserSession(after));
  EXPECT_EQ(Count(*db_, "user_session_clients"), 2);
}

TEST_P(SessionRepoTest, SessionsOfAClientArePagedByLastAccess) {
  User bob = NewUser("bob");
  // Created in the order 09:00, 11:00, 10:00, so neither ascending nor descending ids give the
  // expected order, 11:00, 10:00, 09:00.
  const UserSession oldest = NewSession(ana_, {shop_.Id}, At("2024-01-14 09:00:00"));
  const UserSession newest = NewSession(bob, {blog_.Id, shop_.Id}, At("2024-01-14 11:00:00"));
  const UserSession middle = NewSession(ana_, {shop_.Id}, At("2024-01-14 10:00:00"));
  // The latest access of all, but only to blog: it would lead page 1 if the client filter were
  // missing.
  NewSession(bob, {blog_.Id}, At("2024-01-14 12:00:00"));

  Page<UserSession> first = Must(db_->GetUserSessionsByClientIdPaginated(shop_.Id, 1, 2));
  ASSERT_EQ(first.Rows.size(), 2u);
  EXPECT_EQ(first.Rows[0].Id, newest.Id);
  EXPECT_EQ(first.Rows[1].Id, middle.Id);
  EXPECT_EQ(first.Total, 3);
  // The filter picks sessions, not links: the row still lists all its clients, blog included.
  EXPECT_THAT(ClientIds(first.Rows[0]), ElementsAre("blog", "shop"));
  EXPECT_EQ(first.Rows[0].User.Username, "bob");

  Page<UserSession> second = Must(db_->GetUserSessionsByClientIdPaginated(shop_.Id, 2, 2));
  ASSERT_EQ(second.Rows.size(), 1u);
  EXPECT_EQ(second.Rows[0].Id, oldest.Id);
  EXPECT_EQ(second.Total, 3);

  Page<UserSession> past = Must(db_->GetUserSessionsByClientIdPaginated(shop_.Id, 3, 2));
  EXPECT_THAT(past.Rows, IsEmpty());
  EXPECT_EQ(past.Total, 0);
  // With this page number the offset is (2147483647 - 1) * 10 = 21474836460, which does not fit in
  // 32 bits. It has to be worked out in a wider type, or it would overflow instead of giving an
  // empty page.
  Page<UserSession> farPast =
      Must(db_->GetUserSessionsByClientIdPaginated(shop_.Id, std::numeric_limits<int>::max(), 10));
  EXPECT_THAT(farPast.Rows, IsEmpty());

  // The link of one session to one client, and nothing for a client it never used.
  const auto link = Must(db_->GetUserSessionClient(newest.Id, blog_.Id));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->UserSessionId, newest.Id);
  EXPECT_EQ(link->ClientId, blog_.Id);
  EXPECT_FALSE(Must(db_->GetUserSessionClient(middle.Id, blog_.Id)));
  // No session has id 0, so this finds nothing; it is not treated as an error.
  EXPECT_FALSE(Must(db_->GetUserSessionClient(0, shop_.Id)));
}

TEST_P(SessionRepoTest, DeleteSessionTakesItsClientsInOneTransaction) {
  UserSession doomed = NewSession(ana_, {shop_.Id, blog_.Id});
  UserSession kept = NewSession(ana_, {shop_.Id});

  // Only the sessions table is moved away. The links table stays within reach, so the count of 3
  // (two of doomed, one of kept) shows that the failed delete cost no links.
  RenameTable("user_sessions", "user_sessions_away");
  Status failed = Quietly([&] { return db_->DeleteUserSession(doomed.Id); });
  // Put back before the assertions, so that a failed one does not leave the table renamed.
  RenameTable("user_sessions_away", "user_sessions");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(),
              StartsWith("unable to delete user session from database: "));
  EXPECT_EQ(Count(*db_, "user_session_clients"), 3);

  Must(db_->DeleteUserSession(doomed.Id));
  EXPECT_FALSE(Must(db_->GetUserSessionBySessionIdentifier(doomed.SessionIdentifier)));
  EXPECT_EQ(Count(*db_, "user_session_clients"), 1);
  EXPECT_TRUE(Must(db_->GetUserSessionBySessionIdentifier(kept.SessionIdentifier)));

  Must(db_->DeleteUserSessionClient(kept.Clients[0].Id));
  Must(db_->DeleteUserSessionClient(kept.Clients[0].Id));
  // Deleting the last link does not delete the session, which still loads, with no clients.
  EXPECT_THAT(Must(db_->GetUserSessionBySessionIdentifier(kept.SessionIdentifier))->Clients,
              IsEmpty());
}

TEST_P(SessionRepoTest, Consents) {
  UserConsent consent;
  consent.User = ana_;  // ids are taken from the related rows
  consent.Client = shop_;
  consent.Scope = "openid profile";
  consent.GrantedAt = At("2024-01-14 09:00:00");
  Must(db_->SaveUserConsent(consent));
  // The same kind of row, but with the ids set directly instead of through related objects.
  UserConsent other;
  other.UserId = ana_.Id;
  other.ClientId = blog_.Id;
  other.Scope = "openid";
  Must(db_->SaveUserConsent(other));

  UserConsent found = Must(db_->GetConsentByUserIdAndClientId(ana_.Id, shop_.Id)).value();
  EXPECT_EQ(found.Id, consent.Id);
  EXPECT_EQ(found.Scope, "openid profile");
  EXPECT_EQ(found.GrantedAt, consent.GrantedAt);
  EXPECT_EQ(found.Client.ClientIdentifier, "shop");
  EXPECT_EQ(found.User.Username, "ana");
  EXPECT_FALSE(Must(db_->GetConsentByUserIdAndClientId(ana_.Id, shop_.Id + 100)));

  // The loaded consent has an Id, so saving it changes the stored row. The list below therefore
  // has two consents, not three.
  found.Scope = "openid profile email";
  Must(db_->SaveUserConsent(found));
  std::vector<UserConsent> all = Must(db_->GetConsentsByUserId(ana_.Id));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Scope, "openid profile email");
  EXPECT_EQ(all[0].Client.ClientIdentifier, "shop");
  EXPECT_EQ(all[1].Client.ClientIdentifier, "blog");
  EXPECT_EQ(all[1].User.Username, "");  // Client only

  Must(db_->DeleteUserConsent(consent.Id));
  Must(db_->DeleteUserConsent(consent.Id));
  EXPECT_EQ(Must(db_->GetConsentsByUserId(ana_.Id)).size(), 1u);
}

QUILLORA_DB_TEST_SUITE(SessionRepoTest);

}  // namespace
}  // namespace quillora::data::testing
