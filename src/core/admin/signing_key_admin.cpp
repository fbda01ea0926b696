/*
 * Lists the signing keys for the console, rotates them and revokes a previous one. Reading and
 * changing both start from LoadKeys, which pairs each stored key with its parsed state, so one
 * unreadable state stops the request before any change. Rotation and revocation take their key ids
 * from that snapshot and pass them to a database call that also answers whether the change was
 * made; the audit entry follows only a yes.
 */
#include "core/admin/signing_key_admin.hpp"

#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "data/enums.hpp"
#include "log/log.hpp"
#include "security/crypto.hpp"

namespace quillora::core {
namespace {

// gmtime_r gives UTC, as the text claims, and fills a local tm, so concurrent requests share no
// buffer. The header's example is 24 characters long, inside the 40 bytes.
std::string FormatCreatedAt(TimePoint t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%d %b %Y %H:%M:%S UTC", &tm);
  return std::string(buf, n);
}

// Every key with its parsed state; a state text that is not a key state fails.
Result<std::vector<std::pair<data::KeyState, data::KeyPair>>> LoadKeys(data::Database& db) {
  auto keys = db.GetAllSigningKeys();
  if (!keys) {
    return Fail(keys.error());
  }
  std::vector<std::pair<data::KeyState, data::KeyPair>> out;
  for (data::KeyPair& key : *keys) {
    auto state = data::KeyStateFromString(key.State);
    if (!state) {
      return Fail(state.error());
    }
    // The move may empty the key, so its State has to be parsed before this line.
    out.emplace_back(*state, std::move(key));
  }
  return out;
}

KeyLine LineOf(const data::KeyPair& key) {
  return {key.Id,
          FormatCreatedAt(key.CreatedAt),
          key.State,
          key.KeyIdentifier,
          key.Type,
          key.Algorithm,
          security::Base64Encode(key.PublicKeyASN1_DER),
          key.PublicKeyPEM,
          key.PublicKeyJWK};
}

}  // namespace

Result<std::vector<KeyLine>> SigningKeyAdminService::GetKeyLines() const {
  auto keys = LoadKeys(db_);
  if (!keys) {
    return Fail(keys.error());
  }
  std::vector<KeyLine> lines;
  // The break keeps at most one line per wanted state. A state without a key adds no line here,
  // whereas RotateKeys fails on it.
  for (data::KeyState wanted : {data::KeyState::Next, data::KeyState::Current}) {
    for (const auto& [state, key] : *keys) {
      if (state == wanted) {
        lines.push_back(LineOf(key));
        break;
      }
    }
  }
  for (const auto& [state, key] : *keys) {
    if (state == data::KeyState::Previous) {
      lines.push_back(LineOf(key));
    }
  }
  return lines;
}

Status SigningKeyAdminService::RotateKeys(std::string_view loggedInUser) const {
  auto keys = LoadKeys(db_);
  if (!keys) {
    return Fail(keys.error());
  }
  // Only previous may stay empty, for example after RevokeKey deleted that key; the other two are
  // required below.
  std::optional<data::Id> previous;
  std::optional<data::Id> current;
  std::optional<data::Id> next;
  for (const auto& [state, key] : *keys) {
    switch (state) {
      case data::KeyState::Previous:
        previous = key.Id;
        break;
      case data::KeyState::Current:
        current = key.Id;
        break;
      case data::KeyState::Next:
        next = key.Id;
        break;
    }
  }
  if (!current) {
    return Fail("no current key found");
  }
  if (!next) {
    return Fail("no next key found");
  }
  // The new key first (the slow part): a failure here leaves the keys as they were.
  auto newNext = data::MakeKeyPair(data::KeyState::Next, generate_);
  if (!newNext) {
    return Fail(newNext.error());
  }
  // An error is a storage failure, while false means the keys changed since they were loaded. Only
  // false becomes a refusal.
  auto rotated = db_.SaveKeyRotation(previous, *current, *next, *newNext);
  if (!rotated) {
    return Fail(rotated.error());
  }
  if (!*rotated) {
    return FailValidation("", std::string(kKeysChangedConcurrently));
  }
  log::LogAudit("rotated_keys", {{"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Status SigningKeyAdminService::RevokeKey(std::string_view body,
                                         std::string_view loggedInUser) const {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(std::string("unable to decode the request body: ") + e.what());
  }
  const nlohmann::json* id = nullptr;
  if (json.is_object()) {
    if (auto it = json.find("id"); it != json.end()) {
      id = &*it;
    }
  }
  // An array or a bare value as the body leaves id null too, so it ends here like a missing id.
  // The text "7" is refused because it is not a JSON number.
  if (id == nullptr || !id->is_number()) {
    return Fail("unable to cast id to float64");
  }
  // Compared as a double, 7 and 7.0 both name key 7, and 7.5 names none.
  const double wanted = id->get<double>();
  auto keys = LoadKeys(db_);
  if (!keys) {
    return Fail(keys.error());
  }
  // Points into keys, which must stay unchanged until the audit entry has read KeyIdentifier.
  const data::KeyPair* found = nullptr;
  for (const auto& [state, key] : *keys) {
    if (state == data::KeyState::Previous && static_cast<double>(key.Id) == wanted) {
      found = &key;
    }
  }
  if (found == nullptr) {
    return Fail("no previous key found");
  }
  // Only while it is still the previous key: a rotation meanwhile may have deleted it.
  auto deleted = db_.DeletePreviousKeyPair(found->Id);
  if (!deleted) {
    return Fail(deleted.error());
  }
  if (!*deleted) {
    return Fail("no previous key found");
  }
  log::LogAudit("revoked_key",
                {{"loggedInUser", std::string(loggedInUser)}, {"keyId", found->KeyIdentifier}});
  return {};
}

}  // namespace quillora::core
