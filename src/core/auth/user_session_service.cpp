/*
 * Creates the record of a new sign-in and refreshes it on later use. startNewUserSession stores a
 * session with one client entry and then removes the user's older sessions with the same device
 * and address; bumpUserSession loads an existing one, moves its last access forward and adds or
 * refreshes the entry of one client. Both reduce the remote address to its host with
 * ClientAddress; a new session stores that host, while a bump appends it to the session's address
 * list. Each writes its audit record only after the database work has succeeded.
 */
#include "core/auth/user_session_service.hpp"

#include <algorithm>
#include <vector>

#include "core/auth/scopes.hpp"
#include "core/device/device.hpp"
#include "data/database.hpp"
#include "data/uuid.hpp"
#include "log/log.hpp"

namespace quillora::core {
namespace {

// Column widths of user_sessions. The device texts come from the User-Agent header, which the
// browser controls, so they are cut to fit rather than let an odd header fail the sign-in.
constexpr std::size_t kDeviceNameLength = 256;
constexpr std::size_t kDeviceTypeLength = 32;
constexpr std::size_t kDeviceOSLength = 64;

// At most `bytes` bytes of `text`, never ending inside a UTF-8 sequence.
std::string FitColumn(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) {
    return text;
  }
  std::size_t end = bytes;
  // A byte of the form 10xxxxxx continues a character, so the cut moves back to the byte that
  // starts it. "aé" is the bytes 61 C3 A9: with a limit of 2 the cut would fall on A9, moves to C3
  // and leaves "a". Reading `text[end]` is in range because the text is longer than the limit
  // here.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

log::AuditDetails SessionDetails(data::Id userId, data::Id clientId) {
  return {{"userId", static_cast<std::int64_t>(userId)},
          {"clientId", static_cast<std::int64_t>(clientId)}};
}

}  // namespace

// Splits at the last colon, and answers the input unchanged whenever the shape is not clearly host
// and port, so an odd address is kept rather than mangled.
std::string ClientAddress(std::string_view remoteAddress) {
  const std::string whole(remoteAddress);
  const auto colon = remoteAddress.rfind(':');
  if (colon == std::string_view::npos) {
    return whole;
  }
  const std::string_view port = remoteAddress.substr(colon + 1);
  // In "[2001:db8::1]" the last colon lies inside the brackets and the supposed port is "1]", so
  // there is no port to remove.
  if (port.find_first_of("[]") != std::string_view::npos) {
    return whole;
  }
  // `front()` needs a non-empty text, which the colon found above guarantees.
  if (remoteAddress.front() == '[') {
    const auto close = remoteAddress.find(']');
    // "[host]:port" exactly; anything else is not a host and port.
    if (close == std::string_view::npos || close + 1 != colon) {
      return whole;
    }
    const std::string_view host = remoteAddress.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return whole;
    }
    return std::string(host);
  }
  const std::string_view host = remoteAddress.substr(0, colon);
  // A bare IPv6 address has more than one colon and no port.
  if (host.find_first_of(":[]") != std::string_view::npos) {
    return whole;
  }
  return std::string(host);
}

std::string AppendIpAddress(std::string_view list, std::string_view address, std::size_t limit) {
  if (list.empty()) {
    // The first address has no older entries to push out, so one that is too long leaves the list
    // empty.
    return address.size() <= limit ? std::string(address) : std::string();
  }
  std::vector<std::string_view> entries = SplitOn(list, ',');
  // A known address returns the list as it is: it keeps its place and does not become the newest
  // entry.
  if (std::find(entries.begin(), entries.end(), address) != entries.end() ||
      address.size() > limit) {
    return std::string(list);
  }
  entries.push_back(address);
  std::size_t length = list.size() + 1 + address.size();
  std::size_t first = 0;
  // The new address fits the limit by itself, as checked above, so the loop ends before dropping
  // it.
  while (length > limit) {
    length -= entries[first].size() + 1;
    ++first;
  }
  std::string out;
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (!out.empty()) {
      out += ',';
    }
    out += entries[i];
  }
  return out;
}

