/*
 * Seals session data into base64url text and opens it again. EncodeValues turns a values map into
 * JSON and hands it to Encode, which encrypts it, puts the version and the time in front and
 * appends a MAC; DecodeValues undoes these steps in reverse and stops at the first failure. Encode
 * and Decode also work alone on a plain payload such as a row id. The caller must pass the same
 * name on both sides, because the MAC covers it although the text does not contain it.
 */
#include "session/codec.hpp"

#include <limits>

#include "security/aes_ctr.hpp"
#include "security/crypto.hpp"

namespace quillora::session {

namespace {

constexpr char kFormatVersion = 1;
constexpr std::size_t kTimestampSize = 8;
constexpr std::size_t kIvSize = security::kAesCtrIvSize;
constexpr std::size_t kMacSize = 32;
// The bytes before the cipher text: 1 + 8 + 16 = 25. With the 32-byte MAC, an encoding of an empty
// payload is 57 bytes long.
constexpr std::size_t kHeaderSize = 1 + kTimestampSize + kIvSize;
constexpr std::size_t kMinAuthenticationKeySize = 32;
constexpr std::size_t kEncryptionKeySize = security::kAesCtrKeySize;

using Json = nlohmann::json;

// Length of unpadded base64 text, rounded up: 57 bytes give (228 + 2) / 3 = 76 characters, 58
// bytes give 234 / 3 = 78.
std::size_t EncodedLength(std::size_t bytes) {
  return (bytes * 4 + 2) / 3;
}

// Counts the byte index down, so the most significant byte goes out first: 0x0102 in 4 bytes
// becomes 00 00 01 02.
void AppendBigEndian(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = bytes; i-- > 0;) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

std::uint64_t ReadBigEndian(std::string_view in) {
  std::uint64_t value = 0;
  // The unsigned type matters: a signed char of 0x80 or more would be sign-extended and set the
  // high bits of the result.
  for (unsigned char c : in) {
    value = (value << 8) | c;
  }
  return value;
}

// The length prefix fixes where the name ends. Without it, name "ab" with data "c" and name "a"
// with data "bc" would give the same MAC input.
std::string Mac(std::string_view key, std::string_view name, std::string_view authenticated) {
  std::string input;
  input.reserve(4 + name.size() + authenticated.size());
  AppendBigEndian(input, name.size(), 4);
  input += name;
  input += authenticated;
  return security::HmacSha256(key, input);
}

std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Error DecodeError(std::string_view cause) {
  return Error("unable to decode session value: " + std::string(cause));
}

// The visitor must accept each alternative of Value, so a new one does not compile until it has a
// case here. DeserializeValue gives no such reminder and needs the matching tag added by hand.
Json SerializeValue(const Value& value) {
  struct Visitor {
    Json operator()(const std::string& s) const { return Json::array({"s", s}); }
    Json operator()(std::int64_t i) const { return Json::array({"i", i}); }
    Json operator()(TimePoint t) const {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
      return Json::array({"t", static_cast<std::int64_t>(ns.count())});
    }
    Json operator()(const std::vector<std::string>& list) const { return Json::array({"l", list}); }
    Json operator()(const Record& r) const { return Json::array({"r", r.type, r.fields}); }
  };
  return std::visit(Visitor{}, value);
}

// The JSON parser stores non-negative integers as unsigned and negative ones as signed, so 42 and
// -1 arrive by different branches. An unsigned number above the signed 64-bit maximum is refused
// rather than wrapped to a negative one, and so is a fraction such as 1.0.
bool ReadInt64(const Json& j, std::int64_t& out) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return true;
  }
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

std::optional<Value> DeserializeValue(const Json& j) {
  if (!j.is_array() || j.empty() || !j[0].is_string()) {
    return std::nullopt;
  }
  const std::string& tag = j[0].get_ref<const std::string&>();
  if (tag == "r") {
    if (j.size() != 3 || !j[1].is_string() || !j[2].is_object()) {
      return std::nullopt;
    }
    return Record{j[1].get<std::string>(), j[2]};
  }
  // Records have three elements and are dealt with above; the other kinds are a tag and one value.
  if (j.size() != 2) {
    return std::nullopt;
  }
  const Json& v = j[1];
  std::int64_t number = 0;
  if (tag == "s" && v.is_string()) {
    return v.get<std::string>();
  }
  if (tag == "i" && ReadInt64(v, number)) {
    return number;
  }
  if (tag == "t" && ReadInt64(v, number)) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(number)));
  }
  if (tag == "l" && v.is_array()) {
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const Json& item : v) {
      if (!item.is_string()) {
        return std::nullopt;
      }
      list.push_back(item.get<std::string>());
    }
    return list;
  }
  return std::nullopt;
}

}  // namespace

std::string SerializeValues(const Values& values) {
  Json object = Json::object();
  for (const auto& [key, value] : values) {
    object[key] = SerializeValue(value);
  }
  // By default dump throws on invalid UTF-8. Replacing the bad bytes lets the save go through, at
  // the price of altered text.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Values> DeserializeValues(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is not an object either,
  // so the check below catches both cases.
  const Json object = Json::parse(text, nullptr, false);
  if (!object.is_object()) {
    return Fail("unable to deserialize session values: not a JSON object");
  }
  Values values;
  for (const auto& [key, item] : object.items()) {
    std::optional<Value> value = DeserializeValue(item);
    if (!value) {
      return Fail("unable to deserialize session values: malformed value under \"" + key + "\"");
    }
    values.emplace(key, std::move(*value));
  }
  return values;
}

