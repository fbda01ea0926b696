// The narrow reads of the token endpoint and /userinfo: each loads what its request uses and no
// more, with joins instead of one statement per relation.
#include <algorithm>
#include <tuple>

#include "data/connection.hpp"
#include "data/database.hpp"
#include "data/relations.hpp"

namespace quillora::data {
namespace {

// Joined rows in ascending order of the ids `key` picks from each. The reads below sort here
// rather than in SQL: an ORDER BY over the columns of two joined tables makes MariaDB build and
// sort a temporary table on every execution, and the rows are few.
template <class Row, class Key>
void SortJoined(std::vector<Row>& rows, Key key) {
  std::sort(rows.begin(), rows.end(),
            [&key](const Row& a, const Row& b) { return key(a) < key(b); });
}

// Adds the attribute of one joined row unless the LEFT JOIN found none (a default record).
template <class A>
void AddJoined(std::vector<A>& list, A&& attribute) {
  if (attribute.Id != 0) {
    list.push_back(std::move(attribute));
  }
}

// The user's groups, each with its attributes, in one statement (groups and attributes in
// ascending id, as the general loaders give them).
void LoadGroupsWithAttributes(Connection& c, User& user) {
  const Dialect& d = c.dialect();
  user.Groups.clear();
  auto rows = c.AllJoined<Group, GroupAttribute>(
      "JOIN " + d.Quote(kUsersGroups.name) + " ON " +
          d.Qualified(kUsersGroups.name, kUsersGroups.rightColumn) + " = " +
          d.Qualified("groups", "id") + " LEFT JOIN " + d.Quote("group_attributes") + " ON " +
          d.Qualified("group_attributes", "group_id") + " = " + d.Qualified("groups", "id") +
          " WHERE " + d.Qualified(kUsersGroups.name, kUsersGroups.leftColumn) + " = :user",
      user.Id);
  SortJoined(rows,
             [](const auto& row) { return std::pair(std::get<0>(row).Id, std::get<1>(row).Id); });
  for (auto& [group, attribute] : rows) {
    if (user.Groups.empty() || user.Groups.back().Id != group.Id) {
      user.Groups.push_back(std::move(group));
    }
    AddJoined(user.Groups.back().Attributes, std::move(attribute));
  }
}

// " LEFT JOIN user_attributes ON user_attributes.user_id = users.id"
std::string JoinUserAttributes(const Dialect& d) {
  return " LEFT JOIN " + d.Quote("user_attributes") + " ON " +
         d.Qualified("user_attributes", "user_id") + " = " + d.Qualified("users", "id");
}

// " LEFT JOIN groups ON groups.id = (the lowest group id of the user)": one joined row at most,
// so that a user without groups (the join finds none) needs no statement for them.
std::string JoinFirstGroup(const Dialect& d) {
  return " LEFT JOIN " + d.Quote("groups") + " ON " + d.Qualified("groups", "id") +
         " = (SELECT MIN(" + d.Qualified(kUsersGroups.name, kUsersGroups.rightColumn) + ") FROM " +
         d.Quote(kUsersGroups.name) + " WHERE " +
         d.Qualified(kUsersGroups.name, kUsersGroups.leftColumn) + " = " +
         d.Qualified("users", "id") + ")";
}

}  // namespace

Result<std::optional<Client>> Database::GetClientRowByClientIdentifier(
    const std::string& clientIdentifier) {
  return WithSession("unable to fetch client from database", [&](Connection& c) {
    return c.First<Client>("WHERE client_identifier = :identifier", clientIdentifier);
  });
}

Result<std::vector<Permission>> Database::GetClientPermissionsWithResources(Id clientId) {
  return WithSession("unable to fetch client permissions from database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    auto rows = c.AllJoined<Permission, Resource>(
        "JOIN " + d.Quote(kClientsPermissions.name) + " ON " +
            d.Qualified(kClientsPermissions.name, kClientsPermissions.rightColumn) + " = " +
            d.Qualified("permissions", "id") + " LEFT JOIN " + d.Quote("resources") + " ON " +
            d.Qualified("resources", "id") + " = " + d.Qualified("permissions", "resource_id") +
            " WHERE " + d.Qualified(kClientsPermissions.name, kClientsPermissions.leftColumn) +
            " = :client ORDER BY " + d.Qualified("permissions", "id"),
        clientId);
    std::vector<Permission> permissions;
    permissions.reserve(rows.size());
    for (auto& [permission, resource] : rows) {
      if (resource.Id != 0) {
        permission.Resource = std::move(resource);
      }
      permissions.push_back(std::move(permission));
    }
    return permissions;
  });
}