Result<data::UserSession> UserSessionService::startNewUserSession(
    data::Id userId, data::Id clientId, std::string_view authMethods, data::AcrLevel acrLevel,
    std::string_view remoteAddress, std::string_view userAgent) {
  const TimePoint now = clock_.Now();

  data::UserSession session;
  session.SessionIdentifier = data::NewUuid(random_);
  // An empty identifier is how a failed random source shows; storing it would give sessions an
  // identifier that is not unique.
  if (session.SessionIdentifier.empty()) {
    return Fail("unable to generate session identifier: the random source failed");
  }
  session.Started = now;
  session.LastAccessed = now;
  session.AuthTime = now;
  session.AuthMethods = std::string(authMethods);
  session.AcrLevel = data::String(acrLevel);
  // The texts are cut before saving, and the search for older sessions below compares these cut
  // values. Uncut ones would never equal a stored text that had been shortened.
  session.IpAddress = FitColumn(ClientAddress(remoteAddress), kMaxIpAddressListLength);
  session.DeviceName = FitColumn(GetDeviceName(userAgent), kDeviceNameLength);
  session.DeviceType = FitColumn(GetDeviceType(userAgent), kDeviceTypeLength);
  session.DeviceOS = FitColumn(GetDeviceOS(userAgent), kDeviceOSLength);
  session.UserId = userId;
  data::UserSessionClient entry;
  entry.ClientId = clientId;
  entry.Started = now;
  entry.LastAccessed = now;
  session.Clients.push_back(entry);

  // The new session is stored before old ones are deleted, so a failure here leaves the user's
  // earlier sessions in place.
  if (auto created = db_.CreateUserSession(session); !created) {
    return tl::unexpected(created.error());
  }

  // One session per device description and address: a new sign-in from the same browser
  // replaces the old one instead of piling up.
  auto sessions = db_.GetUserSessionsByUserId(userId);
  if (!sessions) {
    return tl::unexpected(sessions.error());
  }
  for (const data::UserSession& other : *sessions) {
    // The session just created matches itself in every device field and in the address, so its
    // identifier has to exclude it from deletion.
    if (other.SessionIdentifier != session.SessionIdentifier &&
        other.DeviceName == session.DeviceName && other.DeviceType == session.DeviceType &&
        other.DeviceOS == session.DeviceOS && other.IpAddress == session.IpAddress) {
      if (auto deleted = db_.DeleteUserSession(other.Id); !deleted) {
        return tl::unexpected(deleted.error());
      }
    }
  }

  log::LogAudit("started_new_user_session", SessionDetails(userId, clientId));
  return session;
}

// Validity is not tested here: an expired session would be revived by the new last access, so the
// caller has to check first.
Result<data::UserSession> UserSessionService::bumpUserSession(const std::string& sessionIdentifier,
                                                              data::Id clientId,
                                                              std::string_view remoteAddress) {
  // The row and the one client entry it touches, not the session's user and other clients.
  auto loaded = db_.GetUserSessionRowBySessionIdentifier(sessionIdentifier);
  if (!loaded) {
    return tl::unexpected(loaded.error());
  }
  if (!*loaded) {
    return Fail("Unexpected: can't bump user session because user session is nil");
  }
  data::UserSession session = std::move(**loaded);
  auto entry = db_.GetUserSessionClient(session.Id, clientId);
  if (!entry) {
    return tl::unexpected(entry.error());
  }
  const TimePoint now = clock_.Now();

  session.LastAccessed = now;
  session.IpAddress = AppendIpAddress(session.IpAddress, ClientAddress(remoteAddress));

  // A client seen before keeps its Started time and only its last access moves; a client new to
  // the session gets an entry that starts now.
  if (*entry) {
    (*entry)->LastAccessed = now;
    session.Clients = {std::move(**entry)};
  } else {
    data::UserSessionClient added;
    added.UserSessionId = session.Id;
    added.ClientId = clientId;
    added.Started = now;
    added.LastAccessed = now;
    session.Clients = {added};
  }

  if (auto updated = db_.UpdateUserSession(session); !updated) {
    return tl::unexpected(updated.error());
  }
  log::LogAudit("bumped_user_session", SessionDetails(session.UserId, clientId));
  return session;
}

}  // namespace quillora::core
