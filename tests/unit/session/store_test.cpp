/*
 * Exercises the database-backed session store end to end: a session is saved to a row in
 * `http_sessions`, the cookie that Save returns is handed back to New, and the outcome is compared
 * with the row and the clock. The stores a test creates share one database and one manual clock,
 * so they differ only in keys and maximum age, and time moves only when a test advances it. Expiry
 * can therefore be checked to the exact second without sleeping. Two ages matter throughout: the
 * cookie's own, limited to thirty days, and the row's, set by the store's maximum age.
 */
#include "session/store.hpp"

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "unit/data/db_fixture.hpp"

namespace quillora::session {
namespace {

using data::testing::MigratedDbTest;
using std::chrono::hours;
using std::chrono::seconds;

const TimePoint kStart = TimePoint(seconds(1700000000));
// 2 * 365 * 86400 seconds, ignoring leap days.
constexpr std::int64_t kTwoYears = 63072000;

// The same fill gives equal keys, so stores built with it can read each other's cookies; a
// different fill gives a store that cannot. Keys('a') is 64 times 'a' and 32 times 'b'.
CodecKeys Keys(char fill) {
  return {std::string(64, fill), std::string(32, static_cast<char>(fill + 1))};
}

class SessionStoreTest : public MigratedDbTest {
 protected:
  void SetUpDatabase() override { store_ = MakeStore(Keys('a')); }

