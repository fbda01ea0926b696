// The session cookie codec under one fixed key pair and a clock that stands still. The first
// input byte picks the mode:
//   0: the rest is a cookie value as received; it must not decode under another name, and should
//      it decode, it must encode and decode again to the same payload;
//   1: the rest is a payload; it must survive encoding and decoding, and any change to one byte
//      of the encoded form must make decoding fail;
//   2: the rest is the serialised values map as the decrypted payload would carry it; what
//      deserialises must serialise to text that deserialises to the same values, and survive the
//      codec whole;
//   3: like 0, through the values decoder.
#include <chrono>
#include <string>

#include "fuzz_check.hpp"
#include "security/crypto.hpp"
#include "session/codec.hpp"

namespace {

using namespace quillora;

constexpr std::string_view kName = "quillora_session";

const session::ValueCodec& Codec() {
  // 2026-01-01T00:00:00Z.
  static const ManualClock clock{TimePoint(std::chrono::seconds(1767225600))};
  static const session::ValueCodec codec =
      *session::ValueCodec::Create({{std::string(64, 'a'), std::string(32, 'e')}}, clock);
  return codec;
}

void DecodeReceived(std::string_view text) {
  const session::ValueCodec& codec = Codec();
  const Result<std::string> payload = codec.Decode(kName, text);
  FUZZ_CHECK(!codec.Decode("other_cookie", text).has_value());
  if (!payload) {
    return;
  }
  const Result<std::string> encoded = codec.Encode(kName, *payload);
  FUZZ_CHECK(encoded.has_value());
  const Result<std::string> again = codec.Decode(kName, *encoded);
  FUZZ_CHECK(again.has_value() && *again == *payload);
}

void EncodeAndTamper(std::string_view payload) {
  const session::ValueCodec& codec = Codec();
  const Result<std::string> encoded = codec.Encode(kName, payload);
  if (!encoded) {
    FUZZ_CHECK(payload.size() > session::ValueCodec::kDefaultMaxLength / 2);
    return;
  }
  const Result<std::string> decoded = codec.Decode(kName, *encoded);
  FUZZ_CHECK(decoded.has_value() && *decoded == payload);

  Result<std::string> raw = security::Base64UrlDecode(*encoded);
  FUZZ_CHECK(raw.has_value());
  // The payload picks which byte changes and how, so every part of the layout is reached.
  std::size_t position = 0;
  unsigned char mask = 1;
  for (unsigned char c : payload) {
    position = position * 31 + c;
    mask = static_cast<unsigned char>(mask * 7 + c);
  }
  (*raw)[position % raw->size()] ^= static_cast<char>(mask == 0 ? 1 : mask);
  FUZZ_CHECK(!codec.Decode(kName, security::Base64UrlEncode(*raw)).has_value());
  // Shortened and lengthened values fail too.
  FUZZ_CHECK(!codec.Decode(kName, encoded->substr(0, encoded->size() - 1)).has_value());
  FUZZ_CHECK(!codec.Decode(kName, *encoded + "A").has_value());
}

void DeserializePayload(std::string_view text) {
  const Result<session::Values> values = session::DeserializeValues(text);
  if (!values) {
    return;
  }
  const std::string serialised = session::SerializeValues(*values);
  const Result<session::Values> again = session::DeserializeValues(serialised);
  FUZZ_CHECK(again.has_value() && *again == *values);
  FUZZ_CHECK(session::SerializeValues(*again) == serialised);

  const session::ValueCodec& codec = Codec();
  const Result<std::string> encoded = codec.EncodeValues(kName, *values);
  if (encoded) {
    const Result<session::Values> decoded = codec.DecodeValues(kName, *encoded);
    FUZZ_CHECK(decoded.has_value() && *decoded == *values);
  }
}

void DecodeValuesReceived(std::string_view text) {
  const session::ValueCodec& codec = Codec();
  const Result<session::Values> values = codec.DecodeValues(kName, text);
  if (!values) {
    return;
  }
  const Result<std::string> encoded = codec.EncodeValues(kName, *values);
  FUZZ_CHECK(encoded.has_value());
  const Result<session::Values> again = codec.DecodeValues(kName, *encoded);
  FUZZ_CHECK(again.has_value() && *again == *values);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::RunOneOf(
      data, size, {DecodeReceived, EncodeAndTamper, DeserializePayload, DecodeValuesReceived});
}
