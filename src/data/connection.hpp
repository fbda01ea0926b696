// One leased database connection with the statement helpers that repository operations use:
// bound values only, typed results, row mapping through the table declarations, and the
// statement log (failures at error level, every statement when tracing is on).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <soci/soci.h>

#include "data/dialect.hpp"
#include "data/entities.hpp"
#include "data/sql_types.hpp"
#include "data/tables.hpp"

namespace quillora::data {

// A statement's text with the position of the code that issued it (for the statement log).
// Converts implicitly from text, so the position is that of the caller.
struct Query {
  Query(const char* sql, std::source_location where = std::source_location::current())
      : text(sql), where(where) {}
  Query(std::string sql, std::source_location where = std::source_location::current())
      : text(std::move(sql)), where(where) {}
  Query(std::string_view sql, std::source_location where = std::source_location::current())
      : text(sql), where(where) {}

  std::string text;
  std::source_location where;
};

namespace detail {

template <class T>
struct IsOptionalTime : std::false_type {};
template <>
struct IsOptionalTime<std::optional<TimePoint>> : std::true_type {};

// Types the database library exchanges directly: they need an indicator to read NULL.
template <class T>
constexpr bool kIsBasic = std::is_same_v<T, std::string> || std::is_same_v<T, long long> ||
                          std::is_same_v<T, unsigned long long> || std::is_same_v<T, long> ||
                          std::is_same_v<T, int> || std::is_same_v<T, double>;

}  // namespace detail

class Connection {
 public:
  struct Options {
    bool traceAll = false;
    std::function<TimePoint()> now;
  };

  Connection(soci::session& sql, const Dialect& dialect, Options options, std::string operation);

  soci::session& sql() { return sql_; }
  const Dialect& dialect() const { return dialect_; }
  // The current time as the database keeps it (millisecond precision).
  TimePoint Now() const;

  // The message ("unable to ...") that wraps the error of any statement that fails from here on;
  // multi-step operations name each step before running it.
  void SetOperation(std::string message) { operation_ = std::move(message); }
  const std::string& Operation() const { return operation_; }

  // Statement helpers. Parameters bind in order to the placeholders (:name) of the text. Every
  // failure throws soci::soci_error after logging; the enclosing WithSession or InTransaction
  // turns it into the operation's error.

  // Runs a statement; returns the number of rows it changed.
  template <class... P>
  long long Exec(const Query& q, const P&... params) {
    return run(
        q, [&](soci::statement& st) { (st.exchange(soci::use(params)), ...); }, nullptr);
  }

  // The first column of the first row; empty when there is no row or the value is NULL.
  template <class T, class... P>
  std::optional<T> Scalar(const Query& q, const P&... params) {
    T value{};
    soci::indicator ind = soci::i_ok;
    const long long rows = run(
        q,
        [&](soci::statement& st) {
          st.exchange(soci::into(value, ind));
          (st.exchange(soci::use(params)), ...);
        },
        [](soci::statement& st) -> long long { return st.got_data() ? 1 : 0; });
    if (rows == 0 || ind == soci::i_null) {
      return std::nullopt;
    }
    return value;
  }

  // The first column of every row (NULL values are skipped).
  template <class T, class... P>
  std::vector<T> Column(const Query& q, const P&... params) {
    std::vector<T> out;
    T value{};
    soci::indicator ind = soci::i_ok;
    run(
        q,
        [&](soci::statement& st) {
          st.exchange(soci::into(value, ind));
          (st.exchange(soci::use(params)), ...);
        },
        [&](soci::statement& st) {
          long long n = 0;
          for (bool more = st.got_data(); more; more = st.fetch()) {
            ++n;
            if (ind != soci::i_null) {
              out.push_back(value);
            }
          }
          return n;
        });
    return out;
  }

  // The column list of E qualified with its table, for SELECTs that join other tables.
  template <class E>
  std::string SelectList() const {
    std::string list;
    E probe{};
    Table<E>::Columns(probe, [&](const ColumnSpec& c, auto&) {
      if (!list.empty()) {
        list += ", ";
      }
      list += dialect_.Qualified(Table<E>::kName, c.name);
    });
    return list;
  }