Result<std::optional<Code>> Database::GetCodeForExchangeByCodeHash(const std::string& codeHash,
                                                                   bool used) {
  return WithSession("unable to fetch code from database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    auto rows = c.AllJoined<Code, User, UserAttribute>(
        "LEFT JOIN " + d.Quote("users") + " ON " + d.Qualified("users", "id") + " = " +
            d.Qualified("codes", "user_id") + JoinUserAttributes(d) + " WHERE " +
            d.Qualified("codes", "code_hash") + " = :h AND " + d.Qualified("codes", "used") +
            " = :u",
        codeHash, used);
    SortJoined(rows,
               [](const auto& row) { return std::pair(std::get<0>(row).Id, std::get<2>(row).Id); });
    std::optional<Code> code;
    for (auto& [row, user, attribute] : rows) {
      if (!code) {
        code = std::move(row);
        if (user.Id != 0) {
          code->User = std::move(user);
        }
      } else if (row.Id != code->Id) {
        break;  // another code with the same hash: the lowest id wins
      }
      AddJoined(code->User.Attributes, std::move(attribute));
    }
    if (code && code->User.Id != 0) {
      LoadGroupsWithAttributes(c, code->User);
    }
    return code;
  });
}

Result<std::optional<RefreshToken>> Database::GetRefreshTokenForRefreshByJti(
    const std::string& jti) {
  return WithSession("unable to fetch refresh token from database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    auto rows = c.AllJoined<RefreshToken, Code, User, UserAttribute>(
        "LEFT JOIN " + d.Quote("codes") + " ON " + d.Qualified("codes", "id") + " = " +
            d.Qualified("refresh_tokens", "code_id") + " LEFT JOIN " + d.Quote("users") + " ON " +
            d.Qualified("users", "id") + " = " + d.Qualified("codes", "user_id") +
            JoinUserAttributes(d) + " WHERE " + d.Qualified("refresh_tokens", "refresh_token_jti") +
            " = :jti",
        jti);
    SortJoined(rows,
               [](const auto& row) { return std::pair(std::get<0>(row).Id, std::get<3>(row).Id); });
    std::optional<RefreshToken> token;
    for (auto& [row, code, user, attribute] : rows) {
      if (!token) {
        token = std::move(row);
        if (code.Id != 0) {
          token->Code = std::move(code);
          if (user.Id != 0) {
            token->Code.User = std::move(user);
          }
        }
      } else if (row.Id != token->Id) {
        break;
      }
      AddJoined(token->Code.User.Attributes, std::move(attribute));
    }
    if (token && token->Code.User.Id != 0) {
      LoadGroupsWithAttributes(c, token->Code.User);
    }
    return token;
  });
}

Result<Database::UserForAccessToken> Database::GetUserForAccessToken(const std::string& subject,
                                                                     const std::string& jti) {
  return WithSession("unable to fetch user from database", [&](Connection& c) {
    const Dialect& d = c.dialect();
    // The revoked list joins on the token's id alone and the groups on the user's first
    // group: every row carries the same entry and group, or none.
    auto rows = c.AllJoined<User, RevokedAccessToken, Group, UserAttribute>(
        " LEFT JOIN " + d.Quote("revoked_access_tokens") + " ON " +
            d.Qualified("revoked_access_tokens", "jti") + " = :jti" + JoinFirstGroup(d) +
            JoinUserAttributes(d) + " WHERE " + d.Qualified("users", "subject") + " = :subject",
        jti, subject);
    SortJoined(rows,
               [](const auto& row) { return std::pair(std::get<0>(row).Id, std::get<3>(row).Id); });
    UserForAccessToken read;
    bool inGroups = false;
    for (auto& [row, revoked, firstGroup, attribute] : rows) {
      if (!read.user) {
        read.user = std::move(row);
        read.revoked = revoked.Id != 0;
        inGroups = firstGroup.Id != 0;
      } else if (row.Id != read.user->Id) {
        break;
      }
      AddJoined(read.user->Attributes, std::move(attribute));
    }
    if (inGroups) {
      LoadGroupsWithAttributes(c, *read.user);
    } else if (!read.user) {
      // No user row to carry the entry: the list is asked on its own.
      read.revoked = c.First<RevokedAccessToken>("WHERE jti = :jti", jti).has_value();
    }
    return read;
  });
}

Result<std::optional<UserSession>> Database::GetUserSessionRowBySessionIdentifier(
    const std::string& sessionIdentifier) {
  return WithSession("unable to fetch user session from database", [&](Connection& c) {
    return c.First<UserSession>("WHERE session_identifier = :identifier", sessionIdentifier);
  });
}

}  // namespace quillora::data
