// GET /account: the account area's entry point.
#include "server/handlers/account/account_page.hpp"
#include "server/page_flow.hpp"
#include "server/server.hpp"

namespace quillora::server {

Status Server::handleAccountGet(http::Request& /*req*/, http::Response& res) {
  RedirectToPath(res, account::kProfilePath);
  return {};
}

}  // namespace quillora::server
