// The users' search index: lets the user search find the users whose columns match its text
// without comparing every row with LIKE (SearchUsersPaginated). Each engine keeps the index its
// own way; what differs between the engines is in the functions below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/dialect.hpp"
#include "data/entities.hpp"

namespace quillora::data {

class Connection;

// Columns that the user search compares with its pattern, in this order.
inline constexpr std::string_view kUserSearchColumns[] = {
    "subject", "username", "given_name", "middle_name", "family_name", "email"};

// "<column> LIKE :p0 OR ..." over the searched columns of users: the search's own condition,
// with the pattern "%<text>%" bound once per column.
std::string UserSearchLikes(const Dialect& d);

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

// "SELECT id FROM users ORDER BY id", reading an index of ids alone where the engine has one.
std::string UserPageIds(const Dialect& d);

// The ids, ascending, of every user that UserSearchLikes finds for the trimmed, non-blank
// `text`, found through the index. Absent when the text gives the index nothing to go on (no
// run of plain characters long enough), so that the search compares every row.
std::optional<std::vector<Id>> MatchingUserIds(Connection& c, std::string_view text);

}  // namespace quillora::data
