/*
 * Tests the codec that turns session values into one base64url text and back. Values are first
 * serialised to tagged JSON; Encode then encrypts and authenticates that text under a name, with a
 * timestamp and an IV, and Decode undoes this or returns an error. The fixture supplies a codec
 * with one key pair and a clock that is set by hand, so expiry can be tested without waiting.
 * Tests of key handling build further codecs from other key pairs.
 */
#include "session/codec.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "security/crypto.hpp"

namespace quillora::session {
namespace {

using std::chrono::seconds;

const TimePoint kStart = TimePoint(seconds(1700000000));

// Keys('a') is 64 times a for authentication and 32 times b for encryption, so Keys('k') shares
// neither key with it.
CodecKeys Keys(char fill) {
  return {std::string(64, fill), std::string(32, static_cast<char>(fill + 1))};
}

class CodecTest : public ::testing::Test {
 protected:
  ValueCodec MakeCodec(std::vector<CodecKeys> keys) {
    Result<ValueCodec> codec = ValueCodec::Create(std::move(keys), clock_);
    EXPECT_TRUE(codec) << codec.error().Message();
    return *codec;
  }

  // Must be declared before codec_, whose initialiser passes this clock to the codec. Later calls
  // to clock_.Set are seen by the codec, which the expiry test relies on.
  ManualClock clock_{kStart};
  ValueCodec codec_ = MakeCodec({Keys('a')});
};

TEST_F(CodecTest, RoundTripsEveryValueKind) {
  // The odd nanoseconds would expose any rounding of times to micro- or milliseconds.
  const TimePoint precise = kStart + std::chrono::nanoseconds(123456789);
  const Values values = {
      {"AuthContext", std::string("{\"clientId\":\"x\"} \xc3\xa9")},
      {"Empty", std::string()},
      {"RedirToAuthorizeCount", std::int64_t{3}},
      {"Min", std::numeric_limits<std::int64_t>::min()},
      {"Max", std::numeric_limits<std::int64_t>::max()},
      {"When", precise},
      {"savedSuccessfully", std::vector<std::string>{"true", "true"}},
      {"NoNotices", std::vector<std::string>{}},
      {"Jwt", Record{"TokenResponse", {{"access_token", "a.b.c"}, {"expires_in", 300}}}},
  };
  Result<std::string> encoded = codec_.EncodeValues("quillora", values);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  EXPECT_EQ(encoded->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  Result<Values> decoded = codec_.DecodeValues("quillora", *encoded);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, values);
  // A session without values must survive the trip as well.
  ASSERT_TRUE(codec_.DecodeValues("quillora", *codec_.EncodeValues("quillora", {})));
}

TEST_F(CodecTest, SerialisedFormTagsEveryValue) {
  const Values values = {
      {"i", std::int64_t{-7}},
      {"l", std::vector<std::string>{"true"}},
      {"r", Record{"T", {{"a", 1}}}},
      {"s", std::string("x")},
      {"t", TimePoint(std::chrono::milliseconds(1500))},
  };
  // The tag tells apart kinds that look alike in JSON: an integer and a time are both numbers.
  // Times count nanoseconds from the epoch, so 1500 ms is written as 1500000000.
  EXPECT_EQ(SerializeValues(values),
            R"({"i":["i",-7],"l":["l",["true"]],"r":["r","T",{"a":1}],"s":["s","x"],)"
            R"("t":["t",1500000000]})");
}

TEST(DeserializeValuesTest, RefusesMalformedText) {
  // Each entry breaks one rule, such as an unknown tag, a surplus element or a payload of the
  // wrong type. 9223372036854775808 is 2^63, one more than an int64 can hold.
  const char* cases[] = {
      "",
      "[]",
      "{\"k\":\"bare\"}",
      "{\"k\":[]}",
      "{\"k\":[\"x\",1]}",
      "{\"k\":[\"s\",1]}",
      "{\"k\":[\"s\",\"a\",\"b\"]}",
      "{\"k\":[\"i\",1.5]}",
      "{\"k\":[\"i\",9223372036854775808]}",
      "{\"k\":[\"t\",\"now\"]}",
      "{\"k\":[\"l\",[\"a\",1]]}",
      "{\"k\":[\"r\",\"T\",[]]}",
      "{\"k\":[\"r\",1,{}]}",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(DeserializeValues(text)) << text;
  }
}

// Equal payloads must not give equal texts, yet both have to decode to the same payload.
TEST_F(CodecTest, EachEncodingUsesAFreshIv) {
  Result<std::string> first = codec_.Encode("quillora", "42");
  Result<std::string> second = codec_.Encode("quillora", "42");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*codec_.Decode("quillora", *first), "42");
  EXPECT_EQ(*codec_.Decode("quillora", *second), "42");
}

// Flipping any bit of the version, timestamp, IV, cipher text or MAC must be detected.
TEST_F(CodecTest, DetectsTamperingAnywhere) {
  Result<std::string> encoded = codec_.Encode("quillora", "session payload");
  ASSERT_TRUE(encoded);
  const std::string raw = *security::Base64UrlDecode(*encoded);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The lowest and highest bit stand in for the whole byte.
    for (int bit : {0, 7}) {
      std::string tampered = raw;
      tampered[i] = static_cast<char>(tampered[i] ^ (1 << bit));
      EXPECT_FALSE(codec_.Decode("quillora", security::Base64UrlEncode(tampered)))
          << "byte " << i << " bit " << bit;
    }
  }
  // A byte missing at the front or added at the end must be noticed too.
  EXPECT_FALSE(codec_.Decode("quillora", security::Base64UrlEncode(raw.substr(1))));
  EXPECT_FALSE(codec_.Decode("quillora", security::Base64UrlEncode(raw + "x")));
}

