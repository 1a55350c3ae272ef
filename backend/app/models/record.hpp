#pragma once
// Reading and writing row records. Every record type of app::models lists its columns through
// `fields(record, visitor)`, visiting (column name, member, insert default); the helpers here turn
// that into SQL with bound values. Column names are fixed at compile time and always quoted, so
// names such as "key", "trigger" or "rows" are safe on both databases.
//
// Insert defaults: a member with a constant default is initialised with it in the record; a
// `Generated` id is left to the database and read back; a `Utcnow` column left empty is stamped by
// `utcnow()` when the row is inserted (not when the record was made); a `UserId` id left empty is
// taken from `allocate_user_id` on the inserting session.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/db/db.hpp"
#include "app/models/conventions.hpp"

namespace app::models {

enum class Default { None, Generated, Utcnow, UserId };

// Defined in user_ids.cpp.
std::int64_t allocate_user_id(app::db::Session& s);

namespace detail {

inline std::string quoted(std::string_view name) {
  std::string q = "\"";
  q += name;
  q += '"';
  return q;
}

template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};

}  // namespace detail

// The record's column names in declaration order.
template <class R>
std::vector<std::string> column_names() {
  std::vector<std::string> names;
  R r{};
  R::fields(r, [&](const char* name, auto&, Default) { names.emplace_back(name); });
  return names;
}

// "SELECT "a", "b" FROM table" followed by `rest` (a WHERE/ORDER BY clause with bound parameters).
template <class R>
std::string select_sql(std::string_view rest = {}) {
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& n : column_names<R>()) {
    if (!first) sql += ", ";
    sql += detail::quoted(n);
    first = false;
  }
  sql += " FROM ";
  sql += R::TABLE;
  if (!rest.empty()) {
    sql += ' ';
    sql += rest;
  }
  return sql;
}

// A record from a row whose columns are the record's columns in declaration order (select_sql).
template <class R>
R from_row(const app::db::Row& row) {
  R r{};
  std::size_t i = 0;
  R::fields(r, [&](const char*, auto& member, Default) {
    using M = std::remove_reference_t<decltype(member)>;
    member = row[i++].template get<M>();
  });
  return r;
}

// Reads every record that `select_sql<R>(rest)` finds.
template <class R>
std::vector<R> select(app::db::Session& s, std::string_view rest = {}, const app::db::Params& params = {}) {
  std::vector<R> out;
  for (const auto& row : s.query(select_sql<R>(rest), params)) out.push_back(from_row<R>(row));
  return out;
}

// Fills the insert defaults that are taken at insert time (utcnow stamps, account ids).
template <class R>
void apply_insert_defaults(app::db::Session& s, R& r) {
  R::fields(r, [&](const char*, auto& member, Default d) {
    using M = std::remove_reference_t<decltype(member)>;
    if constexpr (detail::is_opt<M>::value) {
      if (member) return;
      if constexpr (std::is_same_v<typename M::value_type, Timestamp>) {
        if (d == Default::Utcnow) member = utcnow();
      } else if constexpr (std::is_same_v<typename M::value_type, std::int64_t>) {
        if (d == Default::UserId) member = allocate_user_id(s);
      }
    }
  });
}

// Column names and values of an insert: a generated id without a value is left out.
template <class R>
void insert_values(const R& r, std::vector<std::string>& columns, std::vector<app::db::Value>& values) {
  R::fields(r, [&](const char* name, const auto& member, Default d) {
    using M = std::remove_cv_t<std::remove_reference_t<decltype(member)>>;
    if constexpr (detail::is_opt<M>::value) {
      if (d == Default::Generated && !member) return;
    }
    columns.emplace_back(name);
    values.emplace_back(member);
  });
}

// Inserts one record, applying the insert defaults to `r` first; a generated id is read back into it.
template <class R>
void insert(app::db::Session& s, R& r) {
  apply_insert_defaults(s, r);
  std::vector<std::string> columns;
  std::vector<app::db::Value> values;
  insert_values(r, columns, values);
  std::string sql = "INSERT INTO ";
  sql += R::TABLE;
  sql += " (";
  std::string marks;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      sql += ", ";
      marks += ", ";
    }
    sql += detail::quoted(columns[i]);
    marks += '?';
  }
  sql += ") VALUES (" + marks + ")";
  std::optional<std::string> generated;
  R::fields(r, [&](const char* name, const auto& member, Default d) {
    using M = std::remove_cv_t<std::remove_reference_t<decltype(member)>>;
    if constexpr (detail::is_opt<M>::value) {
      if (d == Default::Generated && !member) generated = name;
    }
  });
  if (!generated) {
    s.exec(sql, app::db::Params(std::move(values)));
    return;
  }
  sql += " RETURNING " + detail::quoted(*generated);
  auto row = s.query_one(sql, app::db::Params(std::move(values)));
  std::int64_t id = row ? (*row)[0].template get<std::int64_t>() : s.last_insert_id();
  R::fields(r, [&](const char* name, auto& member, Default d) {
    using M = std::remove_reference_t<decltype(member)>;
    if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
      if (d == Default::Generated && *generated == name) member = id;
    }
  });
}

// Inserts many records of one table in multi-row statements (generated ids are not read back).
// All records must give the same columns: either all or none carry an explicit generated id.
template <class R>
std::size_t insert_many(app::db::Session& s, std::vector<R>& records) {
  if (records.empty()) return 0;
  std::vector<std::string> columns;
  std::vector<std::vector<app::db::Value>> rows;
  for (auto& r : records) {
    apply_insert_defaults(s, r);
    std::vector<std::string> cols;
    std::vector<app::db::Value> values;
    insert_values(r, cols, values);
    if (columns.empty()) {
      columns = cols;
    } else if (cols != columns) {
      throw std::invalid_argument("insert_many: records of " + std::string(R::TABLE) +
                                  " give different columns");
    }
    rows.push_back(std::move(values));
  }
  // One statement per chunk, keeping the bound variables under the database's limit.
  const std::size_t per_stmt =
      std::max<std::size_t>(1, s.connection().engine().max_variables() / columns.size());
  std::string head = "INSERT INTO ";
  head += R::TABLE;
  head += " (";
  std::string marks = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) {
      head += ", ";
      marks += ", ";
    }
    head += detail::quoted(columns[i]);
    marks += '?';
  }
  head += ") VALUES ";
  marks += ')';
  std::size_t done = 0;
  for (std::size_t start = 0; start < rows.size(); start += per_stmt) {
    const std::size_t end = std::min(rows.size(), start + per_stmt);
    std::string sql = head;
    std::vector<app::db::Value> values;
    values.reserve((end - start) * columns.size());
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) sql += ", ";
      sql += marks;
      for (auto& v : rows[i]) values.push_back(std::move(v));
    }
    s.exec(sql, app::db::Params(std::move(values)));
    done += end - start;
  }
  return done;
}

}  // namespace app::models
