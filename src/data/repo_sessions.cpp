// Signed-in user sessions with the clients that used them, and users' consents to clients.
#include <type_traits>

#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/delete_steps.hpp"
#include "data/relations.hpp"

namespace quillora::data {
namespace {

// Stores signed-in sessions together with their client entries, and the consents users gave to
// clients. Session reads fetch the session rows first and then load relations for the whole batch
// at once, so the number of statements does not grow with the number of sessions. Creating and
// updating a session share one routine that writes the client entries, and both restore the
// caller's ids at the start of each attempt. Deletes of whole sessions remove client entries
// before the sessions they point to.
constexpr std::string_view kFetchSessions = "unable to fetch user sessions from database";

// User, Clients and Clients.Client: three statements however many sessions there are.
void LoadSessionRelations(Connection& c, std::vector<UserSession>& sessions) {
  // These point into the vector's own elements, so sessions must not grow or shrink until the
  // loading is done.
  const std::vector<UserSession*> records = Pointers(sessions);
  LoadParent(c, records, &UserSession::User, &UserSession::UserId);
  LoadChildren(c, records, &UserSession::Clients, "user_session_id",
               &UserSessionClient::UserSessionId);
  // Has to follow the loading of Clients: Nested gathers the entries that step filled in, and
  // before it there would be none to give a Client to.
  LoadParent(c, Nested(records, &UserSession::Clients), &UserSessionClient::Client,
             &UserSessionClient::ClientId);
}

// The session must already have its id, since new entries copy it. An entry with Id 0 is always
// inserted under this session, whatever UserSessionId it held; an entry with an id is saved and
// keeps its own UserSessionId unless that is zero.
void WriteSessionClients(Connection& c, UserSession& session) {
  for (UserSessionClient& row : session.Clients) {
    if (row.ClientId == 0) {
      row.ClientId = row.Client.Id;
    }
    if (row.Id == 0) {
      row.UserSessionId = session.Id;
      c.Insert(row);
    } else {
      if (row.UserSessionId == 0) {
        row.UserSessionId = session.Id;
      }
      c.Save(row);
    }
  }
}

// A user session and its client entries.
constexpr DeleteStep kDeleteUserSessionSteps[] = {
    {"unable to delete user session clients from database", "user_session_clients",
     "user_session_id = :id"},
    {"unable to delete user session from database", "user_sessions", "id = :id"},
};

// Every user session of a user and their client entries.
constexpr DeleteStep kDeleteSessionsOfUserSteps[] = {
    {"unable to delete user session clients from database", "user_session_clients",
     "user_session_id IN (SELECT id FROM user_sessions WHERE user_id = :id)"},
    {"unable to delete user sessions from database", "user_sessions", "user_id = :id"},
};

}  // namespace

Result<std::optional<UserSession>> Database::GetUserSessionBySessionIdentifier(
    const std::string& sessionIdentifier) {
  return WithSession("unable to fetch user session from database",
                     [&](Connection& c) -> std::optional<UserSession> {
                       auto session = c.First<UserSession>("WHERE session_identifier = :identifier",
                                                           sessionIdentifier);
                       if (!session) {
                         return std::nullopt;
                       }
                       // Wrapped in a vector of one so that the batch loader serves the single
                       // lookup too; the filled session is moved out again at the end.
                       std::vector<UserSession> sessions{std::move(*session)};
                       LoadSessionRelations(c, sessions);
                       return std::move(sessions.front());
                     });
}

Result<std::vector<UserSession>> Database::GetUserSessionsByUserId(Id userId) {
  return WithSession(kFetchSessions, [&](Connection& c) {
    auto sessions = c.All<UserSession>("WHERE user_id = :user ORDER BY id", userId);
    LoadSessionRelations(c, sessions);
    return sessions;
  });
}

Result<Page<UserSession>> Database::GetUserSessionsByClientIdPaginated(Id clientId, int page,
                                                                       int pageSize) {
  return WithSession(kFetchSessions, [&](Connection& c) {
    const Dialect& d = c.dialect();
    // Page 2 of 10 rows gives limit 10 and offset 10. A page of 1 or below gives offset 0, and a
    // negative size gives limit 0.
    const Window w = PageWindow(page, pageSize);
    Page<UserSession> result;
    // EXISTS, unlike a join, yields a session once even if several of its entries name the client.
    // Latest access comes first, and the id settles equal times so that pages keep a fixed order.
    result.Rows = c.All<UserSession>(
        "WHERE EXISTS (SELECT 1 FROM user_session_clients WHERE " +
            d.Qualified("user_session_clients", "user_session_id") + " = " +
            d.Qualified("user_sessions", "id") + " AND " +
            d.Qualified("user_session_clients", "client_id") + " = :client) ORDER BY " +
            d.Qualified("user_sessions", "last_accessed") + " DESC, " +
            d.Qualified("user_sessions", "id") + " DESC" + d.LimitOffset(":limit", ":offset"),
        clientId, w.limit, w.offset);
    if (result.Rows.empty()) {
      return result;
    }
    LoadSessionRelations(c, result.Rows);
    // A count that fails gives 0 here and the loaded page is still returned. For an empty page the
    // count is not asked at all.
    result.Total = CountOrZero(
        c, "SELECT COUNT(*) FROM user_session_clients WHERE client_id = :client", clientId);
    return result;
  });
}

Result<std::optional<UserSessionClient>> Database::GetUserSessionClient(Id userSessionId,
                                                                        Id clientId) {
  return WithSession("unable to fetch user session client from database", [&](Connection& c) {
    return c.First<UserSessionClient>("WHERE user_session_id = :session AND client_id = :client",
                                      userSessionId, clientId);
  });
}

Status Database::CreateUserSession(UserSession& userSession) {
  // Remembers the ids of the session and its entries before the first attempt. The entries matter
  // most: one left with an id from a rolled-back insert would be saved as an existing row instead
  // of being inserted.
  const RecordIds ids(userSession, userSession.Clients);
  auto create = [&](Connection& c) {
    ids.Restore();
    // Comes first because the entries written next copy the session's new id.
    c.Insert(userSession);
    WriteSessionClients(c, userSession);
  };
  constexpr std::string_view kMessage = "unable to create user session in database";
  if (userSession.Clients.empty()) {
    return WithSession(kMessage, create);
  }
  return InTransaction(kMessage, create);
}

Status Database::UpdateUserSession(UserSession& userSession) {
  // Only the entries' ids are remembered, because an update assigns no new id to the session
  // itself.
  const RecordIds ids(userSession.Clients);
  auto update = [&](Connection& c) {
    ids.Restore();
    // Each column takes the record's value only when that value is set (flag 1); an empty or
    // zero field leaves the stored column as it is. One statement whatever is set.
    std::string assignments;
    int i = 0;
    for (std::string_view column :
         {"session_identifier", "started", "last_accessed", "auth_time", "auth_methods",
          "acr_level", "ip_address", "device_name", "device_type", "device_os", "user_id"}) {
      // Numbers the parameter pair of each column. The first column becomes session_identifier =
      // CASE WHEN :f0 = 1 THEN :v0 ELSE session_identifier END, and the eleventh, user_id, uses
      // :f10 and :v10.
      const std::string n = std::to_string(i++);
      const std::string name = c.dialect().Quote(column);
      assignments += (assignments.empty() ? "" : ", ") + name + " = CASE WHEN :f" + n +
                     " = 1 THEN :v" + n + " ELSE " + name + " END";
    }
    const UserSession& s = userSession;
    // Decides the flag by type: a string counts as set when not empty, a time when it differs from
    // the default TimePoint, and a number when it is not 0. It follows that this update cannot
    // blank a stored value.
    auto set = [](const auto& value) -> bool {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::is_same_v<T, std::string>) {
        return !value.empty();
      } else if constexpr (std::is_same_v<T, TimePoint>) {
        return value != TimePoint{};
      } else {
        return value != 0;
      }
    };
    // The arguments carry no names, so they must follow the column list above exactly, each flag
    // directly before its value, with the id last: eleven pairs and one id make 23. A new column
    // needs its entry at the same position in both places.
    c.Exec("UPDATE user_sessions SET " + assignments + " WHERE id = :id",  //
           set(s.SessionIdentifier), s.SessionIdentifier, set(s.Started), s.Started,
           set(s.LastAccessed), s.LastAccessed, set(s.AuthTime), s.AuthTime, set(s.AuthMethods),
           s.AuthMethods, set(s.AcrLevel), s.AcrLevel, set(s.IpAddress), s.IpAddress,
           set(s.DeviceName), s.DeviceName, set(s.DeviceType), s.DeviceType, set(s.DeviceOS),
           s.DeviceOS, set(s.UserId), s.UserId, s.Id);
    WriteSessionClients(c, userSession);
  };
  constexpr std::string_view kMessage = "unable to update user session in database";
  // With no entries there is one UPDATE and nothing to keep in step with it; otherwise the session
  // and its entries change together or not at all.
  if (userSession.Clients.empty()) {
    return WithSession(kMessage, update);
  }
  return InTransaction(kMessage, update);
}

