// One leased database connection with the statement helpers that repository operations use:
// bound values only, typed results, row mapping through the table declarations, prepared
// statements kept per connection, and the statement log (failures at error level, every
// statement when tracing is on).
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include <soci/soci.h>

#include "common/text.hpp"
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

// How a bound parameter is kept between executions of a prepared statement: texts given as
// character arrays or pointers are kept as strings, everything else as its own type.
template <class P>
using Stored = std::conditional_t<std::is_array_v<std::remove_cvref_t<P>> ||
                                      std::is_pointer_v<std::decay_t<P>>,
                                  std::string, std::decay_t<P>>;

// PostgreSQL refuses a text parameter that is not UTF-8, even in a comparison, where SQLite and
// MySQL compare the bytes and find nothing. On PostgreSQL each invalid sequence is therefore
// bound as U+FFFD: a lookup with such text finds nothing (no stored text holds it) instead of
// failing, and text from outside that is stored as it came (a User-Agent) keeps its valid part.
inline void RepairText(std::string& text) {
  if (!IsValidUtf8(text)) {
    text = RepairUtf8(text);
  }
}
template <class T>
void RepairParam(T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    RepairText(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value) {
      RepairText(*value);
    }
  }
}
// The text parameters of a statement's buffers (see Connection::runPrepared).
template <class State>
void RepairParams(State& s) {
  if constexpr (requires { s.values; }) {
    std::apply([](auto&... v) { (RepairParam(v), ...); }, s.values);
  } else if constexpr (requires { s.params; }) {
    RepairParams(s.params);
  }
}

}  // namespace detail

// A statement prepared on one connection together with the buffers it is bound to. The buffers
// live as long as the statement, so executing it again only copies the parameters in.
class CachedStatement {
 public:
  virtual ~CachedStatement() = default;
  virtual soci::statement& Statement() = 0;
};

// The prepared statements of one connection, by statement text and binding layout; the least
// recently used one goes when the cache is full. Preparing is most of the cost of a simple
// statement on SQLite (parsing and planning), so repository reads skip it after their first
// run on a connection. Not thread-safe: a connection is used by one thread at a time.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  static constexpr std::size_t kDefaultCapacity = 64;

  CachedStatement* Find(const std::string& key);
  void Add(std::string key, std::unique_ptr<CachedStatement> statement);
  void Remove(const std::string& key);
  std::size_t Size() const { return entries_.size(); }

 private:
  using Entry = std::pair<std::string, std::unique_ptr<CachedStatement>>;
  std::size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The ids of records a transaction may insert, as they were before it started. A transaction
// that loses a write conflict runs again from the start (Database::InTransaction); the records
// its rolled-back attempt inserted must be inserted again, not updated, so each attempt starts
// by putting their ids back.
class RecordIds {
 public:
  template <class... Records>
  explicit RecordIds(Records&... records) {
    (Keep(records), ...);
  }
  template <class T>
  void Keep(T& record) {
    ids_.emplace_back(&record.Id, record.Id);
  }
  template <class T>
  void Keep(std::vector<T>& records) {
    for (T& record : records) {
      Keep(record);
    }
  }
  void Restore() const {
    for (const auto& [id, value] : ids_) {
      *id = value;
    }
  }

 private:
  std::vector<std::pair<Id*, Id>> ids_;
};

class Connection {
 public:
  struct Options {
    bool traceAll = false;
    std::function<TimePoint()> now;
  };

