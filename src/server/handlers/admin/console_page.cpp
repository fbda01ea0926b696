#include "server/handlers/admin/console_page.hpp"

#include "server/guards.hpp"
#include "server/render/template_helpers.hpp"

namespace quillora::server::admin {

std::string LoggedInUser(const http::Request& req) {
  return getLoggedInSubject(req);
}

render::Data PageData(nlohmann::json page, bool savedSuccessfully, const std::string& error) {
  page["savedSuccessfully"] = savedSuccessfully;
  page["error"] = error;
  return render::ToData(page);
}

}  // namespace quillora::server::admin
