/*
 * Covers the state that is carried through a sign-in. Tests fill the raw text fields of an
 * AuthContext and check what its methods make of them: a normalised scope, a parsed max_age, the
 * requested ACR levels, and the level finally recorded. The same object is written as JSON and
 * read back, with its time in RFC 3339 form, and FullContext supplies a well-filled one for that
 * and for CreateCodeInput. The last test fixes how ErrNoAuthContext is told apart from other
 * errors.
 */
#include "core/auth/auth_context.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "data/enums.hpp"

namespace quillora::core {
namespace {

using data::AcrLevel;
using std::chrono::nanoseconds;

// These are std::string objects so that the tables can join them with +, as in kL3 + " " + kL1.
const std::string kL1(data::kAcrLevel1);
const std::string kL2(data::kAcrLevel2);
const std::string kL3(data::kAcrLevel3);

// The text is split at whitespace, vertical tab and form feed included, and joined again with
// single spaces. A repeated entry keeps its first position: "backend:read openid backend:read"
// gives "backend:read openid".
TEST(AuthContextTest, SetScopeFoldsBlanksAndDropsDuplicates) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"openid  profile openid", "openid profile"},
      {"  openid\tprofile  openid email ", "openid profile email"},
      {"openid\n\r\v\fprofile", "openid profile"},
      {"", ""},
      {" \t \n ", ""},
      {"backend:read openid backend:read", "backend:read openid"},
      // Exact comparison: letter case makes a different scope.
      {"openid OpenID", "openid OpenID"},
  };
  for (const auto& c : cases) {
    AuthContext ctx;
    // The old value shows that SetScope replaces the scope instead of adding to it, even when the
    // input is empty.
    ctx.Scope = "stale";
    ctx.SetScope(c.in);
    EXPECT_EQ(ctx.Scope, c.out) << "input: [" << c.in << "]";
  }
}

// Entries are compared whole, so "open" is not found in "openid profile", nor is the two-entry
// text "openid profile" itself. An empty name is never found, not even in an empty scope.
TEST(AuthContextTest, HasScopeMatchesWholeEntries) {
  AuthContext ctx;
  ctx.Scope = "openid profile";
  EXPECT_TRUE(ctx.HasScope("openid"));
  EXPECT_TRUE(ctx.HasScope("profile"));
  EXPECT_FALSE(ctx.HasScope("open"));
  EXPECT_FALSE(ctx.HasScope("openid profile"));
  EXPECT_FALSE(ctx.HasScope(""));
  ctx.Scope = "";
  EXPECT_FALSE(ctx.HasScope("openid"));
  EXPECT_FALSE(ctx.HasScope(""));
}

// The whole text has to be a decimal number that fits a signed 64-bit integer; a sign and leading
// zeros are allowed, blanks are not. One above INT64_MAX gives nullopt instead of wrapping or
// being clamped. Negative numbers come through as they are. An empty and an unreadable max_age
// give the same nullopt, so a caller cannot tell them apart.
TEST(AuthContextTest, ParseRequestedMaxAge) {
  const struct {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"300", 300},
      {"0", 0},
      {"-1", -1},
      {"+15", 15},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 300", std::nullopt},
      {"300 ", std::nullopt},
      {"3e2", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    AuthContext ctx;
    ctx.MaxAge = c.in;
    EXPECT_EQ(ctx.ParseRequestedMaxAge(), c.out) << "max_age: [" << c.in << "]";
  }
}

// Words that are not levels are dropped and a repeated level keeps its first place: level 2, foo,
// level 1, level 2 gives Level2, Level1. A bare "2" is not a level, because only the full
// identifier counts.
TEST(AuthContextTest, ParseRequestedAcrValuesKeepsRequestOrderOnce) {
  const struct {
    std::string in;
    std::vector<AcrLevel> out;
  } cases[] = {
      {kL3 + " " + kL1, {AcrLevel::Level3, AcrLevel::Level1}},
      {kL1 + " " + kL1, {AcrLevel::Level1}},
      {"  " + kL2 + "\t foo " + kL1 + " " + kL2 + " ", {AcrLevel::Level2, AcrLevel::Level1}},
      {"2", {}},
      {"foo", {}},
      {"", {}},
      {"   ", {}},
      // Values are exact: no case folding.
      {"URN:QUILLORA:PWD", {}},
  };
  for (const auto& c : cases) {
    AuthContext ctx;
    ctx.RequestedAcrValues = c.in;
    EXPECT_EQ(ctx.ParseRequestedAcrValues(), c.out) << "acr_values: [" << c.in << "]";
  }
}

