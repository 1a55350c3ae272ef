#pragma once
// Session: one unit of work on one pooled connection. The transaction starts with the first
// statement ("BEGIN", deferred: a session that only reads never takes the write lock), or
// explicitly with begin_immediate(), which a session that will write uses (see
// with_write_session in app/db.hpp); commit() ends it and the next statement starts a new one. Destroying a session with its transaction still open rolls it back:
// nothing is ever committed from a destructor. Use with_session()/write() (app/db.hpp) to get
// "commit at the normal end, roll back on an error" in one call.
#include <optional>
#include <string_view>

#include "app/db/engine.hpp"

namespace app::db {

class Session {
 public:
  explicit Session(Connection conn) : conn_(std::move(conn)) {}
  Session(Session&&) = default;
  Session& operator=(Session&&) = delete;
  ~Session();

  Dialect dialect() const { return conn_.dialect(); }

  std::int64_t exec(std::string_view sql, const Params& params = {});
  std::int64_t exec_many(std::string_view sql, const std::vector<std::vector<Value>>& rows);
  std::int64_t exec_many(std::string_view sql, std::size_t width, std::size_t rows, const RowCells& cells);
  Rows query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  template <class T>
  std::optional<T> scalar(std::string_view sql, const Params& params = {}) {
    autobegin();
    return conn_.scalar<T>(sql, params);
  }
  std::int64_t last_insert_id() { return conn_.last_insert_id(); }

  // Opens the transaction with "BEGIN IMMEDIATE" (SQLite write lock); must come before any statement.
  void begin_immediate();
  void commit();    // commits the open transaction (nothing to do when none is open)
  void rollback();  // rolls back the open transaction; never throws
  bool in_transaction() const { return conn_.in_transaction(); }

  Connection& connection() { return conn_; }

 private:
  void autobegin();
  Connection conn_;
};

}  // namespace app::db