Status Database::DeleteUserSession(Id id) {
  return InTransaction("unable to delete user session from database",
                       [&](Connection& c) { RunDeleteSteps(c, kDeleteUserSessionSteps, id); });
}

// The entries are found through a subselect on user_sessions, so they have to go first. Once the
// user's sessions were deleted, the subselect would match nothing and the entries would stay
// behind.
Status Database::DeleteUserSessionsByUserId(Id userId) {
  return InTransaction("unable to delete user sessions from database", [&](Connection& c) {
    RunDeleteSteps(c, kDeleteSessionsOfUserSteps, userId);
  });
}

Status Database::DeleteUserSessionClient(Id id) {
  return WithSession("unable to delete user session client from database", [&](Connection& c) {
    c.Exec("DELETE FROM user_session_clients WHERE id = :id", id);
  });
}

Result<std::optional<UserConsent>> Database::GetConsentByUserIdAndClientId(Id userId, Id clientId) {
  return WithSession(
      "unable to fetch user consent from database",
      [&](Connection& c) -> std::optional<UserConsent> {
        auto consent =
            c.First<UserConsent>("WHERE user_id = :user AND client_id = :client", userId, clientId);
        // Without a consent there are no ids to look up. If the client or user row is missing, the
        // consent is still returned, with a default-constructed record in that place.
        if (consent) {
          consent->Client = c.First<Client>("WHERE id = :id", consent->ClientId).value_or(Client{});
          consent->User = c.First<User>("WHERE id = :id", consent->UserId).value_or(User{});
        }
        return consent;
      });
}

Result<std::vector<UserConsent>> Database::GetConsentsByUserId(Id userId) {
  return WithSession("unable to fetch user consents from database", [&](Connection& c) {
    auto consents = c.All<UserConsent>("WHERE user_id = :user ORDER BY id", userId);
    // Loads the clients for the whole list in one go. User is not loaded here, unlike in the
    // lookup by user and client.
    LoadParent(c, Pointers(consents), &UserConsent::Client, &UserConsent::ClientId);
    return consents;
  });
}

Status Database::SaveUserConsent(UserConsent& consent) {
  return WithSession("unable to save user consent in database", [&](Connection& c) {
    // A zero id is taken from the nested record, so a caller may set either the id or the record;
    // an id already set is kept.
    if (consent.UserId == 0) {
      consent.UserId = consent.User.Id;
    }
    if (consent.ClientId == 0) {
      consent.ClientId = consent.Client.Id;
    }
    c.Save(consent);
  });
}

Status Database::DeleteUserConsent(Id id) {
  return WithSession("unable to delete user consent from database", [&](Connection& c) {
    c.Exec("DELETE FROM user_consents WHERE id = :id", id);
  });
}

}  // namespace quillora::data
