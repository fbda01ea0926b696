/*
 * Holds what the console's handlers share: the acting user, page data with the saved flag and
 * error added, the page number of a list, and the JSON answer to a call.
 */
#include "server/handlers/admin/console_page.hpp"

#include <charconv>

#include "server/guards.hpp"
#include "server/page_flow.hpp"
#include "server/render/template_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server::admin {

std::string LoggedInUser(const http::Request& req) {
  return getLoggedInSubject(req);
}

render::Data PageData(nlohmann::json page, bool savedSuccessfully, const std::string& error) {
  page["savedSuccessfully"] = savedSuccessfully;
  page["error"] = error;
  return render::ToData(page);
}

Result<std::int64_t> ListPage(const http::Request& req) {
  if (!req.query.Has("page")) {
    return 1;
  }
  const std::string text = req.query.Get("page");
  std::string_view digits = text;
  // from_chars accepts no leading plus, so "+5" is cut to "5". "+-5" keeps its plus and fails
  // below, as does a lone "+".
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') {
    digits.remove_prefix(1);
  }
  std::int64_t page = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
  // The whole text must be one number: "3x" stops early, and a value too large for 64 bits sets
  // ec.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail("invalid page: " + text);
  }
  if (page < 1) {
    return Fail("invalid page " + std::to_string(page));
  }
  return page;
}

void AnswerCall(Server& server, const http::Request& req, http::Response& res, const Status& done) {
  if (!done) {
    server.jsonError(res, req, done.error());
    return;
  }
  SendJsonSuccess(res);
}

}  // namespace quillora::server::admin