  // Rows of E: "SELECT <columns of E> FROM <table of E> <clause>". The clause holds any JOIN,
  // WHERE, ORDER BY and LIMIT; column names in it should be qualified when it joins.
  template <class E, class... P>
  std::vector<E> All(const Query& clause, const P&... params) {
    std::vector<E> out;
    E row{};
    RowBinder binder;
    Query q(selectFrom<E>() + (clause.text.empty() ? "" : " " + clause.text), clause.where);
    run(
        q,
        [&](soci::statement& st) {
          binder.Bind(st, row);
          (st.exchange(soci::use(params)), ...);
        },
        [&](soci::statement& st) {
          long long n = 0;
          for (bool more = st.got_data(); more; more = st.fetch()) {
            ++n;
            binder.ResetNulls();
            out.push_back(row);
          }
          return n;
        });
    return out;
  }

  // Rows of E whose `column` holds one of `ids` (none for an empty list), in `orderBy` order;
  // for loading the related rows of several records at once.
  template <class E>
  std::vector<E> AllWhereIn(std::string_view column, const std::vector<Id>& ids,
                            std::string_view orderBy = "id",
                            std::source_location where = std::source_location::current()) {
    std::vector<E> out;
    if (ids.empty()) {
      return out;
    }
    std::string list;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      list += (i ? ", :v" : ":v") + std::to_string(i);
    }
    Query q(selectFrom<E>() + " WHERE " + dialect_.Qualified(Table<E>::kName, column) + " IN (" +
                list + ") ORDER BY " + dialect_.Qualified(Table<E>::kName, orderBy),
            where);
    E row{};
    RowBinder binder;
    run(
        q,
        [&](soci::statement& st) {
          binder.Bind(st, row);
          for (const Id& id : ids) {
            st.exchange(soci::use(id));
          }
        },
        [&](soci::statement& st) {
          long long n = 0;
          for (bool more = st.got_data(); more; more = st.fetch()) {
            ++n;
            binder.ResetNulls();
            out.push_back(row);
          }
          return n;
        });
    return out;
  }

  // The matching row with the lowest id: the clause (a WHERE, possibly after JOINs) is
  // followed by ORDER BY id LIMIT 1.
  template <class E, class... P>
  std::optional<E> First(const Query& clause, const P&... params) {
    Query q((clause.text.empty() ? "" : clause.text + " ") + "ORDER BY " +
                dialect_.Qualified(Table<E>::kName, "id") + " LIMIT 1",
            clause.where);
    auto rows = All<E>(q, params...);
    if (rows.empty()) {
      return std::nullopt;
    }
    return std::move(rows.front());
  }

