// Token-signing key pairs.
#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/enums.hpp"
#include "data/row_cache.hpp"
#include "data/write_conflict.hpp"

namespace quillora::data {
namespace {

// A rotation that found the keys changed under it; rolls its transaction back.
constexpr ErrorKind kKeysChanged{"the signing keys were changed by another request"};

// Moves the key from state `from` to `to`; false when it is no longer in state `from`.
bool MoveKeyState(Connection& c, Id id, KeyState from, KeyState to) {
  const Dialect& d = c.dialect();
  return c.Exec("UPDATE key_pairs SET " + d.Quote("state") +
                    " = :to, updated_at = :now WHERE id = :id AND " + d.Quote("state") + " = :from",
                String(to), c.Now(), id, String(from)) == 1;
}

}  // namespace

Result<std::shared_ptr<const std::vector<KeyPair>>> Database::loadSigningKeys(
    std::string_view message) {
  auto load = [&]() -> Result<std::vector<KeyPair>> {
    return WithSession(message, [](Connection& c) { return c.All<KeyPair>("ORDER BY id"); });
  };
  return rowCache_->keys.Get(clock_->Now(), load, [](const std::vector<KeyPair>&) { return true; });
}

Result<std::optional<KeyPair>> Database::GetCurrentSigningKey() {
  auto keys = loadSigningKeys("unable to fetch keypair from database");
  if (!keys) {
    return tl::unexpected(keys.error());
  }
  // The lowest id wins, as for every lookup.
  const std::string current = String(KeyState::Current);
  for (const KeyPair& key : **keys) {
    if (key.State == current) {
      return key;
    }
  }
  return std::nullopt;
}

Result<std::vector<KeyPair>> Database::GetAllSigningKeys() {
  auto keys = loadSigningKeys("unable to fetch keys from database");
  if (!keys) {
    return tl::unexpected(keys.error());
  }
  return **keys;
}

Status Database::SaveKeyPair(KeyPair& keyPair) {
  const ForgetWhenDone forget(rowCache_->keys);
  return WithSession("unable to save key pair in database",
                     [&](Connection& c) { c.Save(keyPair); });
}

Status Database::DeleteKeyPair(Id id) {
  const ForgetWhenDone forget(rowCache_->keys);
  return WithSession("unable to delete keypair from database",
                     [&](Connection& c) { c.Exec("DELETE FROM key_pairs WHERE id = :id", id); });
}

Result<bool> Database::SaveKeyRotation(std::optional<Id> previousId, Id currentId, Id nextId,
                                       KeyPair& newNext) {
  const ForgetWhenDone forget(rowCache_->keys);
  newNext.State = String(KeyState::Next);
  Status rotated =
      InTransaction("unable to rotate the signing keys in database", [&](Connection& c) -> Status {
        newNext.Id = 0;  // an attempt before this one may have inserted it (rolled back since)
        try {
          // The previous key may already be gone (revoked meanwhile); the two moves below
          // decide whether this rotation still applies.
          if (previousId) {
            c.Exec(
                "DELETE FROM key_pairs WHERE id = :id AND " + c.dialect().Quote("state") + " = :s",
                *previousId, String(KeyState::Previous));
          }
          if (!MoveKeyState(c, currentId, KeyState::Current, KeyState::Previous) ||
              !MoveKeyState(c, nextId, KeyState::Next, KeyState::Current)) {
            return Fail(kKeysChanged);
          }
        } catch (const soci::soci_error& e) {
          if (!LostWriteConflict(e)) {
            throw;
          }
          c.ClearFailure();
          return Fail(kKeysChanged);
        }
        c.Save(newNext);
        return {};
      });
  if (!rotated) {
    if (rotated.error().Is(kKeysChanged)) {
      newNext.Id = 0;
      return false;
    }
    return Fail(rotated.error());
  }
  return true;
}

Result<bool> Database::DeletePreviousKeyPair(Id id) {
  const ForgetWhenDone forget(rowCache_->keys);
  return WithSession("unable to delete keypair from database", [&](Connection& c) {
    return c.Exec(
               "DELETE FROM key_pairs WHERE id = :id AND " + c.dialect().Quote("state") + " = :s",
               id, String(KeyState::Previous)) == 1;
  });
}

}  // namespace quillora::data