  // A failed Create is recorded as a test failure and gives null. The message is streamed only
  // when the expectation fails, so error() is not touched on success.
  std::unique_ptr<DatabaseSessionStore> MakeStore(CodecKeys keys, std::int64_t maxAge = kTwoYears) {
    StoreConfig config;
    config.maxAge = maxAge;
    config.keys = {std::move(keys)};
    auto store = DatabaseSessionStore::Create(*db_, std::move(config), clock_);
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  // Saves a new session holding `values`; returns the cookie value.
  std::string SaveNew(const DatabaseSessionStore& store, Values values) {
    Session s = store.New(std::nullopt).session;
    s.values = std::move(values);
    Result<SessionCookie> cookie = store.Save(s);
    EXPECT_TRUE(cookie) << cookie.error().Message();
    return cookie ? cookie->value : "";
  }

  // Reads the row directly, bypassing the store. A failed query and an absent row both come back
  // as nullopt, but only the query also fails the test. The id must be numeric, since std::stoull
  // throws otherwise.
  std::optional<data::HttpSession> Row(const std::string& id) {
    auto row = db_->WithSession("unable to read test row", [&](data::Connection& c) {
      return c.First<data::HttpSession>("WHERE id = :id", std::stoull(id));
    });
    EXPECT_TRUE(row) << row.error().Message();
    return row ? *row : std::nullopt;
  }

  // A loaded session carries these three timestamps among its values, while the map given to Save
  // does not, so they are removed before the two are compared.
  static Values WithoutTimes(Values v) {
    v.erase("created_on");
    v.erase("modified_on");
    v.erase("expires_on");
    return v;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  std::unique_ptr<DatabaseSessionStore> store_;
};

TEST_P(SessionStoreTest, SavesAndLoadsEveryValueKind) {
  LoadedSession fresh = store_->New(std::nullopt);
  EXPECT_FALSE(fresh.error);
  EXPECT_TRUE(fresh.session.isNew);
  EXPECT_TRUE(fresh.session.id.empty());
  EXPECT_EQ(fresh.session.Name(), "quillora");

  Session& s = fresh.session;
  // One value of each kind, picked to expose lossy storage: quotes and a non-ASCII character in
  // the string, and a time with nanoseconds that rounding would change.
  s.values = {
      {"AuthContext", std::string("{\"clientId\":\"c\"} \xc3\xa9")},
      {"RedirToAuthorizeCount", std::int64_t{2}},
      {"When", kStart + std::chrono::nanoseconds(123456789)},
      {"Jwt", Record{"TokenResponse", {{"access_token", "a.b.c"}, {"expires_in", 300}}}},
  };
  s.AddFlash("savedSuccessfully");
  s.AddFlash("savedSuccessfully");
  // Copied before Save, so the later comparison is against what the test put in, whatever Save
  // does to the session.
  const Values saved = s.values;

  Result<SessionCookie> cookie = store_->Save(s);
  ASSERT_TRUE(cookie) << cookie.error().Message();
  EXPECT_EQ(cookie->name, "quillora");
  EXPECT_EQ(cookie->path, "/");
  EXPECT_EQ(cookie->maxAge, kTwoYears);
  EXPECT_EQ(cookie->expires, kStart + seconds(kTwoYears));
  EXPECT_TRUE(cookie->httpOnly);
  EXPECT_FALSE(cookie->secure);
  EXPECT_EQ(cookie->sameSite, SameSite::Lax);
  EXPECT_TRUE(cookie->domain.empty());
  EXPECT_FALSE(s.isNew);
  EXPECT_FALSE(s.id.empty());
  EXPECT_EQ(Count(*db_, "http_sessions"), 1);
  auto row = Row(s.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ExpiresOn, kStart + seconds(kTwoYears));
  EXPECT_EQ(row->Data.find("a.b.c"), std::string::npos) << "stored values are encrypted";

  LoadedSession loaded = store_->New(cookie->value);
  ASSERT_FALSE(loaded.error) << loaded.error->Message();
  EXPECT_FALSE(loaded.session.isNew);
  EXPECT_EQ(loaded.session.id, s.id);
  EXPECT_EQ(WithoutTimes(loaded.session.values), saved);
  EXPECT_EQ(loaded.session.values.at("created_on"), Value(kStart));
  EXPECT_EQ(loaded.session.values.at("modified_on"), Value(kStart));
  EXPECT_EQ(loaded.session.values.at("expires_on"), Value(kStart + seconds(kTwoYears)));

  // A notice shows once: taking it and saving leaves none for the next request.
  EXPECT_EQ(loaded.session.Flashes("savedSuccessfully"),
            (std::vector<std::string>{"true", "true"}));
  // Reading the flashes already removed them from the session in memory; the save below is what
  // removes them from the row.
  EXPECT_TRUE(loaded.session.Flashes("savedSuccessfully").empty());
  ASSERT_TRUE(store_->Save(loaded.session));
  // The first cookie still works here because it carries the row's id, not the values, and saving
  // a loaded session keeps that id.
  LoadedSession again = store_->New(cookie->value);
  EXPECT_TRUE(again.session.Flashes("savedSuccessfully").empty());
  EXPECT_EQ(again.session.values.at("RedirToAuthorizeCount"), Value(std::int64_t{2}));
}

TEST_P(SessionStoreTest, UndecodableCookiesAreReported) {
  const std::string good = SaveNew(*store_, {{"k", std::string("v")}});
  auto otherKeys = MakeStore(Keys('x'));
  std::string tampered = good;
  // Always changes the middle character: an 'A' becomes 'B' and anything else becomes 'A'.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::function<std::string()> cookie;
  };
  const std::vector<Case> cases = {
      {"made with other keys", [&] { return SaveNew(*otherKeys, {}); }},
      {"tampered", [&] { return tampered; }},
      {"not an encoding at all", [] { return std::string("garbage!"); }},
      {"empty", [] { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedSession loaded = store_->New(c.cookie());
    EXPECT_TRUE(loaded.CookieUndecodable());
    EXPECT_TRUE(loaded.session.isNew);
    EXPECT_TRUE(loaded.session.id.empty());
    EXPECT_TRUE(loaded.session.values.empty());
  }
  // The untouched cookie still loads, so the failures above come from the cookies and not from the
  // store or its row.
  EXPECT_FALSE(store_->New(good).error);
}

TEST_P(SessionStoreTest, CookiesExpireThirtyDaysAfterTheLastSave) {
  const std::string cookie = SaveNew(*store_, {{"k", std::string("v")}});
  clock_->Advance(hours(24 * 29));
  LoadedSession loaded = store_->New(cookie);
  ASSERT_FALSE(loaded.error);
  EXPECT_FALSE(loaded.session.isNew);

  // Saving renews the cookie's timestamp; the old cookie still ages out.
  Result<SessionCookie> renewed = store_->Save(loaded.session);
  ASSERT_TRUE(renewed);
  // The first cookie is now 29 + 2 = 31 days old and past the limit, while the renewed one is 2
  // days old. The row lasts two years, so only the cookie's age can decide the result.
  clock_->Advance(hours(24 * 2));
  EXPECT_TRUE(store_->New(cookie).CookieUndecodable());
  EXPECT_FALSE(store_->New(renewed->value).error);
}

// Here the cookie itself decodes but leads to no usable session. That is not reported as an error:
// New returns an empty new session that still holds the id from the cookie.
TEST_P(SessionStoreTest, LoadFailuresGiveAnEmptySessionKeepingTheId) {
  // Uses the same keys as store_, so store_ can decode its cookies, but its rows expire after an
  // hour.
  auto shortLived = MakeStore(Keys('a'), 3600);
  // Built with the store's keys and clock, this codec lets the test read the id inside a cookie
  // and make a valid cookie around an id that no row could have.
  Result<ValueCodec> codec = ValueCodec::Create({Keys('a')}, *clock_);
  ASSERT_TRUE(codec);

  struct Case {
    const char* name;
    // Returns the cookie to present after breaking the stored session.
    std::function<std::string()> setUp;
  };
  const std::vector<Case> cases = {
      {"row deleted",
       [&] {
         const std::string cookie = SaveNew(*store_, {{"k", std::string("v")}});
         Sql(*db_, "DELETE FROM http_sessions");
         return cookie;
       }},
      {"row expired",
       [&] {
         const std::string cookie = SaveNew(*shortLived, {{"k", std::string("v")}});
         // Two hours outlast the 3600-second row but not the thirty-day cookie, so only the row
         // has expired. The clock is shared and stays advanced for the cases that follow.
         clock_->Advance(hours(2));
         return cookie;
       }},
      {"data unreadable",
       [&] {
         const std::string cookie = SaveNew(*store_, {{"k", std::string("v")}});
         Sql(*db_, "UPDATE http_sessions SET data = 'not encoded'");
         return cookie;
       }},
      {"id not a number", [&] { return *codec->Encode("quillora", "abc"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cookie = c.setUp();
    const std::string id = *codec->Decode("quillora", cookie);
    LoadedSession loaded = store_->New(cookie);
    EXPECT_FALSE(loaded.error);
    EXPECT_TRUE(loaded.session.isNew);
    EXPECT_EQ(loaded.session.id, id);
    EXPECT_TRUE(loaded.session.values.empty());

    // The next save starts a row of its own.
    loaded.session.values["k"] = std::string("again");
    Result<SessionCookie> saved = store_->Save(loaded.session);
    ASSERT_TRUE(saved) << saved.error().Message();
    // Because the session is marked new, Save assigns a fresh id instead of reusing the one kept
    // from the cookie.
    EXPECT_NE(loaded.session.id, id);
    EXPECT_EQ(store_->New(saved->value).session.values.at("k"), Value(std::string("again")));
  }
}

TEST_P(SessionStoreTest, EverySaveSlidesTheExpiryForward) {
  const std::string cookie = SaveNew(*store_, {});
  clock_->Advance(hours(24));
  LoadedSession loaded = store_->New(cookie);
  ASSERT_FALSE(loaded.session.isNew);
  Result<SessionCookie> saved = store_->Save(loaded.session);
  ASSERT_TRUE(saved) << saved.error().Message();

  const TimePoint now = kStart + hours(24);
  EXPECT_EQ(saved->expires, now + seconds(kTwoYears));
  auto row = Row(loaded.session.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->CreatedAt, kStart);
  EXPECT_EQ(row->UpdatedAt, now);
  EXPECT_EQ(row->ExpiresOn, now + seconds(kTwoYears));
  EXPECT_EQ(Count(*db_, "http_sessions"), 1);

  // A second save within the same request keeps the creation time.
  clock_->Advance(seconds(1));
  ASSERT_TRUE(store_->Save(loaded.session));
  EXPECT_EQ(Row(loaded.session.id)->CreatedAt, kStart);
}

// Unlike a session marked new, one that was loaded keeps its id even when its row has vanished, so
// the cookie the browser already holds goes on working.
TEST_P(SessionStoreTest, SaveRewritesARowRemovedSinceLoading) {
  const std::string cookie = SaveNew(*store_, {{"k", std::string("v")}});
  LoadedSession loaded = store_->New(cookie);
  ASSERT_FALSE(loaded.session.isNew);
  Sql(*db_, "DELETE FROM http_sessions");

  const std::string id = loaded.session.id;
  ASSERT_TRUE(store_->Save(loaded.session));
  EXPECT_EQ(loaded.session.id, id);
  EXPECT_EQ(store_->New(cookie).session.values.at("k"), Value(std::string("v")));
}

TEST_P(SessionStoreTest, ZeroMaxAgeDeletesTheSession) {
  const std::string cookie = SaveNew(*store_, {{"k", std::string("v")}});
  LoadedSession loaded = store_->New(cookie);
  loaded.session.options.maxAge = 0;
  Result<SessionCookie> expired = store_->Save(loaded.session);
  ASSERT_TRUE(expired) << expired.error().Message();
  EXPECT_EQ(expired->value, "");
  EXPECT_EQ(expired->maxAge, 0);
  // An expiry one day before the current clock time, together with the empty value, makes the
  // browser drop its cookie.
  EXPECT_EQ(expired->expires, kStart - hours(24));
  EXPECT_EQ(Count(*db_, "http_sessions"), 0);
}

TEST_P(SessionStoreTest, ValuesTooLargeToEncodeAreNotSaved) {
  Session s = store_->New(std::nullopt).session;
  s.values["big"] = std::string(70000, 'x');
  // Save has to fail without leaving a row behind, which the count below confirms.
  EXPECT_FALSE(store_->Save(s));
  EXPECT_EQ(Count(*db_, "http_sessions"), 0);
}

TEST_P(SessionStoreTest, SweepDeletesOnlyExpiredRows) {
  auto shortLived = MakeStore(Keys('a'), 60);
  const std::string gone = SaveNew(*shortLived, {{"k", std::string("short")}});
  const std::string kept = SaveNew(*store_, {{"k", std::string("long")}});

  // Nothing is due yet, as the short-lived row has 60 seconds left. After 61 seconds it alone is
  // deleted, although store_ did not write it: the sweep goes by each row's own expiry.
  Result<long long> deleted = store_->DeleteExpired();
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(*deleted, 0);

  clock_->Advance(seconds(61));
  deleted = store_->DeleteExpired();
  ASSERT_TRUE(deleted) << deleted.error().Message();
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(Count(*db_, "http_sessions"), 1);
  EXPECT_TRUE(store_->New(gone).session.isNew);
  EXPECT_EQ(store_->New(kept).session.values.at("k"), Value(std::string("long")));
}

TEST_P(SessionStoreTest, BackgroundSweepRunsUntilStopped) {
  auto shortLived = MakeStore(Keys('a'), 60);
  SaveNew(*shortLived, {});
  // Done before the task starts, so the very first sweep already finds the row expired. The sweep
  // interval runs in real time, whereas expiry follows the manual clock.
  clock_->Advance(seconds(61));

  std::unique_ptr<CleanupTask> task = store_->Cleanup(std::chrono::milliseconds(1));
  ASSERT_TRUE(task->WaitForSweeps(1, std::chrono::minutes(1)));
  EXPECT_EQ(Count(*db_, "http_sessions"), 0);

  // A failing sweep is logged and the next one still runs.
  data::testing::LogCapture logs;
  Sql(*db_, "DROP TABLE http_sessions");
  const std::uint64_t before = task->Sweeps();
  // One sweep may have run its query before the table was dropped and be counted only afterwards,
  // so a single further sweep would prove nothing. Waiting for two ensures one ran without the
  // table, and shows that failed sweeps are counted too.
  ASSERT_TRUE(task->WaitForSweeps(before + 2, std::chrono::minutes(1)));
  EXPECT_TRUE(logs.Contains("WRN unable to sweep expired http sessions"));

  EXPECT_FALSE(task->Stopped());
  task->RequestStop();
  task->WaitStopped();
  EXPECT_TRUE(task->Stopped());
}

TEST_P(SessionStoreTest, SweepIntervalDefaultsToFiveMinutesAndStopsAtOnce) {
  for (auto interval : {std::chrono::milliseconds(0), std::chrono::milliseconds(-5)}) {
    std::unique_ptr<CleanupTask> task = store_->Cleanup(interval);
    EXPECT_EQ(task->Interval(), std::chrono::minutes(5));
    task->RequestStop();
    task->WaitStopped();
    // A count of zero shows that the first sweep waits for the interval to pass and that a stop
    // request cuts that wait short.
    EXPECT_EQ(task->Sweeps(), 0u);
  }
  // Dropping the handle stops a sweep that was never asked to.
  store_->Cleanup(std::chrono::hours(1)).reset();
}

TEST_P(SessionStoreTest, ConcurrentSavesOfDifferentSessions) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5;
  // Sized up front so that each thread appends only to its own inner vector and no lock is needed.
  std::vector<std::vector<std::string>> cookies(kThreads);
  {
    // The jthreads join when this scope ends, so all cookies are in place before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          Session s = store_->New(std::nullopt).session;
          // Unique per save, since i stays below 100: thread 3, save 2 stores 302. A mix-up
          // between sessions would show as a wrong number.
          s.values["n"] = std::int64_t{t * 100 + i};
          Result<SessionCookie> saved = store_->Save(s);
          EXPECT_TRUE(saved) << saved.error().Message();
          if (saved) {
            cookies[t].push_back(saved->value);
          }
        }
      });
    }
  }
  std::set<std::string> ids;
  for (int t = 0; t < kThreads; ++t) {
    // A failed save leaves its thread's list short, so this must stop the test before the loop
    // indexes past the end.
    ASSERT_EQ(cookies[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) {
      LoadedSession loaded = store_->New(cookies[t][i]);
      ASSERT_FALSE(loaded.session.isNew);
      EXPECT_EQ(loaded.session.values.at("n"), Value(std::int64_t{t * 100 + i}));
      ids.insert(loaded.session.id);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(Count(*db_, "http_sessions"), kThreads * kPerThread);
}

QUILLORA_DB_TEST_SUITE(SessionStoreTest);

}  // namespace
}  // namespace quillora::session
