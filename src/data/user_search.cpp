#include "data/user_search.hpp"

#include <algorithm>

#include "data/connection.hpp"

namespace quillora::data {
namespace {

// The runs of the text between the LIKE wildcards % and _: every value that matches
// "%<text>%" holds each of them.
std::vector<std::string_view> LiteralRuns(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '%' || text[i] == '_') {
      if (i > start) {
        runs.push_back(text.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return runs;
}

std::size_t CodePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

std::string ColumnList(const Dialect& d, std::string_view prefix) {
  std::string list;
  for (std::string_view column : kUserSearchColumns) {
    list += (list.empty() ? "" : ", ") + std::string(prefix) + d.Quote(column);
  }
  return list;
}

// SQLite: an FTS5 table with the trigram tokenizer over the searched columns, its content read
// from users (content_rowid id) and kept by triggers. A phrase of three or more characters finds
// the rows with that text in one column, case-folded more widely than LIKE does (all of Unicode
// rather than ASCII), so it finds at least the rows LIKE finds.
constexpr std::string_view kSqliteIndex = "users_search";

std::string SqliteTrigger(const Dialect& d, std::string_view name, std::string_view event,
                          std::string_view when, std::string_view body) {
  return "CREATE TRIGGER IF NOT EXISTS " + d.Quote(name) + " AFTER " + std::string(event) + " ON " +
         d.Quote("users") + std::string(when) + " BEGIN " + std::string(body) + " END";
}

std::vector<SchemaPart> SqliteSchema(const Dialect& d) {
  const std::string index = d.Quote(kSqliteIndex);
  const std::string columns = ColumnList(d, "");
  const std::string oldValues = ColumnList(d, "old.");
  const std::string newValues = ColumnList(d, "new.");
  const std::string insertNew =
      "INSERT INTO " + index + " (rowid, " + columns + ") VALUES (new.id, " + newValues + ");";
  const std::string deleteOld = "INSERT INTO " + index + " (" + index + ", rowid, " + columns +
                                ") VALUES ('delete', old.id, " + oldValues + ");";
  std::string changed = " WHEN old.id IS NOT new.id";
  for (std::string_view column : kUserSearchColumns) {
    changed += " OR old." + d.Quote(column) + " IS NOT new." + d.Quote(column);
  }
  auto exists = [](std::string_view type, std::string_view name) {
    return "SELECT COUNT(*) FROM sqlite_master WHERE type = '" + std::string(type) +
           "' AND name = '" + std::string(name) + "'";
  };
  return {
      {exists("table", kSqliteIndex),
       {"CREATE VIRTUAL TABLE " + index + " USING fts5(" + columns +
        ", content='users', content_rowid='id', tokenize='trigram')"}},
      {exists("trigger", "users_search_insert"),
       {SqliteTrigger(d, "users_search_insert", "INSERT", "", insertNew)}},
      {exists("trigger", "users_search_delete"),
       {SqliteTrigger(d, "users_search_delete", "DELETE", "", deleteOld)}},
      {exists("trigger", "users_search_update"),
       {SqliteTrigger(d, "users_search_update", "UPDATE", changed, deleteOld + " " + insertNew)}},
  };
}

std::string Pattern(std::string_view text) {
  return "%" + std::string(text) + "%";
}

// The users that LIKE finds among the rows that pass `narrowing` (which holds one placeholder,
// bound to `value`), ascending.
std::vector<Id> LikeAmong(Connection& c, const std::string& from, const std::string& narrowing,
                          const std::string& value, std::string_view text) {
  const Dialect& d = c.dialect();
  const std::string pattern = Pattern(text);
  return c.Column<Id>("SELECT " + d.Qualified("users", "id") + " FROM " + d.Quote("users") + from +
                          " WHERE " + narrowing + " AND (" + UserSearchLikes(d) + ")",
                      value, pattern, pattern, pattern, pattern, pattern, pattern);
}

std::optional<std::vector<Id>> SqliteIds(Connection& c, std::string_view text) {
  const Dialect& d = c.dialect();
  // FTS5 reads its query up to the first NUL, which would cut a phrase short.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The trigram index answers phrases of three characters or more; shorter runs are left to
  // the comparison.
  std::string match;
  for (std::string_view run : LiteralRuns(text)) {
    if (CodePoints(run) < 3) {
      continue;
    }
    std::string phrase = "\"";
    for (char ch : run) {
      phrase += ch;
      if (ch == '"') {
        phrase += '"';
      }
    }
    match += (match.empty() ? "" : " AND ") + phrase + "\"";
  }
  if (match.empty()) {
    return std::nullopt;
  }
  std::vector<Id> ids =
      LikeAmong(c, "",
                d.Qualified("users", "id") + " IN (SELECT rowid FROM " + d.Quote(kSqliteIndex) +
                    " WHERE " + d.Quote(kSqliteIndex) + " MATCH :narrow)",
                match, text);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// MySQL: a stored generated column with the collation's weights of the searched columns (one
// line each) and an index on it. The weights of a text are those of its characters one after
// the other, and LIKE compares character by character by the same weights, so a value that
// matches "%run%" holds the run's weights: one byte search (INSTR) over the index entries finds
// every candidate without the collation's costly comparison, and LIKE decides on the
// candidates. Most candidates need no LIKE: a second generated column, also in the index, marks
// the rows that are ASCII throughout and weigh two bytes (one unit) per character; as no ASCII
// character expands to several units, none of theirs is ignorable either, so their weights are
// one unit per character. For a text of printable ASCII without wildcards, whose characters
// weigh one unit each and none a line break's, an occurrence in such a row that starts on a
// unit boundary lies within one column and matches character for character. Weights longer
// than the column (characters of up to 8 units each) are stored empty, and such rows are always
// candidates. An index on id alone lets a page of ids be read without reading the rows
// (COUNT(*) uses it as well).
constexpr std::string_view kMySqlKey = "search_key";
constexpr std::string_view kMySqlPlain = "search_plain";
constexpr std::string_view kMySqlKeyIndex = "idx_users_search_key";
constexpr std::string_view kMySqlIdIndex = "idx_users_id";
constexpr int kMySqlKeyBytes = 3000;  // with the flag, within InnoDB's 3072-byte index key

// The separator is a literal, which takes the columns' collation (CHAR(10) would not).
std::string MySqlLines(const Dialect& d) {
  return "CONCAT_WS('\n', " + ColumnList(d, "") + ")";
}

std::vector<SchemaPart> MySqlSchema(const Dialect& d) {
  const std::string users = d.Quote("users");
  const std::string lines = MySqlLines(d);
  const std::string weights = "WEIGHT_STRING(" + lines + ")";
  const std::string bytes = std::to_string(kMySqlKeyBytes);
  auto column = [](std::string_view name) {
    return "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
           "table_name = 'users' AND column_name = '" +
           std::string(name) + "'";
  };
  auto index = [](std::string_view name) {
    return "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
           "AND table_name = 'users' AND index_name = '" +
           std::string(name) + "'";
  };
  return {
      {column(kMySqlKey),
       {"ALTER TABLE " + users + " ADD COLUMN " + d.Quote(kMySqlKey) + " varbinary(" + bytes +
        ") AS (IF(LENGTH(" + weights + ") > " + bytes + ", X'', " + weights + ")) STORED"}},
      {column(kMySqlPlain),
       {"ALTER TABLE " + users + " ADD COLUMN " + d.Quote(kMySqlPlain) + " boolean AS (LENGTH(" +
        lines + ") = CHAR_LENGTH(" + lines + ") AND LENGTH(" + weights + ") = 2 * CHAR_LENGTH(" +
        lines + ")) STORED"}},
      {index(kMySqlKeyIndex),
       {"CREATE INDEX " + d.Quote(kMySqlKeyIndex) + " ON " + users + " (" + d.Quote(kMySqlKey) +
        ", " + d.Quote(kMySqlPlain) + ")"}},
      {index(kMySqlIdIndex),
       {"CREATE INDEX " + d.Quote(kMySqlIdIndex) + " ON " + users + " (" + d.Quote("id") + ")"}},
  };
}

bool PrintableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return ch >= ' ' && ch <= '~'; });
}

std::optional<std::vector<Id>> MySqlIds(Connection& c, std::string_view text) {
  const Dialect& d = c.dialect();
  // A backslash escapes the next character in MySQL's LIKE; such texts are left to the
  // comparison.
  if (text.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::vector<std::string_view> runs = LiteralRuns(text);
  if (runs.empty()) {
    return std::nullopt;
  }
  const std::string longest(*std::max_element(runs.begin(), runs.end(),
                                              [](auto a, auto b) { return a.size() < b.size(); }));
  // The weights of the run and of the line break in the collation of the columns: concatenated
  // with an empty piece of a column, a bound text takes that column's collation.
  const std::string subject = "LEFT(" + d.Quote("subject") + ", 0)";
  const std::optional<std::string> weights =
      c.Scalar<std::string>("SELECT CONCAT(HEX(WEIGHT_STRING(CONCAT(" + subject +
                                ", :run))), ',', " + "HEX(WEIGHT_STRING(CONCAT(" + subject +
                                ", '\n')))) FROM " + d.Quote("users") + " LIMIT 1",
                            longest);
  if (!weights) {
    return std::vector<Id>{};  // no users at all
  }
  const std::string hex = weights->substr(0, weights->find(','));
  const std::string lineBreak = weights->substr(hex.size() + 1);
  // Certain matches need a text of one run of printable ASCII whose characters weigh one unit
  // each, none of them a line break's.
  bool certainFits = longest.size() == text.size() && PrintableAscii(text) &&
                     hex.size() == 4 * text.size() && lineBreak.size() == 4;
  for (std::size_t i = 0; certainFits && i < hex.size(); i += 4) {
    certainFits = hex.compare(i, 4, lineBreak) != 0;
  }

  const std::string key = d.Qualified("users", kMySqlKey);
  const std::string from = " FORCE INDEX (" + d.Quote(kMySqlKeyIndex) + ")";
  // The range over the whole index lets the server test the condition on the index entries
  // and read only the rows that pass.
  const std::string candidate =
      key + " >= X'' AND (" + key + " = X'' OR INSTR(" + key + ", UNHEX(:narrow)) > 0)";
  std::vector<Id> ids;
  bool uncertain = true;
  if (certainFits) {
    const std::string certain =
        d.Qualified("users", kMySqlPlain) + " AND INSTR(" + key + ", UNHEX(:again)) % 2 = 1";
    // One pass over the index: every candidate's id, doubled, plus 1 when it matches for certain.
    uncertain = false;
    for (const Id marked :
         c.Column<Id>("SELECT " + d.Qualified("users", "id") + " * 2 + (" + certain + ") FROM " +
                          d.Quote("users") + from + " WHERE " + candidate,
                      hex, hex)) {
      if (marked % 2 == 1) {
        ids.push_back(marked / 2);
      } else {
        uncertain = true;
      }
    }
    if (uncertain) {
      const std::string pattern = Pattern(text);
      for (const Id id :
           c.Column<Id>("SELECT " + d.Qualified("users", "id") + " FROM " + d.Quote("users") +
                            from + " WHERE " + candidate + " AND NOT (" + certain + ") AND (" +
                            UserSearchLikes(d) + ")",
                        hex, hex, pattern, pattern, pattern, pattern, pattern, pattern)) {
        ids.push_back(id);
      }
    }
  } else {
    ids = LikeAmong(c, from, candidate, hex, text);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::vector<SchemaPart> UserSearchSchema(const Dialect& d) {
  switch (d.engine()) {
    case Engine::Sqlite:
      return SqliteSchema(d);
    case Engine::MySql:
      return MySqlSchema(d);
    case Engine::Postgres:
      return {};  // no index of its own: the search compares every row with ILIKE
  }
  return {};
}

std::vector<std::string> UserSearchFill(const Dialect& d) {
  switch (d.engine()) {
    case Engine::Sqlite:
      return {"INSERT INTO " + d.Quote(kSqliteIndex) + " (" + d.Quote(kSqliteIndex) +
              ") VALUES ('rebuild')"};
    case Engine::MySql:
      return {};  // the server computes the generated column for every row
    case Engine::Postgres:
      return {};
  }
  return {};
}

std::string UserPageIds(const Dialect& d) {
  std::string hint;
  switch (d.engine()) {
    case Engine::Sqlite:
      break;  // the rowid is the table's own order
    case Engine::MySql:
      hint = " FORCE INDEX (" + d.Quote(kMySqlIdIndex) + ")";
      break;
    case Engine::Postgres:
      break;  // the primary key's index serves the order
  }
  return "SELECT " + d.Quote("id") + " FROM " + d.Quote("users") + hint + " ORDER BY " +
         d.Quote("id");
}

std::optional<std::vector<Id>> MatchingUserIds(Connection& c, std::string_view text) {
  switch (c.dialect().engine()) {
    case Engine::Sqlite:
      return SqliteIds(c, text);
    case Engine::MySql:
      return MySqlIds(c, text);
    case Engine::Postgres:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string UserSearchLikes(const Dialect& d) {
  std::string likes;
  int i = 0;
  for (std::string_view column : kUserSearchColumns) {
    likes += (i ? " OR " : "") + d.Like(d.Qualified("users", column), ":p" + std::to_string(i));
    ++i;
  }
  return likes;
}

}  // namespace quillora::data
