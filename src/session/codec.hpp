// Authenticated, encrypted, name-bound and timestamped encoding of session cookies and stored
// session values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/errors.hpp"

namespace quillora::session {

// A typed record kept in a session (for example a token response): its type name and its fields
// as a JSON object. The owner of the type converts it to and from this form.
struct Record {
  std::string type;
  nlohmann::json fields = nlohmann::json::object();

  bool operator==(const Record&) const = default;
};

// One session value: a text, a 64-bit integer, a time point, a list of texts (one-shot notices)
// or a record.
using Value = std::variant<std::string, std::int64_t, TimePoint, std::vector<std::string>, Record>;
using Values = std::map<std::string, Value>;

// The serialised form of a values map is one compact JSON object; each member is the value's key
// and a JSON array whose first element tags the kind:
//   ["s", "text"]                          text (UTF-8; invalid sequences become U+FFFD)
//   ["i", 42]                              64-bit signed integer
//   ["t", 1700000000123456789]             time point, nanoseconds since the Unix epoch
//   ["l", ["true", "true"]]                list of texts
//   ["r", "TokenResponse", {...}]          record: type name and fields object
std::string SerializeValues(const Values& values);
Result<Values> DeserializeValues(std::string_view text);

// The two keys of one codec generation. The authentication key feeds HMAC-SHA256 (the settings
// hold 64 bytes; at least 32 are required); the encryption key is an AES-256 key (32 bytes).
struct CodecKeys {
  std::string authenticationKey;
  std::string encryptionKey;
};

// Encoded text is the unpadded base64url form of
//
//   version (1 byte, 1) | timestamp (8 bytes, big-endian signed Unix seconds) | iv (16 bytes)
//   | AES-256-CTR(encryptionKey, iv, payload) | mac (32 bytes)
//
// with mac = HMAC-SHA256(authenticationKey, length of name (4 bytes, big-endian) | name
// | everything before the mac). The name is authenticated but not carried, so a value encoded
// for one name never decodes under another. Every encoding draws a fresh random iv.
//
// The first key pair encodes; every pair is tried when decoding, so keys can be rotated without
// invalidating sessions that are still in use.
class ValueCodec {
 public:
  static constexpr std::size_t kDefaultMaxLength = 65536;
  static constexpr std::chrono::seconds kMaxAge{2592000};  // 30 days

  // Fails when no key pair is given or a key has the wrong length.
  static Result<ValueCodec> Create(std::vector<CodecKeys> keys, const Clock& clock,
                                   std::size_t maxLength = kDefaultMaxLength);

  // Encoding fails when the encoded text would exceed the maximum length.
  Result<std::string> Encode(std::string_view name, std::string_view payload) const;
  // Decoding fails for text over the maximum length (checked before any other work), malformed
  // text, a MAC that no key pair confirms (other keys, other name, tampering) and a timestamp
  // more than 30 days old.
  Result<std::string> Decode(std::string_view name, std::string_view encoded) const;

  Result<std::string> EncodeValues(std::string_view name, const Values& values) const;
  Result<Values> DecodeValues(std::string_view name, std::string_view encoded) const;

 private:
  ValueCodec(std::vector<CodecKeys> keys, const Clock& clock, std::size_t maxLength)
      : keys_(std::move(keys)), clock_(&clock), maxLength_(maxLength) {}

  std::vector<CodecKeys> keys_;
  const Clock* clock_;
  std::size_t maxLength_;
};

}  // namespace quillora::session
