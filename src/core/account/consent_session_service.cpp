/*
 * Lists a user's consents and sessions and deletes one of them on request. The two delete methods
 * follow one path: IdOfBody reads the id from the JSON body, the user's own rows are loaded, the
 * id is looked for among them, and only then is the row deleted and an audit entry written.
 * Failures return early as a failed Result or Status, so an audit entry means that the deletion
 * reported success.
 */
#include "core/account/consent_session_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/time_format.hpp"
#include "common/try.hpp"
#include "data/database.hpp"
#include "log/log.hpp"

namespace quillora::core {
namespace {

// The positive whole number under `key` of a JSON object body; none for anything else. A
// body that is not JSON at all is an error of its own.
Result<std::optional<data::Id>> IdOfBody(std::string_view body, const char* key) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value to test
  // for.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) {
    return Fail("unable to decode the request body");
  }
  if (!json.is_object()) {
    return std::optional<data::Id>();
  }
  const auto it = json.find(key);
  if (it == json.end()) {
    return std::optional<data::Id>();
  }
  // The parser stores non-negative integers as unsigned, so -7 fails here and, not being a float,
  // ends as no id; so do 0 and the string "7".
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) {
    return std::optional<data::Id>(it->get<std::uint64_t>());
  }
  // Scripts send numbers as doubles; 7.0 is 7.
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // The upper bound lies below 2^53, up to which a double holds each whole number exactly, and
    // keeps the cast in range. 7.5 is refused because its floor is 7.
    if (value >= 1 && value < 9.0e15 && std::floor(value) == value) {
      return std::optional<data::Id>(static_cast<data::Id>(value));
    }
  }
  return std::optional<data::Id>();
}

std::string Rfc1123OrEmpty(const std::optional<TimePoint>& t) {
  // A consent without a grant time is listed with an empty date.
  return t ? FormatRfc1123(*t) : std::string();
}

}  // namespace

Result<std::vector<ConsentInfo>> ConsentSessionService::GetConsents(data::Id userId) const {
  QUILLORA_TRY(const std::vector<data::UserConsent> consents, db_.GetConsentsByUserId(userId));
  std::vector<ConsentInfo> rows;
  rows.reserve(consents.size());
  for (const data::UserConsent& consent : consents) {
    rows.push_back({consent.Id, consent.Client.ClientIdentifier, consent.Client.Description,
                    Rfc1123OrEmpty(consent.GrantedAt), consent.Scope});
  }
  return rows;
}

Status ConsentSessionService::RevokeConsent(const data::User& user, std::string_view body,
                                            std::string_view loggedInUser) const {
  QUILLORA_TRY(const std::optional<data::Id> consentId, IdOfBody(body, "consentId"));
  // A body that is not JSON has already returned above; an empty optional means JSON without a
  // usable id.
  if (!consentId) {
    return Fail("could not find consent id to revoke");
  }
  QUILLORA_TRY(const std::vector<data::UserConsent> consents, db_.GetConsentsByUserId(user.Id));
  // DeleteUserConsent gets the id alone, so this search is what ties the deletion to the user.
  const bool owned = std::any_of(consents.begin(), consents.end(),
                                 [&](const data::UserConsent& c) { return c.Id == *consentId; });
  if (!owned) {
    return Fail("unable to revoke consent with id " + std::to_string(*consentId) +
                " because it doesn't belong to user id " + std::to_string(user.Id));
  }
  QUILLORA_CHECK(db_.DeleteUserConsent(*consentId));
  log::LogAudit("deleted_user_consent", {{"userId", static_cast<std::int64_t>(user.Id)},
                                         {"consentId", static_cast<std::int64_t>(*consentId)},
                                         {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

Result<std::vector<SessionLine>> ConsentSessionService::GetSessions(
    data::Id userId, const data::Settings& settings,
    std::string_view currentSessionIdentifier) const {
  QUILLORA_TRY(const std::vector<data::UserSession> sessions, db_.GetUserSessionsByUserId(userId));
  // One reading of the clock is passed for the whole list, not one for each session.
  return ListedSessionLines(sessions, settings, clock_.Now(), currentSessionIdentifier);
}

Status ConsentSessionService::EndSession(const data::User& user, std::string_view body,
                                         std::string_view loggedInUser) const {
  QUILLORA_TRY(const std::optional<data::Id> sessionId, IdOfBody(body, "userSessionId"));
  if (!sessionId) {
    return Fail("could not find user session id to revoke");
  }
  // Written out instead of using QUILLORA_TRY so that the database error can be wrapped with
  // context.
  auto sessions = db_.GetUserSessionsByUserId(user.Id);
  if (!sessions) {
    return Fail(sessions.error().Wrap("could not fetch user sessions from db"));
  }
  const bool owned = std::any_of(sessions->begin(), sessions->end(),
                                 [&](const data::UserSession& s) { return s.Id == *sessionId; });
  // Also reached when the session's row is already gone, so repeating a successful request gets
  // this error.
  if (!owned) {
    return Fail("unable to end user session with id " + std::to_string(*sessionId) +
                " because it doesn't belong to user id " + std::to_string(user.Id));
  }
  QUILLORA_CHECK(db_.DeleteUserSession(*sessionId));
  log::LogAudit("deleted_user_session", {{"userSessionId", static_cast<std::int64_t>(*sessionId)},
                                         {"loggedInUser", std::string(loggedInUser)}});
  return {};
}

}  // namespace quillora::core