// The first recognised value wins, not the highest: level 1 followed by level 3 targets Level1.
// Unknown words are passed over, and when none is recognised, as with "2", the client's default
// decides, here Level2.
TEST(AuthContextTest, TargetLevelIsFirstRequestedValueElseClientDefault) {
  data::Client client;
  client.DefaultAcrLevel = kL2;
  const struct {
    std::string acrValues;
    AcrLevel target;
  } cases[] = {
      {kL3 + " " + kL1, AcrLevel::Level3},
      {kL1 + " " + kL3, AcrLevel::Level1},
      {"foo " + kL1, AcrLevel::Level1},
      {"2", AcrLevel::Level2},
      {"", AcrLevel::Level2},
  };
  for (const auto& c : cases) {
    AuthContext ctx;
    ctx.RequestedAcrValues = c.acrValues;
    auto target = GetTargetAcrLevel(ctx, client);
    ASSERT_TRUE(target) << target.error().Message();
    EXPECT_EQ(*target, c.target) << "acr_values: [" << c.acrValues << "]";
  }

  // With no requested level the client's default has to be used, and one that cannot be parsed is
  // an error naming the bad text, not a silent fallback to some level.
  client.DefaultAcrLevel = "level-two";
  auto target = GetTargetAcrLevel(AuthContext{}, client);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().Message(), "invalid ACR level level-two");
}

// The recorded level is the higher of target and session level. A target of Level1 in a level 3
// session records level 3, so a modest request does not lose what the session already reached.
TEST(AuthContextTest, SetAcrLevelNeverGoesBelowTheSessionLevel) {
  const struct {
    AcrLevel target;
    std::optional<std::string> sessionLevel;
    std::string result;
  } cases[] = {
      {AcrLevel::Level1, std::nullopt, kL1}, {AcrLevel::Level2, std::nullopt, kL2},
      {AcrLevel::Level3, std::nullopt, kL3}, {AcrLevel::Level1, kL1, kL1},
      {AcrLevel::Level1, kL2, kL2},          {AcrLevel::Level1, kL3, kL3},
      {AcrLevel::Level2, kL1, kL2},          {AcrLevel::Level2, kL2, kL2},
      {AcrLevel::Level2, kL3, kL3},          {AcrLevel::Level3, kL1, kL3},
      {AcrLevel::Level3, kL2, kL3},          {AcrLevel::Level3, kL3, kL3},
  };
  for (const auto& c : cases) {
    std::optional<data::UserSession> session;
    // No level in the row means no session at all, which is not the same as a session with an
    // empty level.
    if (c.sessionLevel) {
      session.emplace();
      session->AcrLevel = *c.sessionLevel;
    }
    AuthContext ctx;
    auto set = ctx.SetAcrLevel(c.target, session);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(ctx.AcrLevel, c.result)
        << "target " << data::String(c.target) << ", session " << c.sessionLevel.value_or("none");
  }
}

// The failure leaves the context as it was: AcrLevel still reads "before". The level must
// therefore be checked before anything is written.
TEST(AuthContextTest, SetAcrLevelRefusesAnUnknownSessionLevel) {
  data::UserSession session;
  session.AcrLevel = "urn:quillora:otp";
  AuthContext ctx;
  ctx.AcrLevel = "before";
  auto set = ctx.SetAcrLevel(AcrLevel::Level1, session);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), "invalid ACR level urn:quillora:otp");
  EXPECT_EQ(ctx.AcrLevel, "before");
}

