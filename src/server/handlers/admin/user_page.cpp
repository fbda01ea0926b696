/*
 * Turns the request's list position into a query string, a tab path and page JSON, so that links
 * and redirects built from them lead back to the same page and search.
 */
#include "server/handlers/admin/user_page.hpp"

#include "common/percent_encoding.hpp"

namespace quillora::server::admin {

ListPosition ListPosition::Of(const http::Request& req) {
  return {req.query.Get("page"), req.query.Get("query")};
}

std::string ListPosition::QueryString() const {
  // Escaping keeps a query such as "a&b" inside its own parameter: with page "2" the result is
  // "?page=2&query=a%26b". Empty values still leave both names in place, as "?page=&query=".
  return "?page=" + QueryEscape(page) + "&query=" + QueryEscape(query);
}

std::string UserTabPath(const data::User& user, std::string_view tab, const ListPosition& at) {
  return std::string(kUsersPath) + "/" + std::to_string(user.Id) + "/" + std::string(tab) +
         at.QueryString();
}

nlohmann::json UserPageJson(const data::User& user, const ListPosition& at) {
  return {{"target",
           {{"Id", user.Id},
            {"Subject", user.Subject},
            {"Email", user.Email},
            {"Username", user.Username},
            {"FullName", user.GetFullName()},
            {"Enabled", user.Enabled}}},
          {"page", at.page},
          {"query", at.query},
          {"listQuery", at.QueryString()}};
}

}  // namespace quillora::server::admin
