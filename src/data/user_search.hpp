// The users' search index: lets the user search read only the rows that can match its text
// instead of comparing every row with LIKE (SearchUsersPaginated). Each engine keeps it its own
// way; the engine-specific parts are the two functions below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/dialect.hpp"

namespace quillora::data {

class Connection;

// Columns that the user search compares with its pattern, in this order.
inline constexpr std::string_view kUserSearchColumns[] = {
    "subject", "username", "given_name", "middle_name", "family_name", "email"};

// One part of the index: `exists` answers a count above 0 when the part is in place, `create`
// makes it.
struct SchemaPart {
  std::string exists;
  std::vector<std::string> create;
};

// The parts of the index in creation order, and the statements that fill it from the rows that
// exist, run after any part had to be made (none where the engine fills it itself).
std::vector<SchemaPart> UserSearchSchema(const Dialect& d);
std::vector<std::string> UserSearchFill(const Dialect& d);

// A condition that every user whose searched columns match "%<text>%" satisfies, and few others
// do: the search applies it before the LIKE comparison, which then sees only those rows.
struct UserSearchNarrowing {
  std::string from;       // what follows "FROM users" (an index hint), or empty
  std::string condition;  // holds the one placeholder :narrow
  std::string value;      // bound to :narrow
};

// "SELECT id FROM users ORDER BY id", reading an index of ids alone where the engine has one.
std::string UserPageIds(const Dialect& d);

// Absent when the text gives the index nothing to go on (no run of plain characters long
// enough), so that the search compares every row.
std::optional<UserSearchNarrowing> NarrowUserSearch(Connection& c, std::string_view text);

}  // namespace quillora::data
