// What the console's pages share: the signed-in administrator named in the audit records and the
// page data with its notice and refusal. (Every /admin answer is already marked no-store by the
// route group, the secret pages among them.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/errors.hpp"

#include "http/request.hpp"
#include "http/response.hpp"
#include "server/render/renderer.hpp"

namespace quillora::server {
class Server;
}  // namespace quillora::server

namespace quillora::server::admin {

inline constexpr std::string_view kClientsPath = "/admin/clients";
inline constexpr std::string_view kResourcesPath = "/admin/resources";

// The subject of the signed-in administrator, for the audit records.
std::string LoggedInUser(const http::Request& req);

// Page data from JSON, with the saved notice and the refusal (both false when absent).
render::Data PageData(nlohmann::json page, bool savedSuccessfully, const std::string& error);

// The query parameter page of a paginated list: 1 when absent; a text that is not a decimal
// integer fails ("invalid page: <text>"), and so does one below 1 ("invalid page <n>").
Result<std::int64_t> ListPage(const http::Request& req);

// The answer of a console call whose earlier checks answer the error page: {"Success": true},
// or the JSON error for `done`'s failure.
void AnswerCall(Server& server, const http::Request& req, http::Response& res, const Status& done);

}  // namespace quillora::server::admin
