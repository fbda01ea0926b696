// The account area's entry point.
#include "config/config.hpp"
#include "server/server.hpp"

namespace quillora::server {

void Server::handleAccountGet(http::Request& /*req*/, http::Response& res) {
  res.Redirect(config::GetBaseUrl() + "/account/profile", 302);
}

}  // namespace quillora::server
