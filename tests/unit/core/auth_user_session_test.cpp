/*
 * Exercises the life of a user session: reducing a remote address to its host, growing the
 * session's address list, starting a session and bumping it on later use. The two address
 * functions are tested on their own with tables of cases. The service runs against a migrated
 * database, and both share one manual clock, so stored times can be compared for equality. Users
 * and clients are saved first because sessions refer to their ids; the tests then start sessions,
 * move the clock where time matters and read the rows back.
 */
#include "core/auth/user_session_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock.hpp"
#include "data/database.hpp"
#include "data/uuid.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"
#include "unit/data/db_fixture.hpp"

namespace quillora::core {
namespace {

using data::testing::DbTest;
using data::testing::LogCapture;

// The two agents differ in browser and system, so sessions started with them count as different
// devices even at one address.
constexpr const char* kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr const char* kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

// A port is cut only from host:port or [host]:port, and it may be empty. Cutting at the last colon
// would not do: a bare 2001:db8::1 would lose its final group. Text in neither form comes back
// unchanged, brackets included.
TEST(UserSessionAddressTest, ClientAddressIsTheHostPart) {
  const struct {
    const char* remote;
    const char* address;
  } cases[] = {
      {"203.0.113.5:41000", "203.0.113.5"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"203.0.113.5:", "203.0.113.5"},
      // Behind a reverse proxy the front may deliver the address alone: stored whole.
      {"203.0.113.5", "203.0.113.5"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"[2001:db8::1]x:443", "[2001:db8::1]x:443"},
      {"host:80]", "host:80]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAddress(c.remote), c.address) << c.remote;
  }
}

TEST(UserSessionAddressTest, AppendIpAddress) {
  const struct {
    const char* what;
    std::string list;
    std::string address;
    std::string result;
  } cases[] = {
      {"a known address", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
      {"a known address later in the list", "10.0.0.1,10.0.0.2", "10.0.0.2", "10.0.0.1,10.0.0.2"},
      {"entries are compared whole", "10.0.0.10", "10.0.0.1", "10.0.0.10,10.0.0.1"},
      {"a prefix of an entry is new", "10.0.0.1", "10.0.0.10", "10.0.0.1,10.0.0.10"},
      {"an empty list", "", "10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppendIpAddress(c.list, c.address), c.result) << c.what;
  }
}

TEST(UserSessionAddressTest, AppendIpAddressDropsTheOldestEntriesToStayWithinTheColumn) {
  // 36 addresses of 15 characters and their commas: 36 * 16 - 1 = 575 characters in all.
  std::string list;
  std::vector<std::string> all;
  for (int i = 0; i < 36; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "192.168.%03d.%03d", i / 10, i);
    all.emplace_back(buf);
  }
  // From i = 32 on, each call has to drop one entry from the front, because 33 entries would take
  // 33 * 16 - 1 = 527 characters. The newest address must be last after each step.
  for (std::size_t i = 0; i < all.size(); ++i) {
    list = AppendIpAddress(list, all[i]);
    ASSERT_LE(list.size(), kMaxIpAddressListLength);
    EXPECT_TRUE(list.ends_with(all[i]));
  }
  // 32 entries fit (32 * 16 - 1 = 511); the four oldest made room.
  std::string expected;
  for (std::size_t i = 4; i < all.size(); ++i) {
    expected += (expected.empty() ? "" : ",") + all[i];
  }
  EXPECT_EQ(list, expected);

  // Exactly at the limit is still accepted.
  const std::string full(kMaxIpAddressListLength - 4, 'a');
  // The old entry is 4 short of the limit, and a comma plus the three characters of b.c fill it.
  // With b.cd the total is one too many, so the single old entry goes and the new one stands
  // alone.
  EXPECT_EQ(AppendIpAddress(full, "b.c"), full + ",b.c");
  EXPECT_EQ(AppendIpAddress(full, "b.cd"), "b.cd");
  // An address that can never fit is not recorded.
  const std::string huge(kMaxIpAddressListLength + 1, '1');
  // The old entries must survive here: giving them up would not make room, as the address is too
  // long even for an empty list.
  EXPECT_EQ(AppendIpAddress("10.0.0.1", huge), "10.0.0.1");
}

// Gives each service test two users and two clients. The service is held in an optional because
// the database it is built from exists only once SetUp has run.
class UserSessionServiceTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp returns only from that method, so without this check the lines
    // below would go on to use a database that is not there.
    if (IsSkipped()) {
      return;
    }
    db_ptr_ = &Migrated();
    // Set before the first row is saved, so that times the database takes and times the service
    // takes come from the same clock.
    db().SetClock(clock_);
    service_.emplace(db(), *clock_, security::SystemRandomSource());
    user_ = AddUser("alice@example.test");
    otherUser_ = AddUser("bob@example.test");
    client_ = AddClient("first-client");
    secondClient_ = AddClient("second-client");
    // The tests that look for audit lines need this on; TearDown switches it off again so that the
    // setting does not leak into later tests.
    log::SetAuditEnabled(true);
  }

  void TearDown() override {
    log::SetAuditEnabled(false);
    DbTest::TearDown();
  }

  data::Database& db() { return *db_ptr_; }

  data::Id AddUser(const std::string& email) {
    data::User user;
    user.Subject = data::NewUuid();
    user.Email = email;
    user.Enabled = true;
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used in
    // a function that returns one. The id returned below is the one SaveUser writes into the
    // object.
    EXPECT_TRUE(db().SaveUser(user));
    return user.Id;
  }

  data::Id AddClient(const std::string& identifier) {
    data::Client client;
    client.ClientIdentifier = identifier;
    client.Enabled = true;
    client.AuthorizationCodeEnabled = true;
    client.DefaultAcrLevel = std::string(data::kAcrLevel1);
    EXPECT_TRUE(db().SaveClient(client));
    return client.Id;
  }

  // A clientId of 0 stands for client_, because a default argument cannot name a non-static
  // member. On failure the error is recorded and the caller gets an empty session.
  data::UserSession Start(data::Id userId, const char* remote, const char* userAgent,
                          data::Id clientId = 0) {
    auto s = service_->startNewUserSession(userId, clientId == 0 ? client_ : clientId, "pwd otp",
                                           data::AcrLevel::Level3, remote, userAgent);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : data::UserSession{};
  }

  data::UserSession Load(const std::string& identifier) {
    auto s = db().GetUserSessionBySessionIdentifier(identifier);
    // There are two layers to open: the outer one is empty when the query failed, the inner one
    // when no row has this identifier.
    EXPECT_TRUE(s && *s) << (s ? "absent" : s.error().Message());
    return s && *s ? **s : data::UserSession{};
  }

  std::vector<data::UserSession> SessionsOf(data::Id userId) {
    auto all = db().GetUserSessionsByUserId(userId);
    EXPECT_TRUE(all) << all.error().Message();
    return all ? *all : std::vector<data::UserSession>{};
  }

  // Looks the entry up by client id, so tests need not assume an order of Clients. The pointer
  // refers into s and is valid only as long as s is; it is null when the client has no entry.
  const data::UserSessionClient* EntryFor(const data::UserSession& s, data::Id clientId) {
    for (const auto& c : s.Clients) {
      if (c.ClientId == clientId) {
        return &c;
      }
    }
    return nullptr;
  }

  // Millisecond-aligned, as the database keeps times.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(TimePoint{} + std::chrono::milliseconds(1'705'223'103'123));
  data::Database* db_ptr_ = nullptr;
  std::optional<UserSessionService> service_;
  data::Id user_ = 0, otherUser_ = 0, client_ = 0, secondClient_ = 0;
};

TEST_P(UserSessionServiceTest, StartStoresTheSignInAndItsDevice) {
  LogCapture logs;
  const data::UserSession started = Start(user_, "203.0.113.5:41000", kChrome);
  EXPECT_EQ(started.SessionIdentifier.size(), 36u);
  EXPECT_EQ(started.SessionIdentifier.find_first_not_of("0123456789abcdef-"), std::string::npos);

  // Read back from the database, so the checks cover what was stored and not just what the service
  // returned.
  const data::UserSession s = Load(started.SessionIdentifier);
  EXPECT_EQ(s.UserId, user_);
  EXPECT_EQ(s.Started, clock_->Now());
  EXPECT_EQ(s.LastAccessed, clock_->Now());
  EXPECT_EQ(s.AuthTime, clock_->Now());
  EXPECT_EQ(s.AuthMethods, "pwd otp");
  EXPECT_EQ(s.AcrLevel, data::kAcrLevel3);
  EXPECT_EQ(s.IpAddress, "203.0.113.5");
  EXPECT_EQ(s.DeviceName, "Chrome 120.0.0");
  EXPECT_EQ(s.DeviceType, "Desktop");
  EXPECT_EQ(s.DeviceOS, "Windows 10");
  ASSERT_EQ(s.Clients.size(), 1u);
  EXPECT_EQ(s.Clients[0].ClientId, client_);
  EXPECT_EQ(s.Clients[0].Started, clock_->Now());
  EXPECT_EQ(s.Clients[0].LastAccessed, clock_->Now());
  EXPECT_TRUE(logs.Contains(R"(audit: started_new_user_session; details: {"clientId":)" +
                            std::to_string(client_) + R"(,"userId":)" + std::to_string(user_) +
                            "}"));

  const data::UserSession firefox = Load(Start(user_, "203.0.113.6", kFirefox).SessionIdentifier);
  EXPECT_EQ(firefox.IpAddress, "203.0.113.6");
  EXPECT_EQ(firefox.DeviceName, "Firefox 121.0");
  EXPECT_EQ(firefox.DeviceType, "Desktop");
  EXPECT_EQ(firefox.DeviceOS, "Linux");

  // A sign-in without an agent string still succeeds and gets a device type of its own.
  const data::UserSession odd = Load(Start(user_, "203.0.113.7", "").SessionIdentifier);
  EXPECT_EQ(odd.DeviceType, "unknown");
}

// Replacement needs user, device and address to match. Of the four earlier sessions only the first
// shares all three with the last sign-in; the others differ in the browser, the address or the
// user. The port changes each time and plays no part.
TEST_P(UserSessionServiceTest, ANewSignInReplacesTheSessionOfTheSameDeviceAndAddress) {
  const auto first = Start(user_, "203.0.113.5:41000", kChrome);
  const auto otherBrowser = Start(user_, "203.0.113.5:41001", kFirefox);
  const auto otherAddress = Start(user_, "198.51.100.9:5000", kChrome);
  const auto otherUser = Start(otherUser_, "203.0.113.5:41002", kChrome);
  clock_->Advance(std::chrono::minutes(5));
  const auto again = Start(user_, "203.0.113.5:42000", kChrome);

  std::vector<std::string> left;
  for (const auto& s : SessionsOf(user_)) {
    left.push_back(s.SessionIdentifier);
  }
  // Both lists are sorted because the identifiers are generated, so their order says nothing about
  // the order of the sign-ins.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {otherBrowser.SessionIdentifier,
                                       otherAddress.SessionIdentifier, again.SessionIdentifier};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(SessionsOf(otherUser_).size(), 1u) << "another user's session is not touched";
  auto gone = db().GetUserSessionBySessionIdentifier(first.SessionIdentifier);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // One client entry for each session left, three for user_ and one for otherUser_. A fifth would
  // mean that the replaced session left its entry behind.
  EXPECT_EQ(Count(db(), "user_session_clients"), 4);
}

TEST_P(UserSessionServiceTest, ASessionUsedFromSeveralAddressesIsNotReplaced) {
  const auto first = Start(user_, "203.0.113.5:41000", kChrome);
  ASSERT_TRUE(service_->bumpUserSession(first.SessionIdentifier, client_, "198.51.100.9:1"));
  Start(user_, "203.0.113.5:41001", kChrome);
  EXPECT_EQ(SessionsOf(user_).size(), 2u);
}

// Three uses, 30 seconds apart: the same client and address, then a new client from a new address,
// then the first client from that second address. The sign-in fields are checked last, after all
// three had a chance to change them.
TEST_P(UserSessionServiceTest, BumpRecordsTheUseAndKeepsTheSignIn) {
  const auto started = Start(user_, "10.0.0.10:1000", kChrome);
  const TimePoint signIn = clock_->Now();
  LogCapture logs;

  clock_->Advance(std::chrono::seconds(30));
  auto bumped = service_->bumpUserSession(started.SessionIdentifier, client_, "10.0.0.10:2000");
  ASSERT_TRUE(bumped) << bumped.error().Message();
  data::UserSession s = Load(started.SessionIdentifier);
  EXPECT_EQ(s.IpAddress, "10.0.0.10") << "the same address is not repeated";
  EXPECT_EQ(s.LastAccessed, clock_->Now());
  EXPECT_TRUE(logs.Contains(R"(audit: bumped_user_session; details: {"clientId":)" +
                            std::to_string(client_) + R"(,"userId":)" + std::to_string(user_) +
                            "}"));

  clock_->Advance(std::chrono::seconds(30));
  const TimePoint secondUse = clock_->Now();
  ASSERT_TRUE(service_->bumpUserSession(started.SessionIdentifier, secondClient_, "10.0.0.1"));
  s = Load(started.SessionIdentifier);
  EXPECT_EQ(s.IpAddress, "10.0.0.10,10.0.0.1");
  ASSERT_EQ(s.Clients.size(), 2u);
  ASSERT_TRUE(EntryFor(s, secondClient_));
  EXPECT_EQ(EntryFor(s, secondClient_)->Started, secondUse);
  EXPECT_EQ(EntryFor(s, secondClient_)->LastAccessed, secondUse);

  clock_->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(service_->bumpUserSession(started.SessionIdentifier, client_, "10.0.0.1:3"));
  s = Load(started.SessionIdentifier);
  ASSERT_EQ(s.Clients.size(), 2u);
  // An existing entry keeps its start, here 90 seconds before the use just recorded, and only its
  // last access moves.
  EXPECT_EQ(EntryFor(s, client_)->Started, signIn);
  EXPECT_EQ(EntryFor(s, client_)->LastAccessed, clock_->Now());
  EXPECT_EQ(EntryFor(s, secondClient_)->LastAccessed, secondUse) << "only the client in use";
  EXPECT_EQ(s.IpAddress, "10.0.0.10,10.0.0.1");

  EXPECT_EQ(s.Started, signIn);
  EXPECT_EQ(s.AuthTime, signIn);
  EXPECT_EQ(s.AcrLevel, data::kAcrLevel3);
  EXPECT_EQ(s.AuthMethods, "pwd otp");
}

TEST_P(UserSessionServiceTest, BumpNeverOutgrowsTheAddressColumn) {
  const auto started = Start(user_, "10.0.0.1:1", kChrome);
  // Each address has 14 characters, so with commas and the first address the untrimmed list would
  // reach 8 + 60 * 15 = 908, well over the limit.
  for (int i = 0; i < 60; ++i) {
    const std::string address = "2001:db8::" + std::to_string(1000 + i);
    auto bumped =
        service_->bumpUserSession(started.SessionIdentifier, client_, "[" + address + "]:443");
    ASSERT_TRUE(bumped) << i << ": " << bumped.error().Message();
  }
  const data::UserSession s = Load(started.SessionIdentifier);
  EXPECT_LE(s.IpAddress.size(), kMaxIpAddressListLength);
  // The comma in front shows that older entries are still there: trimming removes as many as
  // needed, not the whole list.
  EXPECT_TRUE(s.IpAddress.ends_with(",2001:db8::1059")) << s.IpAddress;
  EXPECT_EQ(s.IpAddress.find("10.0.0.1"), std::string::npos) << "the oldest entries made room";
}

// For the database a missing row is a successful lookup with no value; the service turns it into
// an error and does not start a new session.
TEST_P(UserSessionServiceTest, BumpOfAVanishedSessionFails) {
  auto bumped = service_->bumpUserSession("00000000-0000-4000-8000-000000000000", client_, "");
  ASSERT_FALSE(bumped);
  EXPECT_EQ(bumped.error().Message(),
            "Unexpected: can't bump user session because user session is nil");
}

QUILLORA_DB_TEST_SUITE(UserSessionServiceTest);

}  // namespace
}  // namespace quillora::core