// Several values are hard on a JSON codec: quotes, angle brackets and an ampersand in State, a
// non-ASCII letter in Nonce, a time with nanoseconds, and the largest unsigned 64-bit UserId,
// which would lose digits if it passed through a double.
AuthContext FullContext() {
  AuthContext c;
  c.ClientId = "test-client";
  c.RedirectURI = "https://app.example/cb?x=1";
  c.ResponseType = "code";
  c.CodeChallengeMethod = "S256";
  c.CodeChallenge = std::string(43, 'c');
  c.ResponseMode = "form_post";
  c.Scope = "openid profile backend:read";
  c.ConsentedScope = "openid backend:read";
  c.MaxAge = "300";
  c.RequestedAcrValues = kL2;
  c.State = "st<a>te&\"quote\"";
  c.Nonce = "n\u00e9once";
  c.UserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";
  c.IpAddress = "[2001:db8::1]:443";
  c.AcrLevel = kL2;
  c.AuthMethods = "pwd otp";
  c.AuthTime = data::TimePoint{} + std::chrono::seconds(1705223103) + nanoseconds(123456789);
  c.UserId = 18446744073709551615ull;
  c.AuthCompleted = true;
  return c;
}

// The second half matters for the defaults: an untouched context, with its default AuthTime and
// empty strings, has to come back equal as well.
TEST(AuthContextTest, JsonRoundTripKeepsEveryField) {
  const AuthContext original = FullContext();
  auto decoded = DecodeAuthContext(EncodeAuthContext(original));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, original);

  const AuthContext empty;
  auto decodedEmpty = DecodeAuthContext(EncodeAuthContext(empty));
  ASSERT_TRUE(decodedEmpty) << decodedEmpty.error().Message();
  EXPECT_EQ(*decodedEmpty, empty);
}

// The exact text is fixed, so renaming or reordering a member fails here even when a round trip
// would still succeed. Unset strings are written as "" and not left out. The 120000000 nanoseconds
// appear as ".12", without trailing zeros.
TEST(AuthContextTest, JsonNamesEveryMemberInFieldOrder) {
  AuthContext c;
  c.ClientId = "a";
  c.UserId = 42;
  c.AuthCompleted = true;
  c.AuthTime = data::TimePoint{} + std::chrono::seconds(1705223103) + nanoseconds(120000000);
  EXPECT_EQ(EncodeAuthContext(c),
            R"({"ClientId":"a","RedirectURI":"","ResponseType":"","CodeChallengeMethod":"",)"
            R"("CodeChallenge":"","ResponseMode":"","Scope":"","ConsentedScope":"","MaxAge":"",)"
            R"("RequestedAcrValues":"","State":"","Nonce":"","UserAgent":"","IpAddress":"",)"
            R"("AcrLevel":"","AuthMethods":"","AuthTime":"2024-01-14T09:05:03.12Z",)"
            R"("UserId":42,"AuthCompleted":true,"Prompt":"","LoginHint":""})");
}

// A missing member and a null one both leave the field at its default, and an unknown member is
// skipped whatever its type, here an array.
TEST(AuthContextTest, DecodeToleratesMissingAndNullMembers) {
  auto decoded = DecodeAuthContext(
      R"({"ClientId":"c","UserId":7,"Scope":null,"AuthTime":null,"Unknown":[1,2]})");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  AuthContext expected;
  expected.ClientId = "c";
  expected.UserId = 7;
  EXPECT_EQ(*decoded, expected);

  auto bare = DecodeAuthContext("{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, AuthContext{});
}

// Types are not converted: "7" is no UserId and "true" is no boolean. UserId is unsigned and
// whole, so -1 and 1.5 fail too.
TEST(AuthContextTest, DecodeRefusesMalformedText) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"("text")",
      R"({"ClientId":5})",
      R"({"UserId":"7"})",
      R"({"UserId":-1})",
      R"({"UserId":1.5})",
      R"({"AuthCompleted":"true"})",
      R"({"AuthTime":"yesterday"})",
      R"({"AuthTime":"2024-01-14 09:05:03Z"})",
  };
  for (const char* text : cases) {
    auto decoded = DecodeAuthContext(text);
    ASSERT_FALSE(decoded) << text;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this prefix.
    EXPECT_EQ(decoded.error().Message().rfind("unable to decode auth context: ", 0), 0u)
        << decoded.error().Message();
  }
}

