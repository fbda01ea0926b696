// What the console's pages share: the signed-in administrator named in the audit records and the
// answers that must not be kept by a cache.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "server/render/renderer.hpp"

namespace quillora::server::admin {

inline constexpr std::string_view kClientsPath = "/admin/clients";
inline constexpr std::string_view kResourcesPath = "/admin/resources";

// The subject of the signed-in administrator, for the audit records.
std::string LoggedInUser(const http::Request& req);

// Answers that carry a secret: no cache may keep them (RFC 9111, 5.2.2.5).
void NoStore(http::Response& res);

// Page data from JSON, with the saved notice and the refusal (both false when absent).
render::Data PageData(nlohmann::json page, bool savedSuccessfully, const std::string& error);

}  // namespace quillora::server::admin
