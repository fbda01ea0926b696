// The home page and the pages that stand in for missing or forbidden ones.
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {

void Server::handleIndexGet(http::Request& req, http::Response& res) {
  if (auto rendered = renderTemplate(res, req, kNoMenuLayout, "/index.html", {}); !rendered) {
    internalServerError(res, req, rendered.error());
  }
}

void Server::handleUnauthorizedGet(http::Request& req, http::Response& res) {
  render::Data data;
  SetHttpStatus(data, 401);
  if (auto rendered =
          renderTemplate(res, req, kNoMenuLayout, "/unauthorized.html", std::move(data));
      !rendered) {
    internalServerError(res, req, rendered.error());
  }
}

void Server::handleNotFoundGet(http::Request& req, http::Response& res) {
  render::Data data;
  SetHttpStatus(data, 404);
  if (auto rendered = renderTemplate(res, req, kNoMenuLayout, "/not_found.html", std::move(data));
      !rendered) {
    internalServerError(res, req, rendered.error());
  }
}

}  // namespace quillora::server