// Output is in UTC, with only as many fraction digits as needed. A time one millisecond before
// 1970 has to round down to the earlier second, giving 23:59:59.999 and not a negative fraction.
TEST(AuthContextTest, Rfc3339FormatsUtcAndReadsAnyOffset) {
  const auto t = data::TimePoint{} + std::chrono::seconds(1705223103);
  EXPECT_EQ(FormatRfc3339(t), "2024-01-14T09:05:03Z");
  EXPECT_EQ(FormatRfc3339(t + nanoseconds(1)), "2024-01-14T09:05:03.000000001Z");
  EXPECT_EQ(FormatRfc3339(t + nanoseconds(500000000)), "2024-01-14T09:05:03.5Z");
  EXPECT_EQ(FormatRfc3339(data::TimePoint{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(data::TimePoint{} - std::chrono::milliseconds(1)),
            "1969-12-31T23:59:59.999Z");

  // Offsets are removed on reading: 04:35:03.5 at -04:30 is 09:05:03.5 UTC. A tenth fraction digit
  // is accepted but does not change the result.
  const struct {
    const char* text;
    data::TimePoint t;
  } reads[] = {
      {"2024-01-14T09:05:03Z", t},
      {"2024-01-14t09:05:03z", t},
      {"2024-01-14T10:05:03+01:00", t},
      {"2024-01-14T04:35:03.5-04:30", t + nanoseconds(500000000)},
      {"2024-01-14T09:05:03.1234567891Z", t + nanoseconds(123456789)},
  };
  for (const auto& r : reads) {
    auto parsed = ParseRfc3339(r.text);
    ASSERT_TRUE(parsed) << r.text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, r.t) << r.text;
  }
  // These fail on an impossible date or hour, a missing zone, a dot without digits, an offset
  // without a colon, or trailing text. The year 9999 is well formed but refused: a signed 64-bit
  // count of nanoseconds from 1970 ends in 2262.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-01-14T24:00:00Z", "2024-01-14T09:05:03",
                          "2024-01-14T09:05:03.Z", "2024-01-14T09:05:03+0100",
                          "9999-01-01T00:00:00Z", "2024-01-14T09:05:03Z "}) {
    EXPECT_FALSE(ParseRfc3339(bad)) << bad;
  }
}

// CreateCodeInput is an AuthContext with a session identifier added. The cast compares just the
// inherited part, and the inherited methods work on it directly.
TEST(AuthContextTest, CreateCodeInputCarriesTheContextAndSession) {
  CreateCodeInput input(FullContext(), "0b9f3a52-5f0e-4a44-9c57-1b9c3b2a6e11");
  EXPECT_EQ(static_cast<const AuthContext&>(input), FullContext());
  EXPECT_EQ(input.SessionIdentifier, "0b9f3a52-5f0e-4a44-9c57-1b9c3b2a6e11");
  input.SetScope("openid  openid email");
  EXPECT_EQ(input.Scope, "openid email");
  EXPECT_TRUE(input.HasScope("email"));
}

// Wrap puts its text and ": " in front of the message but keeps the identity that Is looks for.
// Code that reacts to this error has to use Is, since the text alone proves nothing.
TEST(AuthContextTest, NoAuthContextIsRecognisedByIdentityThroughWrapping) {
  const Error missing = Error(ErrNoAuthContext).Wrap("unable to read the auth context");
  EXPECT_TRUE(missing.Is(ErrNoAuthContext));
  EXPECT_EQ(missing.Message(),
            "unable to read the auth context: unable to find auth context in session");
  // The same text built by hand is a different error.
  EXPECT_FALSE(Error("unable to find auth context in session").Is(ErrNoAuthContext));
  // Turning the error into a failed Status changes neither its identity nor its message.
  Status failed = Fail(ErrNoAuthContext);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrNoAuthContext));
  EXPECT_EQ(failed.error().Message(), "unable to find auth context in session");
}

}  // namespace
}  // namespace quillora::core
