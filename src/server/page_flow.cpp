/*
 * Wraps handlers that return a Status as router callbacks, and holds the steps those handlers
 * share: reading form fields and ids, fetching the request's settings, and answering with JSON or
 * a redirect. Failures travel as returned values up to the route wrapper, which picks the answer,
 * so a step that fails should leave the response for the wrapper to fill. Notices pass from one
 * request to the next through the session: leaveNotice adds a flash and saves the session, and
 * takeNotice later reads it and saves again.
 */
#include "server/page_flow.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "data/database.hpp"
#include "server/middleware.hpp"
#include "server/server.hpp"

namespace quillora::server {

// The closure keeps a reference to the server, so the server must outlive every router that holds
// the returned handler.
http::Handler PageRoute(Server& server, HandlerMethod method) {
  return [&server, method](http::Request& req, http::Response& res) {
    if (Status answered = (server.*method)(req, res); !answered) {
      server.internalServerError(res, req, answered.error());
    }
  };
}

http::Handler JsonRoute(Server& server, HandlerMethod method) {
  return [&server, method](http::Request& req, http::Response& res) {
    if (Status answered = (server.*method)(req, res); !answered) {
      server.jsonError(res, req, answered.error());
    }
  };
}

// The handler is moved into the closure, so whatever it captured by value lives as long as the
// route does.
http::Handler PageRoute(Server& server, HandlerFunction handler) {
  return [&server, handler = std::move(handler)](http::Request& req, http::Response& res) {
    if (Status answered = handler(req, res); !answered) {
      server.internalServerError(res, req, answered.error());
    }
  };
}

http::Handler JsonRoute(Server& server, HandlerFunction handler) {
  return [&server, handler = std::move(handler)](http::Request& req, http::Response& res) {
    if (Status answered = handler(req, res); !answered) {
      server.jsonError(res, req, answered.error());
    }
  };
}

std::string FormReader::Text(std::string_view name) const {
  return values_.Get(name);
}

std::string FormReader::Trimmed(std::string_view name) const {
  return std::string(TrimSpace(values_.Get(name)));
}

bool FormReader::Checkbox(std::string_view name) const {
  return values_.Get(name) == "on";
}

Result<data::Id> FormReader::Id(std::string_view name) const {
  return ParseId(name, values_.Get(name));
}

// One bad value fails the whole list: "3", "", "7" gives {3, 7}, but "3", "x" gives the parse
// error and no ids.
Result<std::vector<data::Id>> FormReader::IdList(std::string_view name) const {
  std::vector<data::Id> ids;
  for (const std::string& value : values_.GetAll(name)) {
    if (value.empty()) {
      continue;
    }
    QUILLORA_TRY(const data::Id id, ParseId(name, value));
    ids.push_back(id);
  }
  return ids;
}

int FormReader::Page(std::string_view name) const {
  const std::string text = values_.Get(name);
  long long page = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  // Too many digits for a long long still means a very high page, so it becomes kMaxPage. With a
  // minus sign in front it is a very low one and falls through to 1.
  if (ec == std::errc::result_out_of_range && !text.empty() && text.front() != '-') {
    return kMaxPage;
  }
  // The end check refuses text that only starts with a number: "12abc" stops at "a" and gives 1,
  // as do "" and "0".
  if (ec != std::errc() || end != text.data() + text.size() || page < 1) {
    return 1;
  }
  // The limit is applied before the cast, so the value fits an int: 5000000 becomes 1000000.
  return static_cast<int>(std::min<long long>(page, kMaxPage));
}

Result<data::Id> ParseId(std::string_view name, std::string_view text) {
  if (text.empty()) {
    return Fail(std::string(name) + " is required");
  }
  data::Id id = 0;
  // std::from_chars skips no blanks and takes no plus sign, so " 7" and "+7" are refused, and the
  // end check below refuses "7x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec == std::errc::result_out_of_range) {
    return Fail("unable to parse " + std::string(name) + " '" + std::string(text) +
                "': the number is too large");
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail("unable to parse " + std::string(name) + " '" + std::string(text) +
                "': not an unsigned decimal number");
  }
  return id;
}

Result<data::Id> PathId(const http::Request& req, std::string_view name) {
  return ParseId(name, req.PathParam(name));
}

Result<const data::Settings*> RequestSettings(const http::Request& req) {
  const auto* settings = req.context.Get<data::Settings>(kSettingsKey);
  if (settings == nullptr) {
    return Fail("unable to get the settings from the request context");
  }
  return settings;
}

void RedirectToPath(http::Response& res, std::string_view path) {
  // The two parts are joined as they are, with no slash added between them.
  res.Redirect(config::GetBaseUrl() + std::string(path), 302);
}

void SendJson(http::Response& res, const nlohmann::json& body) {
  res.Send(200, "application/json", DumpJson(body) + "\n");
}

// Keys are written in the order they were inserted, whereas the nlohmann::json overload writes
// them sorted.
void SendJson(http::Response& res, const nlohmann::ordered_json& body) {
  res.Send(200, "application/json", DumpJson(body) + "\n");
}

void SendJsonSuccess(http::Response& res) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Success"] = true;
  SendJson(res, body);
}

// The page-flow steps that need the server's session store and renderer.

Status Server::showFormAgain(http::Response& res, http::Request& req, std::string_view layout,
                             std::string_view page, const Error& err,
                             const std::function<render::Data(const std::string&)>& data) {
  // Only a validation error brings the form back, with its description passed to the data
  // callback. Any other error is returned for the route wrapper to answer, and the callback is not
  // run.
  const auto& refusal = err.AsValidation();
  if (!refusal) {
    return Fail(err);
  }
  return renderTemplate(res, req, layout, page, data(refusal->description));
}

Result<bool> Server::takeNotice(http::Request& req, http::Response& res, std::string_view notice) {
  if (!sessionStore_) {
    return Fail("unable to read the saved notice: the server has no session store");
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  // The flashes are read before the session is saved, and the save happens even when there were
  // none. If it fails, that failure is returned instead of the answer.
  const bool saved = !loaded.session.Flashes(std::string(notice)).empty();
  QUILLORA_CHECK(sessionStore_->Save(req, res, loaded.session));
  return saved;
}

Status Server::leaveNotice(http::Request& req, http::Response& res, std::string_view notice) {
  if (!sessionStore_) {
    return Fail("unable to keep the saved notice: the server has no session store");
  }
  session::LoadedSession& loaded = sessionStore_->Get(req);
  if (loaded.error) {
    return Fail(loaded.error->Wrap("unable to get the session"));
  }
  loaded.session.AddFlash(std::string(notice));
  return sessionStore_->Save(req, res, loaded.session);
}

Status Server::redirectWithNotice(http::Request& req, http::Response& res, std::string_view path) {
  // The notice is saved before the redirect is written, so when saving fails no redirect has been
  // set and the wrapper can still answer.
  QUILLORA_CHECK(leaveNotice(req, res));
  RedirectToPath(res, path);
  return {};
}

}  // namespace quillora::server
