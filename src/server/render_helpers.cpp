/*
 * Renders page templates and writes error answers for the handlers. A handler's data passes
 * through renderTemplate, which reads the status from it, to renderTemplateToBuffer, which adds
 * what the request context holds: settings, signed-in user, admin flag and CSRF field. The whole
 * page is built as a string before a body is written, so a failed render still leaves room for an
 * error answer. Two other paths turn an Error into a response, internalServerError as a page and
 * jsonError as JSON.
 */
#include "server/render_helpers.hpp"

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "core/token/jwt_token.hpp"
#include "data/database.hpp"
#include "log/log.hpp"
#include "server/middleware.hpp"
#include "server/render/template_helpers.hpp"
#include "server/server.hpp"

namespace quillora::server {
namespace {

// Escapes text for a quoted attribute value in a single pass, so the ampersands it writes are not
// escaped again: a"b&c becomes a&#34;b&amp;c. Other bytes, UTF-8 sequences included, are copied
// unchanged.
std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

render::Data TextOrFalse(const std::string& text) {
  return text.empty() ? render::Data{false} : render::Data{text};
}

void SetHttpStatus(render::Data& data, int status) {
  data.set("_httpStatus", std::to_string(status));
}

std::string CsrfField(const http::Request& req) {
  const std::string token = CsrfToken(req);
  if (token.empty()) {
    return {};
  }
  return "<input type=\"hidden\" name=\"" + std::string(kCsrfFieldName) + "\" value=\"" +
         EscapeAttribute(token) + "\">";
}

std::string ServerErrorDescription(std::string_view requestId) {
  return "An unexpected server error has occurred. For additional information, refer to the "
         "server logs. Request Id: " +
         std::string(requestId);
}

Result<std::string> Server::renderTemplateToBuffer(const http::Request& req,
                                                   std::string_view layout, std::string_view page,
                                                   render::Data data) {
  render::PageContext ctx;
  // The settings step puts the row in every request's context; a server run without a
  // repository (tests of the HTTP front) renders with the defaults.
  if (const auto* settings = req.context.Get<data::Settings>(kSettingsKey)) {
    ctx.appName = settings->AppName;
    ctx.uiTheme = settings->UITheme;
  }
  ctx.urlPath = req.path;

  if (req.context.Has(kJwtInfoKey)) {
    const auto* info = req.context.Get<core::JwtInfo>(kJwtInfoKey);
    // A key that is present with another type under it is a failure, while an absent key just
    // means a page without user or admin flag.
    if (info == nullptr) {
      return Fail("unable to render template: the request context value " +
                  std::string(kJwtInfoKey) + " is not a token information record");
    }
    // The user is looked up only for an ID token with a valid signature and a non-empty subject,
    // and only when there is a repository. A subject without a user leaves loggedInUser unset; a
    // failed query ends the render.
    if (info->IdToken && info->IdToken->SignatureIsValid) {
      const std::string subject = info->IdToken->GetStringClaim("sub");
      if (!subject.empty() && options_.database) {
        auto user = options_.database->GetUserBySubject(subject);
        if (!user) {
          return Fail(user.error());
        }
        if (*user) {
          ctx.loggedInUser =
              render::LoggedInUser{(*user)->Subject, (*user)->Email, (*user)->GetFullName()};
        }
      }
    }
    // Independent of the user lookup above: the admin flag depends on the access token alone.
    if (info->AccessToken && info->AccessToken->SignatureIsValid &&
        info->AccessToken->HasScope(kAdminWebsiteScope)) {
      ctx.isAdmin = true;
    }
  }

  ctx.listStaticDir = [this](std::string_view dir) { return staticFS_->List(dir); };

  const std::string csrfField = CsrfField(req);
  data.set("csrfField", TextOrFalse(csrfField));

  const render::TemplateRenderer renderer(*templateFS_);
  return renderer.Render(ctx, layout, page, std::move(data));
}

Status Server::renderTemplate(http::Response& res, const http::Request& req,
                              std::string_view layout, std::string_view page, render::Data data) {
  // Read before the data is handed over; a bad value is reported only after a good render, so
  // that a broken template is the error a handler sees first.
  const Result<int> status = render::HttpStatusFromData(data);
  auto html = renderTemplateToBuffer(req, layout, page, std::move(data));
  if (!html) {
    return Fail(html.error());
  }
  // Nothing is set on the response before this point, so a failed render leaves it untouched for
  // the caller's error answer.
  res.Header().Set("Content-Type", "text/html; charset=UTF-8");
  if (!status) {
    return Fail(status.error());
  }
  res.SetStatus(*status);
  res.Write(*html);
  return {};
}

void Server::internalServerError(http::Response& res, const http::Request& req, const Error& err) {
  log::Error(err.Message(), {{"request-id", req.requestId}});
  // Set before rendering, so the error page and the plain-text fallback both go out as 500.
  res.SetStatus(500);
  render::Data data;
  data.set("requestId", TextOrFalse(req.requestId));
  auto html = renderTemplateToBuffer(req, kNoMenuLayout, "/error.html", std::move(data));
  if (!html) {
    res.Header().Set("Content-Type", "text/plain; charset=utf-8");
    res.Header().Set("X-Content-Type-Options", "nosniff");
    res.Write("unable to render the error page: " + html.error().Message() + "\n");
    return;
  }
  res.Header().Set("Content-Type", "text/html; charset=UTF-8");
  res.Write(*html);
}

void Server::jsonError(http::Response& res, const http::Request& req, const Error& err) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  int status = 400;
  // Validation errors reach the client with their own code and description, as 400 and without a
  // log entry. For other errors the message goes to the log, and the client gets a generic text
  // with the request id to find it by.
  if (const auto& validation = err.AsValidation()) {
    body["error"] = validation->code;
    body["error_description"] = validation->description;
  } else {
    log::Error(err.Message(), {{"request-id", req.requestId}});
    status = 500;
    body["error"] = "server_error";
    body["error_description"] = ServerErrorDescription(req.requestId);
  }
  res.Send(status, "application/json", DumpJson(body) + "\n");
}

Result<std::string> Server::getRandomStaticFile(std::string_view dir) {
  auto entries = staticFS_->List(dir);
  if (!entries) {
    return Fail(entries.error());
  }
  return render::GetRandomStaticFile(dir, *entries);
}

}  // namespace quillora::server
