// What the account pages share: the signed-in user they edit, and the save that ends a post.
#pragma once

#include <string_view>

#include "common/errors.hpp"
#include "data/entities.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace quillora::data {
class Database;
}

namespace quillora::server {
class Server;
}

namespace quillora::server::account {

inline constexpr std::string_view kProfilePath = "/account/profile";
inline constexpr std::string_view kAddressPath = "/account/address";
inline constexpr std::string_view kEmailPath = "/account/email";
inline constexpr std::string_view kPhonePath = "/account/phone";

// The user named by the sub claim of the account area's id token. The guards admitted the
// request, so a missing user (or a server without a repository) is an error.
Result<data::User> LoadSignedInUser(data::Database* db, const http::Request& req);

// Stores the user, writes the audit event and sends the browser back to `path` with the saved
// notice.
Status SaveUserAndReturn(Server& server, data::Database& db, http::Request& req,
                         http::Response& res, data::User& user, std::string_view auditEvent,
                         std::string_view path);

}  // namespace quillora::server::account