// Checks the keys before constructing, since Encode takes the first pair without looking. The
// codec keeps the clock's address, so the clock must outlive it.
Result<ValueCodec> ValueCodec::Create(std::vector<CodecKeys> keys, const Clock& clock,
                                      std::size_t maxLength) {
  if (keys.empty()) {
    return Fail("unable to create session codec: no key pair");
  }
  for (const CodecKeys& k : keys) {
    if (k.authenticationKey.size() < kMinAuthenticationKeySize) {
      return Fail("unable to create session codec: authentication key shorter than 32 bytes");
    }
    if (k.encryptionKey.size() != kEncryptionKeySize) {
      return Fail("unable to create session codec: encryption key is not 32 bytes");
    }
  }
  return ValueCodec(std::move(keys), clock, maxLength);
}

Result<std::string> ValueCodec::Encode(std::string_view name, std::string_view payload) const {
  const std::size_t rawSize = kHeaderSize + payload.size() + kMacSize;
  // Tested before encrypting. At the default limit of 65536 characters the raw form may have 49152
  // bytes, which leaves 49095 for the payload.
  if (EncodedLength(rawSize) > maxLength_) {
    return Fail("unable to encode session value: the encoded value is longer than " +
                std::to_string(maxLength_) + " characters");
  }
  const CodecKeys& keys = keys_.front();
  Result<std::string> ivAndCipherText = security::EncryptAesCtr(keys.encryptionKey, payload);
  if (!ivAndCipherText) {
    return Fail(ivAndCipherText.error().Wrap("unable to encode session value"));
  }
  std::string raw;
  raw.reserve(rawSize);
  raw += kFormatVersion;
  AppendBigEndian(raw, static_cast<std::uint64_t>(UnixSeconds(clock_->Now())), kTimestampSize);
  raw += *ivAndCipherText;
  // The MAC goes on last, as it covers the version, timestamp, IV and cipher text gathered in raw
  // so far.
  raw += Mac(keys.authenticationKey, name, raw);
  return security::Base64UrlEncode(raw);
}

Result<std::string> ValueCodec::Decode(std::string_view name, std::string_view encoded) const {
  if (encoded.size() > maxLength_) {
    return Fail(
        DecodeError("the value is longer than " + std::to_string(maxLength_) + " characters"));
  }
  Result<std::string> raw = security::Base64UrlDecode(encoded);
  // Only the canonical spelling is accepted, so no two texts decode to the same bytes.
  if (!raw || security::Base64UrlEncode(*raw) != encoded) {
    return Fail(DecodeError("the value is not valid base64url"));
  }
  // From here on the slices below and the read of the first byte stay within the text.
  if (raw->size() < kHeaderSize + kMacSize) {
    return Fail(DecodeError("the value is too short"));
  }
  const std::string_view authenticated = std::string_view(*raw).substr(0, raw->size() - kMacSize);
  const std::string_view mac = std::string_view(*raw).substr(raw->size() - kMacSize);
  const CodecKeys* matching = nullptr;
  // Remembers which pair confirmed the MAC, because the payload must be decrypted with the
  // encryption key of that same pair.
  for (const CodecKeys& keys : keys_) {
    if (security::ConstantTimeEquals(Mac(keys.authenticationKey, name, authenticated), mac)) {
      matching = &keys;
      break;
    }
  }
  if (matching == nullptr) {
    return Fail(DecodeError("the value's MAC is invalid"));
  }
  if (authenticated[0] != kFormatVersion) {
    return Fail(DecodeError("unknown format version"));
  }
  const auto timestamp =
      static_cast<std::int64_t>(ReadBigEndian(authenticated.substr(1, kTimestampSize)));
  // A value exactly 30 days old still passes: at 1702592000 a timestamp of 1700000000 is accepted
  // and 1699999999 is not.
  if (timestamp < UnixSeconds(clock_->Now()) - kMaxAge.count()) {
    return Fail(DecodeError("the value has expired"));
  }
  // Skips the 9 bytes of version and timestamp; the rest starts with the IV, in the order Encode
  // wrote it.
  Result<std::string> payload =
      security::DecryptAesCtr(matching->encryptionKey, authenticated.substr(1 + kTimestampSize));
  if (!payload) {
    return Fail(payload.error().Wrap("unable to decode session value"));
  }
  return payload;
}

Result<std::string> ValueCodec::EncodeValues(std::string_view name, const Values& values) const {
  return Encode(name, SerializeValues(values));
}

Result<Values> ValueCodec::DecodeValues(std::string_view name, std::string_view encoded) const {
  Result<std::string> payload = Decode(name, encoded);
  if (!payload) {
    return Fail(payload.error());
  }
  return DeserializeValues(*payload);
}

}  // namespace quillora::session
