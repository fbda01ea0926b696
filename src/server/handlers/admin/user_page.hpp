// What the console's user pages share: the list position that every link and redirect carries,
// and the page data every tab of a user starts from.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "data/entities.hpp"
#include "http/request.hpp"

namespace quillora::server::admin {

inline constexpr std::string_view kUsersPath = "/admin/users";

// Where the administrator came from in the user list: the query parameters "page" (as text) and
// "query" of the request.
struct ListPosition {
  std::string page;
  std::string query;

  static ListPosition Of(const http::Request& req);
  // "?page=<page>&query=<query>", both percent-encoded.
  std::string QueryString() const;
};

// "/admin/users/<id>/<tab>?page=…&query=…".
std::string UserTabPath(const data::User& user, std::string_view tab, const ListPosition& at);

// The values every user page receives: the user's id, subject, e-mail and full name under
// "target", the list position as "page" and "query", and "listQuery" (the QueryString) for links.
nlohmann::json UserPageJson(const data::User& user, const ListPosition& at);

}  // namespace quillora::server::admin
