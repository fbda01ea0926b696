// The home page and the pages that stand in for missing or forbidden ones.
#include "server/page_flow.hpp"
#include "server/render_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

render::Data WithStatus(int status) {
  render::Data data;
  SetHttpStatus(data, status);
  return data;
}

}  // namespace

Status Server::handleIndexGet(http::Request& req, http::Response& res) {
  return renderTemplate(res, req, kNoMenuLayout, "/index.html", {});
}

Status Server::handleUnauthorizedGet(http::Request& req, http::Response& res) {
  return renderTemplate(res, req, kNoMenuLayout, "/unauthorized.html", WithStatus(401));
}

Status Server::handleNotFoundGet(http::Request& req, http::Response& res) {
  return renderTemplate(res, req, kNoMenuLayout, "/not_found.html", WithStatus(404));
}

}  // namespace quillora::server