  // `cache` keeps the connection's prepared statements; without one, every statement is
  // prepared for its single run.
  Connection(soci::session& sql, const Dialect& dialect, Options options, std::string operation,
             StatementCache* cache = nullptr);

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
    using State = Params<P...>;
    return runPrepared<State>(
        q, [](soci::statement& st, State& s) { s.Bind(st); },
        [&](State& s) { s.values = std::tuple<detail::Stored<P>...>(params...); }, nullptr);
  }

  // The first column of the first row; empty when there is no row or the value is NULL.
  template <class T, class... P>
  std::optional<T> Scalar(const Query& q, const P&... params) {
    using State = Value<T, P...>;
    std::optional<T> out;
    runPrepared<State>(
        q, [](soci::statement& st, State& s) { s.Bind(st); },
        [&](State& s) { s.params.values = std::tuple<detail::Stored<P>...>(params...); },
        [&](soci::statement& st, State& s) -> long long {
          if (!st.got_data()) {
            return 0;
          }
          if (s.ind != soci::i_null) {
            out = s.value;
          }
          return 1;
        });
    return out;
  }

  // The first column of every row (NULL values are skipped).
  template <class T, class... P>
  std::vector<T> Column(const Query& q, const P&... params) {
    using State = Value<T, P...>;
    std::vector<T> out;
    runPrepared<State>(
        q, [](soci::statement& st, State& s) { s.Bind(st); },
        [&](State& s) { s.params.values = std::tuple<detail::Stored<P>...>(params...); },
        [&](soci::statement& st, State& s) {
          long long n = 0;
          for (bool more = st.got_data(); more; more = st.fetch()) {
            ++n;
            if (s.ind != soci::i_null) {
              out.push_back(s.value);
            }
          }
          return n;
        });
    return out;
  }

  // The column list of E qualified with its table, for SELECTs that join other tables.
  template <class E>
  const std::string& SelectList() const {
    // Built once per engine: the list depends on nothing else.
    static const std::string lists[3] = {buildSelectList<E>(Dialect(Engine::Sqlite)),
                                         buildSelectList<E>(Dialect(Engine::MySql)),
                                         buildSelectList<E>(Dialect(Engine::Postgres))};
    return lists[static_cast<int>(dialect_.engine())];
  }

  // Rows of E: "SELECT <columns of E> FROM <table of E> <clause>". The clause holds any JOIN,
  // WHERE, ORDER BY and LIMIT; column names in it should be qualified when it joins.
  template <class E, class... P>
  std::vector<E> All(const Query& clause, const P&... params) {
    using State = Rows<E, Params<P...>>;
    std::vector<E> out;
    Query q(selectFrom<E>() + (clause.text.empty() ? "" : " " + clause.text), clause.where);
    runPrepared<State>(
        q,
        [this](soci::statement& st, State& s) {
          s.dialect = dialect_;
          s.Bind(st);
        },
        [&](State& s) { s.params.values = std::tuple<detail::Stored<P>...>(params...); },
        [&](soci::statement& st, State& s) { return s.Read(st, out); });
    return out;
  }

  // Rows of several entities joined in one statement: "SELECT <columns of E1>, <columns of
  // E2>, ... FROM <table of E1> <clause>", where the clause holds the JOINs (qualified column
  // names), WHERE and ORDER BY. An entity on the outer side of a LEFT JOIN that matched no row
  // reads as a default record (Id 0).
  template <class... E, class... P>
  std::vector<std::tuple<E...>> AllJoined(const Query& clause, const P&... params) {
    static_assert(sizeof...(E) >= 2);
    using State = JoinedRows<Params<P...>, E...>;
    std::vector<std::tuple<E...>> out;
    using First = std::tuple_element_t<0, std::tuple<E...>>;
    std::string select = "SELECT ";
    ((select += SelectList<E>() + ", "), ...);
    select.resize(select.size() - 2);
    Query q(select + " FROM " + dialect_.Quote(Table<First>::kName) + " " + clause.text,
            clause.where);
    runPrepared<State>(
        q,
        [this](soci::statement& st, State& s) {
          s.dialect = dialect_;
          s.Bind(st);
        },
        [&](State& s) { s.params.values = std::tuple<detail::Stored<P>...>(params...); },
        [&](soci::statement& st, State& s) { return s.Read(st, out); });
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
    using State = Rows<E, IdList>;
    // The text holds one placeholder per id, so a cached statement always has as many.
    runPrepared<State>(
        q,
        [&](soci::statement& st, State& s) {
          s.params.ids.resize(ids.size());
          s.dialect = dialect_;
          s.Bind(st);
        },
        [&](State& s) { std::copy(ids.begin(), ids.end(), s.params.ids.begin()); },
        [&](soci::statement& st, State& s) { return s.Read(st, out); });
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
    std::deque<std::string> bytes;
    run(
        q,
        [&](soci::statement& st) {
          Table<E>::Columns(std::as_const(record), [&](const ColumnSpec& c, const auto& field) {
            if (c.kind != Kind::Id || withId) {
              bindValue(st, c, field, bytes);
            }
          });
        },
        nullptr);
    if (!withId) {
      record.Id = LastInsertId(where);
    } else {
      advanceIdSequence<E>(record.Id, where);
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
    const long long changed = updateColumns(
        record, [](const ColumnSpec&) { return true; }, now, where);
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

  // Writes only the named columns of the row with the record's id, and updated_at, which
  // becomes now; returns the number of rows changed. The other columns keep what the database
  // holds, so that writers of different columns of one row do not undo each other.
  template <class E>
  long long SaveColumns(E& record, std::initializer_list<std::string_view> columns,
                        std::source_location where = std::source_location::current()) {
    auto chosen = [&](const ColumnSpec& c) {
      return c.name == "updated_at" ||
             std::find(columns.begin(), columns.end(), c.name) != columns.end();
    };
    return updateColumns(record, chosen, Now(), where);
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
  // Whether a statement lost a write conflict (MySQL deadlock or lock wait timeout, PostgreSQL
  // serialization failure or deadlock) since the last call: the engine has rolled the
  // transaction back (PostgreSQL: refuses everything but the rollback), so it must start again.
  void NoteWriteConflict() { writeConflict_ = true; }
  bool TakeWriteConflict() { return std::exchange(writeConflict_, false); }

 private:
  // Binds every column of a record for reading and remembers which plain fields read NULL, so
  // that a reused row buffer does not keep the previous row's value; byte columns read in an
  // engine's own form are decoded there too.
  class RowBinder {
   public:
    template <class E>
    void Bind(soci::statement& st, E& row, const Dialect& dialect) {
      Table<E>::Columns(row, [&](const ColumnSpec& c, auto& field) {
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (detail::kIsBasic<T>) {
          soci::indicator& ind = indicators_.emplace_back(soci::i_ok);
          st.exchange(soci::into(field, ind));
          const bool bytes = c.kind == Kind::Bytes && dialect.IsPostgres();
          resets_.emplace_back([&field, &ind, bytes, dialect] {
            if (ind == soci::i_null) {
              field = T{};
            } else if constexpr (std::is_same_v<T, std::string>) {
              if (bytes) {
                dialect.DecodeBytes(field);
              }
            }
          });
        } else {
          st.exchange(soci::into(field));
        }
      });
    }
    // After each fetch.
    void ResetNulls() {
      for (auto& reset : resets_) {
        reset();
      }
    }

   private:
    std::deque<soci::indicator> indicators_;
    std::vector<std::function<void()>> resets_;
  };

  // The buffers of a prepared statement (see runPrepared); each binds to the statement once.

  // Parameters, bound in order and read only.
  template <class... P>
  struct Params {
    std::tuple<detail::Stored<P>...> values;
    void Bind(soci::statement& st) {
      std::apply([&](const auto&... v) { (st.exchange(soci::use(v)), ...); }, values);
    }
  };
  // Ids, one per placeholder.
  struct IdList {
    std::vector<Id> ids;
    void Bind(soci::statement& st) {
      for (const Id& id : ids) {
        st.exchange(soci::use(id));
      }
    }
  };
  // One column of type T.
  template <class T, class... P>
  struct Value {
    T value{};
    soci::indicator ind = soci::i_ok;
    Params<P...> params;
    void Bind(soci::statement& st) {
      st.exchange(soci::into(value, ind));
      params.Bind(st);
    }
  };
  // Rows of E.
  template <class E, class Parameters>
  struct Rows {
    E row{};
    RowBinder binder;
    Parameters params;
    Dialect dialect{Engine::Sqlite};  // the connection's, set before Bind
    void Bind(soci::statement& st) {
      binder.Bind(st, row, dialect);
      params.Bind(st);
    }
    long long Read(soci::statement& st, std::vector<E>& out) {
      long long n = 0;
      for (bool more = st.got_data(); more; more = st.fetch()) {
        ++n;
        binder.ResetNulls();
        // The next fetch writes every bound field again (or resets it, for NULL).
        out.push_back(std::move(row));
      }
      return n;
    }
  };

  // Rows of several entities, read side by side from one result row.
  template <class Parameters, class... E>
  struct JoinedRows {
    std::tuple<E...> row{};
    RowBinder binder;
    Parameters params;
    Dialect dialect{Engine::Sqlite};  // the connection's, set before Bind
    void Bind(soci::statement& st) {
      std::apply([&](auto&... record) { (binder.Bind(st, record, dialect), ...); }, row);
      params.Bind(st);
    }
    long long Read(soci::statement& st, std::vector<std::tuple<E...>>& out) {
      long long n = 0;
      for (bool more = st.got_data(); more; more = st.fetch()) {
        ++n;
        binder.ResetNulls();
        out.push_back(std::move(row));
      }
      return n;
    }
  };

  template <class State>
  struct Prepared final : CachedStatement {
    explicit Prepared(soci::session& sql) : st(sql) {}
    soci::statement& Statement() override { return st; }
    State state;
    soci::statement st;  // after the buffers it points into, so that it goes first
  };

  // Runs q through the connection's prepared statement for it, preparing and binding it (`bind`)
  // on first use. `load` copies this call's parameters into the buffers; `consume` reads the
  // rows and returns how many there were (without it the result is the number of rows changed).
  template <class State, class Bind, class Load, class Consume>
  long long runPrepared(const Query& q, Bind&& bind, Load&& load, Consume&& consume) {
    std::string key;
    Prepared<State>* prepared = nullptr;
    if (cache_ != nullptr) {
      key.reserve(q.text.size() + 64);
      key.append(q.text).push_back('\0');
      key.append(typeid(State).name());
      prepared = static_cast<Prepared<State>*>(cache_->Find(key));
    }
    std::unique_ptr<Prepared<State>> fresh;
    if (prepared == nullptr) {
      fresh = std::make_unique<Prepared<State>>(sql_);
      prepared = fresh.get();
    }
    const bool isNew = fresh != nullptr;
    const long long rows = run(
        q, isNew, cache_ != nullptr,
        [&](soci::statement& st) {
          if (isNew) {
            bind(st, prepared->state);
          }
          load(prepared->state);
          if (dialect_.IsPostgres()) {
            detail::RepairParams(prepared->state);
          }
        },
        [&](soci::statement& st) -> long long {
          if constexpr (std::is_null_pointer_v<std::remove_cvref_t<Consume>>) {
            return st.get_affected_rows();
          } else {
            return consume(st, prepared->state);
          }
        },
        prepared->st,
        [&] {
          if (!isNew) {
            cache_->Remove(key);
          }
        });
    if (isNew && cache_ != nullptr) {
      cache_->Add(std::move(key), std::move(fresh));
    }
    return rows;
  }

  template <class E>
  static std::string buildSelectList(const Dialect& dialect) {
    std::string list;
    E probe{};
    Table<E>::Columns(probe, [&](const ColumnSpec& c, auto&) {
      if (!list.empty()) {
        list += ", ";
      }
      list += dialect.Qualified(Table<E>::kName, c.name);
    });
    return list;
  }

  template <class E>
  std::string selectFrom() const {
    return "SELECT " + SelectList<E>() + " FROM " + dialect_.Quote(Table<E>::kName);
  }

  // Writes the chosen columns of the row with the record's id and sets updated_at to now (the
  // callers always choose it); returns the number of rows changed.
  template <class E, class Chosen>
  long long updateColumns(E& record, const Chosen& chosen, TimePoint now,
                          std::source_location where) {
    std::string assignments;
    int i = 0;
    Table<E>::Columns(record, [&](const ColumnSpec& c, auto& field) {
      using T = std::remove_cvref_t<decltype(field)>;
      if constexpr (std::is_same_v<T, TimePoint>) {
        if (c.name == "updated_at") {
          field = now;
        }
      }
      if (c.kind == Kind::Id || !chosen(c)) {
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
    std::deque<std::string> bytes;
    return run(
        q,
        [&](soci::statement& st) {
          Table<E>::Columns(std::as_const(record), [&](const ColumnSpec& c, const auto& field) {
            if (c.kind != Kind::Id && chosen(c)) {
              bindValue(st, c, field, bytes);
            }
          });
          st.exchange(soci::use(record.Id));
        },
        nullptr);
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
    std::deque<std::string> bytes;
    run(
        q,
        [&](soci::statement& st) {
          Table<E>::Columns(std::as_const(record), [&](const ColumnSpec& c, const auto& field) {
            bindValue(st, c, field, bytes);
          });
        },
        nullptr);
    advanceIdSequence<E>(record.Id, where);
  }

  // Binds one column's value; byte columns go through the engine's form, and on PostgreSQL text
  // through detail::RepairText (either kept in `bytes` until the statement has run).
  template <class T>
  void bindValue(soci::statement& st, const ColumnSpec& c, const T& field,
                 std::deque<std::string>& bytes) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (c.kind == Kind::Bytes && dialect_.IsPostgres()) {
        st.exchange(soci::use(bytes.emplace_back(dialect_.BytesParameter(field))));
        return;
      }
      if (dialect_.IsPostgres() && !IsValidUtf8(field)) {
        st.exchange(soci::use(bytes.emplace_back(RepairUtf8(field))));
        return;
      }
    }
    st.exchange(soci::use(field));
  }

  // After an insert under the record's own id: keeps the engine's id sequence past it.
  template <class E>
  void advanceIdSequence(Id id, std::source_location where) {
    const std::string sql = dialect_.AdvanceIdSequence(Table<E>::kName);
    if (!sql.empty()) {
      Exec(Query(sql, where), id, id);
    }
  }

  // Prepares, binds, executes and logs one statement that is not kept. `consume` reads the
  // rows and returns how many there were; without it the result is the number of rows changed.
  long long run(const Query& q, const std::function<void(soci::statement&)>& bind,
                const std::function<long long(soci::statement&)>& consume);
  // Executes `st` (prepared from q.text and bound through `bind` first when `prepare` is set;
  // `keep` when it will run again), reads it with `consume`, releases what the engine holds for
  // the finished statement, and logs. On failure `discard` runs before the error is thrown on.
  long long run(const Query& q, bool prepare, bool keep,
                const std::function<void(soci::statement&)>& bind,
                const std::function<long long(soci::statement&)>& consume, soci::statement& st,
                const std::function<void()>& discard);

  soci::session& sql_;
  const Dialect& dialect_;
  Options options_;
  std::string operation_;
  StatementCache* cache_;
  bool failureLogged_ = false;
  bool writeConflict_ = false;
};

}  // namespace quillora::data