  // Inserts the row. created_at and updated_at become now; the id is assigned by the database
  // unless the record already carries one.
  template <class E>
  void Insert(E& record, std::source_location where = std::source_location::current()) {
    const TimePoint now = Now();
    const bool withId = record.Id != 0;
    std::string names;
    std::string values;
    int i = 0;
    Table<E>::Columns(record, [&](const ColumnSpec& c, auto& field) {
      using T = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<T, TimePoint>) {
        if (c.name == "created_at" || c.name == "updated_at") {
          field = now;
        }
      }
      if (c.kind == Kind::Id && !withId) {
        return;
      }
      if (i > 0) {
        names += ", ";
        values += ", ";
      }
      names += dialect_.Quote(c.name);
      values += ":v" + std::to_string(i++);
    });
    Query q("INSERT INTO " + dialect_.Quote(Table<E>::kName) + " (" + names + ") VALUES (" +
                values + ")",
            where);
    run(
        q,
        [&](soci::statement& st) {
          Table<E>::Columns(std::as_const(record), [&](const ColumnSpec& c, const auto& field) {
            if (c.kind != Kind::Id || withId) {
              st.exchange(soci::use(field));
            }
          });
        },
        nullptr);
    if (!withId) {
      record.Id = LastInsertId(where);
    }
  }

  // Saves the row: inserts it when its id is 0; otherwise writes every column (updated_at
  // becomes now) to the row with that id, inserting the row under that id when none exists.
  template <class E>
  void Save(E& record, std::source_location where = std::source_location::current()) {
    if (record.Id == 0) {
      Insert(record, where);
      return;
    }
    const TimePoint now = Now();
    std::string assignments;
    int i = 0;
    Table<E>::Columns(record, [&](const ColumnSpec& c, auto& field) {
      using T = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<T, TimePoint>) {
        if (c.name == "updated_at") {
          field = now;
        }
      }
      if (c.kind == Kind::Id) {
        return;
      }
      if (i > 0) {
        assignments += ", ";
      }
      assignments += dialect_.Quote(c.name) + " = :v" + std::to_string(i++);
    });
    Query q("UPDATE " + dialect_.Quote(Table<E>::kName) + " SET " + assignments + " WHERE " +
                dialect_.Quote("id") + " = :id",
            where);
    const long long changed = run(
        q,
        [&](soci::statement& st) {
          Table<E>::Columns(std::as_const(record), [&](const ColumnSpec& c, const auto& field) {
            if (c.kind != Kind::Id) {
              st.exchange(soci::use(field));
            }
          });
          st.exchange(soci::use(record.Id));
        },
        nullptr);
    if (changed > 0) {
      return;
    }
    // An UPDATE that rewrites identical values may report no change on MySQL, so ask.
    Query exists("SELECT COUNT(*) FROM " + dialect_.Quote(Table<E>::kName) + " WHERE " +
                     dialect_.Quote("id") + " = :id",
                 where);
    if (Scalar<long long>(exists, record.Id).value_or(0) == 0) {
      if constexpr (requires { record.CreatedAt; }) {
        if (record.CreatedAt == TimePoint{}) {
          record.CreatedAt = now;
        }
      }
      insertKeepingTimes(record, where);
    }
  }

  // Adds the link row unless it exists.
  void Link(const JoinTable& table, Id left, Id right,
            std::source_location where = std::source_location::current());
  // Removes the link row, if any.
  void Unlink(const JoinTable& table, Id left, Id right,
              std::source_location where = std::source_location::current());

  Id LastInsertId(std::source_location where = std::source_location::current());

  // Whether the last failure was already written to the statement log.
  bool FailureLogged() const { return failureLogged_; }
  void ClearFailure() { failureLogged_ = false; }

 private:
  // Binds every column of a record for reading and remembers which plain fields read NULL, so
  // that a reused row buffer does not keep the previous row's value.
  class RowBinder {
   public:
    template <class E>
    void Bind(soci::statement& st, E& row) {
      Table<E>::Columns(row, [&](const ColumnSpec&, auto& field) {
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (detail::kIsBasic<T>) {
          soci::indicator& ind = indicators_.emplace_back(soci::i_ok);
          st.exchange(soci::into(field, ind));
          resets_.emplace_back([&field, &ind] {
            if (ind == soci::i_null) {
              field = T{};
            }
          });
        } else {
          st.exchange(soci::into(field));
        }
      });
    }
    void ResetNulls() {
      for (auto& reset : resets_) {
        reset();
      }
    }

   private:
    std::deque<soci::indicator> indicators_;
    std::vector<std::function<void()>> resets_;
  };

  template <class E>
  std::string selectFrom() const {
    return "SELECT " + SelectList<E>() + " FROM " + dialect_.Quote(Table<E>::kName);
  }

  template <class E>
  void insertKeepingTimes(E& record, std::source_location where) {
    std::string names;
    std::string values;
    int i = 0;
    Table<E>::Columns(record, [&](const ColumnSpec& c, auto&) {
      if (i > 0) {
        names += ", ";
        values += ", ";
      }
      names += dialect_.Quote(c.name);
      values += ":v" + std::to_string(i++);
    });
    Query q("INSERT INTO " + dialect_.Quote(Table<E>::kName) + " (" + names + ") VALUES (" +
                values + ")",
            where);
    run(
        q,
        [&](soci::statement& st) {
          Table<E>::Columns(std::as_const(record), [&](const ColumnSpec&, const auto& field) {
            st.exchange(soci::use(field));
          });
        },
        nullptr);
  }

  // Prepares, binds, executes and logs one statement. `consume` reads the rows and returns
  // how many there were; without it the result is the number of rows changed.
  long long run(const Query& q, const std::function<void(soci::statement&)>& bind,
                const std::function<long long(soci::statement&)>& consume);

  soci::session& sql_;
  const Dialect& dialect_;
  Options options_;
  std::string operation_;
  bool failureLogged_ = false;
};

}  // namespace quillora::data
