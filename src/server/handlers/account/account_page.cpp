/*
 * Loads the user an account page edits and finishes a successful post. The subject of the id token
 * picks the user, and the same subject is named in the audit event.
 */
#include "server/handlers/account/account_page.hpp"

#include <cstdint>
#include <string>

#include "data/database.hpp"
#include "log/log.hpp"
#include "server/guards.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server::account {

Result<data::User> LoadSignedInUser(data::Database* db, const http::Request& req) {
  if (db == nullptr) {
    return Fail("unable to load the signed-in user: the server has no repository");
  }
  const std::string subject = getLoggedInSubject(req);
  auto user = db->GetUserBySubject(subject);
  if (!user) {
    return Fail(user.error());
  }
  // The result has two layers: an outer error means the lookup failed, an empty inner value means
  // no such user exists.
  if (!*user) {
    return Fail("unable to load the signed-in user: no user has the subject '" + subject + "'");
  }
  return std::move(**user);
}

Status SaveUserAndReturn(Server& server, data::Database& db, http::Request& req,
                         http::Response& res, data::User& user, std::string_view auditEvent,
                         std::string_view path) {
  // The order matters: a failed save or redirect returns early, so the audit event records only
  // completed changes.
  QUILLORA_CHECK(db.SaveUser(user));
  QUILLORA_CHECK(server.redirectWithNotice(req, res, path));
  log::LogAudit(std::string(auditEvent), {{"userId", static_cast<std::int64_t>(user.Id)},
                                          {"loggedInUser", getLoggedInSubject(req)}});
  return {};
}

}  // namespace quillora::server::account