TEST_F(CodecTest, RefusesMalformedText) {
  Result<std::string> encoded = codec_.Encode("quillora", "x");
  ASSERT_TRUE(encoded);
  // 58 bytes end in a character whose 4 low bits are unused: flipping one keeps the bytes.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string nonCanonical = *encoded;
  // 58 bytes are 19 groups of three plus one byte, which makes 19 * 4 + 2 = 78 characters, and 78
  // % 4 is 2.
  ASSERT_EQ(nonCanonical.size() % 4, 2u);
  nonCanonical.back() = alphabet[alphabet.find(nonCanonical.back()) ^ 1];
  // Shows that the bytes are unchanged, so the refusal below can only come from the spelling of
  // the text.
  ASSERT_EQ(*security::Base64UrlDecode(nonCanonical), *security::Base64UrlDecode(*encoded));
  // Padding and the + of the ordinary base64 alphabet are refused, as are 56 bytes, one short of
  // the framing alone.
  const std::string cases[] = {
      "",
      "not base64!",
      *encoded + "==",
      "+" + encoded->substr(1),
      security::Base64UrlEncode(std::string(56, '\0')),
      nonCanonical,
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(codec_.Decode("quillora", text)) << text;
  }
}

TEST_F(CodecTest, RefusesOtherKeysAndOtherName) {
  Result<std::string> encoded = codec_.Encode("quillora", "42");
  ASSERT_TRUE(encoded);
  CodecKeys otherAuthentication = Keys('a');
  // Only one byte of the authentication key differs and the encryption key is the same, yet
  // decoding must fail.
  otherAuthentication.authenticationKey[0] = 'z';
  EXPECT_FALSE(MakeCodec({Keys('k')}).Decode("quillora", *encoded));
  EXPECT_FALSE(MakeCodec({otherAuthentication}).Decode("quillora", *encoded));
  Result<std::string> otherName = codec_.Decode("quillora2", *encoded);
  ASSERT_FALSE(otherName);
  // The name is covered by the MAC, so a value made for one name does not pass under another.
  EXPECT_EQ(otherName.error().Message(),
            "unable to decode session value: the value's MAC is invalid");
}

TEST_F(CodecTest, ExpiresThirtyDaysAfterEncoding) {
  // Age is counted in whole seconds. Encoded at 0.4 s, the value still decodes at kMaxAge + 0.999
  // s, where the difference of whole seconds is exactly kMaxAge, and expires at kMaxAge + 1 s.
  clock_.Set(kStart + std::chrono::milliseconds(400));
  Result<std::string> encoded = codec_.Encode("quillora", "42");
  ASSERT_TRUE(encoded);
  clock_.Set(kStart + ValueCodec::kMaxAge + std::chrono::milliseconds(999));
  EXPECT_TRUE(codec_.Decode("quillora", *encoded));
  clock_.Set(kStart + ValueCodec::kMaxAge + seconds(1));
  Result<std::string> expired = codec_.Decode("quillora", *encoded);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "unable to decode session value: the value has expired");
}

TEST_F(CodecTest, LimitsTheEncodedLength) {
  // 57 bytes of framing; 49152 raw bytes are exactly 65536 base64url characters.
  Result<std::string> longest = codec_.Encode("quillora", std::string(49152 - 57, 'x'));
  ASSERT_TRUE(longest) << longest.error().Message();
  EXPECT_EQ(longest->size(), 65536u);
  EXPECT_TRUE(codec_.Decode("quillora", *longest));
  // One byte more makes 49153 raw bytes, or 65538 characters, which is over the limit.
  EXPECT_FALSE(codec_.Encode("quillora", std::string(49152 - 56, 'x')));

  // The character ! is not base64url, so getting the length message shows that the length is
  // checked before the text is decoded.
  Result<std::string> tooLong = codec_.Decode("quillora", std::string(65537, '!'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(),
            "unable to decode session value: the value is longer than 65536 characters");
}

TEST_F(CodecTest, OlderKeyPairsStillDecodeAfterRotation) {
  // The first pair encodes, and later pairs are still tried for decoding. A new key therefore goes
  // in front and the old one stays behind it.
  ValueCodec rotated = MakeCodec({Keys('k'), Keys('a')});
  Result<std::string> old = codec_.EncodeValues("quillora", {{"SessionIdentifier", "s"}});
  ASSERT_TRUE(old);
  Result<Values> decoded = rotated.DecodeValues("quillora", *old);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(std::get<std::string>(decoded->at("SessionIdentifier")), "s");

  Result<std::string> fresh = rotated.Encode("quillora", "new");
  ASSERT_TRUE(fresh);
  // The new value is made with the k pair alone: a codec that knows only the old pair refuses it,
  // and one that knows only k accepts it.
  EXPECT_FALSE(codec_.Decode("quillora", *fresh));
  EXPECT_TRUE(MakeCodec({Keys('k')}).Decode("quillora", *fresh));
}

TEST(ValueCodecCreateTest, RefusesMissingOrMisSizedKeys) {
  ManualClock clock(kStart);
  EXPECT_FALSE(ValueCodec::Create({}, clock));
  EXPECT_FALSE(ValueCodec::Create({{std::string(31, 'a'), std::string(32, 'b')}}, clock));
  EXPECT_FALSE(ValueCodec::Create({{std::string(64, 'a'), std::string(16, 'b')}}, clock));
  // A bad pair makes Create fail even when a good one comes before it.
  EXPECT_FALSE(ValueCodec::Create({Keys('a'), {std::string(64, 'a'), ""}}, clock));
  // The authentication key may have 32 bytes as well as the 64 used elsewhere here.
  EXPECT_TRUE(ValueCodec::Create({{std::string(32, 'a'), std::string(32, 'b')}}, clock));
}

}  // namespace
}  // namespace quillora::session
