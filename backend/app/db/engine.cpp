// Engine, pool and statement execution. SOCI opens and closes the connections; statements run on
// the native handle it exposes, so that values keep their exact types (integer vs real, blobs,
// booleans), SQLite's extended result codes reach our errors, and RETURNING rows come back as rows.
#include "app/db/engine.hpp"

// SOCI's SQLite header brings sqlite3.h into its own namespace; it must come first.
#include <soci/sqlite3/soci-sqlite3.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <libpq-fe.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/db/codecs.hpp"
#include "app/db_monitor/db_monitor.hpp"
#include "app/core/logging.hpp"

namespace app::db {

using namespace sqlite_api;

bool _is_memory(std::string_view url);

namespace detail {

// Prepared statements of one connection by their driver text, least recently used at the back.
// SQLite: the statement handle. PostgreSQL: the server-side name ("qv_N") of a statement prepared
// with its parameter types, keyed by text and types.
class StatementCache {
 public:
  struct Entry {
    std::string key;
    sqlite3_stmt* lite = nullptr;
    std::string pg_name;
  };

  Entry* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &*it->second;
  }
  // Adds an entry and hands back the one it pushed out (to be released by the caller), if any.
  std::optional<Entry> add(Entry e) {
    std::optional<Entry> out;
    if (order_.size() >= STATEMENT_CACHE_SIZE) {
      out = std::move(order_.back());
      index_.erase(out->key);
      order_.pop_back();
    }
    order_.push_front(std::move(e));
    index_.emplace(order_.front().key, order_.begin());
    return out;
  }
  std::list<Entry> take_matching(const std::string& key) {
    std::list<Entry> out;
    auto it = index_.find(key);
    if (it == index_.end()) return out;
    out.splice(out.begin(), order_, it->second);
    index_.erase(it);
    return out;
  }
  std::list<Entry> take_all() {
    index_.clear();
    return std::move(order_);
  }
  std::uint64_t next_pg_number() { return ++pg_numbers_; }

 private:
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t pg_numbers_ = 0;
};

struct RawConnection {
  std::unique_ptr<soci::session> sql;
  sqlite3* lite = nullptr;
  PGconn* pg = nullptr;
  bool invalid = false;
  bool committed_write = false;  // a commit that wrote, not counted yet (SQLite: set by its commit hook)
  bool pg_wrote = false;         // PostgreSQL: the open transaction ran a statement that may write
  std::uint64_t generation = 0;  // the pool generation it was opened in
  StatementCache statements;

  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Statements go before the connection: SQLite does not close a connection that still has some.
  ~RawConnection() {
    for (auto& e : statements.take_all())
      if (e.lite) sqlite3_finalize(e.lite);
  }
};

struct Pool {
  std::mutex mu;
  std::atomic<std::size_t> capacity{0};
  std::vector<std::unique_ptr<RawConnection>> idle;
  // In-memory SQLite: the one connection, lent to one thread at a time (recursively).
  std::recursive_mutex memory_lock;
  std::unique_ptr<RawConnection> memory_conn;
  int memory_depth = 0;  // nested leases of the memory connection (same thread)
  // Raised by dispose(): connections opened before it close when they come back.
  std::uint64_t generation = 0;

  static void note_commit(const Engine& engine) { engine.changes_.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace detail

namespace {

using detail::RawConnection;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The scheme word before "://" without a "+driver" suffix, lower-cased.
std::string scheme_of(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) return {};
  std::string scheme(url.substr(0, pos));
  if (auto plus = scheme.find('+'); plus != std::string::npos) scheme.resize(plus);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string conninfo_quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

[[noreturn]] void throw_sqlite(sqlite3* db, int rc_fallback) {
  int code = db ? sqlite3_extended_errcode(db) : rc_fallback;
  if (code == 0) code = rc_fallback;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc_fallback);
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw IntegrityError(msg, Dialect::sqlite, code);
    case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY: case SQLITE_LOCKED:
    case SQLITE_NOMEM: case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR:
    case SQLITE_FULL: case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      throw OperationalError(msg, Dialect::sqlite, code);
    default:
      throw DatabaseError(msg, Dialect::sqlite, code);
  }
}

[[noreturn]] void throw_pg(PGconn* conn, PGresult* res) {
  std::string state;
  std::string msg;
  if (res) {
    if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) state = s;
    msg = PQresultErrorMessage(res);
  }
  if (msg.empty() && conn) msg = PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  bool lost = conn && PQstatus(conn) == CONNECTION_BAD;
  std::string cls = state.substr(0, std::min<std::size_t>(2, state.size()));
  if (cls == "23") throw IntegrityError(msg, Dialect::postgresql, 0, state);
  if (lost || state.empty() || cls == "08" || cls == "40" || cls == "53" || cls == "55" ||
      cls == "57" || cls == "58")
    throw OperationalError(msg, Dialect::postgresql, 0, state);
  throw DatabaseError(msg, Dialect::postgresql, 0, state);
}

// Rewrites ":name" and "?" placeholders into the driver's numbered form ("?N" / "$N") and lists
// the values in number order. Quotes, dollar quotes, comments and "::" casts are left alone.
struct Bound {
  std::string sql;
  std::vector<const Value*> values;
};

Bound bind_placeholders(std::string_view sql, const Params& params, Dialect dialect) {
  Bound out;
  out.sql.reserve(sql.size() + 16);
  const bool positional = !params.positional().empty();
  const bool named = !params.named().empty();
  if (positional && named) throw std::invalid_argument("a statement takes positional or named parameters, not both");
  std::vector<std::string> names;
  std::size_t next_positional = 0;
  auto emit = [&](std::size_t number) {
    out.sql.push_back(dialect == Dialect::sqlite ? '?' : '$');
    out.sql += std::to_string(number);
  };
  std::size_t i = 0, n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t j = i + 1;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) { j += 2; continue; }
          break;
        }
        ++j;
      }
      out.sql.append(sql.substr(i, std::min(j + 1, n) - i));
      i = std::min(j + 1, n);
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = n;
      out.sql.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      std::size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      out.sql.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '$' && dialect == Dialect::postgresql) {
      // Dollar quote $tag$...$tag$ (a "$1" style number is not a tag).
      std::size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      if (j < n && sql[j] == '$' && (j == i + 1 || !std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
        std::string_view tag = sql.substr(i, j - i + 1);
        std::size_t end = sql.find(tag, j + 1);
        end = end == std::string_view::npos ? n : end + tag.size();
        out.sql.append(sql.substr(i, end - i));
        i = end;
      } else {
        out.sql.push_back(c);
        ++i;
      }
    } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
      out.sql.append("::");
      i += 2;
    } else if (c == ':' && i + 1 < n &&
               (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_') &&
               (i == 0 || sql[i - 1] != ':')) {
      std::size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      std::string name(sql.substr(i + 1, j - i - 1));
      const Value* v = params.find(name);
      if (!v) throw std::invalid_argument("no value bound for parameter :" + name);
      std::size_t number = 0;
      for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) number = k + 1;
      if (number == 0) {
        names.push_back(name);
        out.values.push_back(v);
        number = names.size();
      }
      emit(number);
      i = j;
    } else if (c == '?' && positional) {
      if (next_positional >= params.positional().size())
        throw std::invalid_argument("more \"?\" placeholders than bound values");
      out.values.push_back(&params.positional()[next_positional++]);
      emit(out.values.size());
      ++i;
    } else {
      out.sql.push_back(c);
      ++i;
    }
  }
  if (positional && next_positional != params.positional().size())
    throw std::invalid_argument("fewer \"?\" placeholders than bound values");
  return out;
}

struct Meter {
  const char* label;
  std::string_view kind;
  std::chrono::steady_clock::time_point start;
  explicit Meter(const Engine& e, std::string_view sql) : label(e.monitor_label()) {
    if (label) {
      start = std::chrono::steady_clock::now();
      try {
        kind = app::db_monitor::classify(sql);
      } catch (...) {
        label = nullptr;
      }
    }
  }
  void done(const std::exception* error = nullptr) {
    if (!label) return;
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - start;
    app::db_monitor::_observe(label, kind, dt.count(), error);
    label = nullptr;
  }
};

struct Result {
  std::int64_t affected = 0;
  Rows rows;
  std::string command;  // PostgreSQL: the first word of the command status ("SELECT", "COMMIT", ...)
};

Value sqlite_column(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      auto len = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      return Value(Blob(p, p + len));
    }
    default: return Value();
  }
}

// The statement for `sql` on this connection: found prepared, or prepared now and kept. A text of
// several statements is refused; a text of only white space and comments gives null.
sqlite3_stmt* sqlite_statement(RawConnection& raw, const std::string& sql) {
  if (auto* e = raw.statements.find(sql)) return e->lite;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(raw.lite, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &st, &tail);
  if (rc != SQLITE_OK) throw_sqlite(raw.lite, rc);
  if (tail) {
    for (const char* p = tail; *p; ++p)
      if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
        sqlite3_finalize(st);
        throw std::invalid_argument("one statement at a time (use exec_script for scripts)");
      }
  }
  if (!st) return nullptr;
  if (auto out = raw.statements.add({sql, st, {}})) sqlite3_finalize(out->lite);
  return st;
}

// Leaves a cached statement reset (no read snapshot held) and unbound when its run ends, however.
struct StatementReset {
  sqlite3_stmt* st;
  ~StatementReset() {
    if (!st) return;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// Binds without copying: the values outlive the statement's run, and the bindings are cleared after.
int sqlite_bind(sqlite3_stmt* st, int idx, const Value& v) {
  if (v.is_null()) return sqlite3_bind_null(st, idx);
  if (auto p = v.if_int()) return sqlite3_bind_int64(st, idx, *p);
  if (auto p = v.if_double()) return sqlite3_bind_double(st, idx, *p);
  if (auto p = v.if_text()) return sqlite3_bind_text64(st, idx, p->data(), p->size(), SQLITE_STATIC, SQLITE_UTF8);
  if (auto p = v.if_blob())
    return p->empty() ? sqlite3_bind_zeroblob(st, idx, 0) : sqlite3_bind_blob64(st, idx, p->data(), p->size(), SQLITE_STATIC);
  if (auto p = v.if_bool()) return sqlite3_bind_int(st, idx, *p ? 1 : 0);
  return SQLITE_OK;
}

Result run_sqlite(RawConnection& raw, const Engine& engine, std::string_view sql, const Params& params,
                  bool metered) {
  sqlite3* db = raw.lite;
  Bound b = bind_placeholders(sql, params, Dialect::sqlite);
  Meter meter(engine, metered ? sql : std::string_view{});
  if (!metered) meter.label = nullptr;
  auto fail = [&](int code) {
    try {
      throw_sqlite(db, code);
    } catch (const DatabaseError& e) {
      meter.done(&e);
      throw;
    }
  };
  sqlite3_stmt* st = nullptr;
  try {
    st = sqlite_statement(raw, b.sql);
  } catch (const DatabaseError& e) {
    meter.done(&e);
    throw;
  }
  if (!st) return {};  // only white space or a comment
  StatementReset reset{st};
  for (std::size_t k = 0; k < b.values.size(); ++k) {
    int brc = sqlite_bind(st, static_cast<int>(k + 1), *b.values[k]);
    if (brc != SQLITE_OK) fail(brc);
  }
  Result out;
  // The shape is read after the first step: a kept statement is prepared again there when the
  // schema changed since, and may then have other columns.
  int ncols = 0;
  std::shared_ptr<std::vector<std::string>> cols;
  bool first = true;
  for (;;) {
    int rc = sqlite3_step(st);
    if (first) {
      first = false;
      if (rc == SQLITE_ROW || rc == SQLITE_DONE) meter.done();
    }
    if (rc == SQLITE_ROW) {
      if (!cols) {
        ncols = sqlite3_column_count(st);
        cols = std::make_shared<std::vector<std::string>>();
        cols->reserve(static_cast<std::size_t>(ncols));
        for (int i = 0; i < ncols; ++i) {
          const char* name = sqlite3_column_name(st, i);
          cols->push_back(name ? name : "");
        }
      }
      std::vector<Value> vals;
      vals.reserve(static_cast<std::size_t>(ncols));
      for (int i = 0; i < ncols; ++i) vals.push_back(sqlite_column(st, i));
      out.rows.emplace_back(cols, std::move(vals));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    fail(rc);
  }
  out.affected = sqlite3_stmt_readonly(st) ? 0 : sqlite3_changes64(db);
  return out;
}

// One statement, bound and stepped once per row; the values of each row in placeholder order.
// One prepared statement run once per row; `bind_row(st, r)` binds row r and answers the first
// failing SQLite code (SQLITE_OK when every value bound).
template <class BindRow>
Result run_sqlite_rows(RawConnection& raw, const Engine& engine, std::string_view sql, std::size_t width,
                       std::size_t count, BindRow&& bind_row) {
  if (count == 0) return {};
  Bound b = bind_placeholders(sql, Params(std::vector<Value>(width)), Dialect::sqlite);
  Meter meter(engine, sql);
  auto fail = [&](int code) {
    try {
      throw_sqlite(raw.lite, code);
    } catch (const DatabaseError& e) {
      meter.done(&e);
      throw;
    }
  };
  sqlite3_stmt* st = nullptr;
  try {
    st = sqlite_statement(raw, b.sql);
  } catch (const DatabaseError& e) {
    meter.done(&e);
    throw;
  }
  if (!st) return {};
  StatementReset reset{st};
  const bool read_only = sqlite3_stmt_readonly(st) != 0;
  Result out;
  for (std::size_t r = 0; r < count; ++r) {
    sqlite3_reset(st);
    if (int brc = bind_row(st, r); brc != SQLITE_OK) fail(brc);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(rc);
    if (!read_only) out.affected += sqlite3_changes64(raw.lite);
  }
  meter.done();
  return out;
}

Result run_sqlite_many(RawConnection& raw, const Engine& engine, std::string_view sql,
                       const std::vector<std::vector<Value>>& rows) {
  if (rows.empty()) return {};
  const std::size_t width = rows.front().size();
  return run_sqlite_rows(raw, engine, sql, width, rows.size(), [&](sqlite3_stmt* st, std::size_t r) {
    const auto& row = rows[r];
    if (row.size() != width) throw std::invalid_argument("a row of values of the wrong width");
    for (std::size_t k = 0; k < width; ++k)
      if (int brc = sqlite_bind(st, static_cast<int>(k + 1), row[k]); brc != SQLITE_OK) return brc;
    return SQLITE_OK;
  });
}

// Binds in place, as sqlite_bind does: the caller keeps the texts alive for the whole run.
int sqlite_bind_cell(sqlite3_stmt* st, int idx, const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::null: return sqlite3_bind_null(st, idx);
    case Cell::Kind::integer: return sqlite3_bind_int64(st, idx, c.i);
    case Cell::Kind::real: return sqlite3_bind_double(st, idx, c.d);
    case Cell::Kind::text: return sqlite3_bind_text64(st, idx, c.s.data(), c.s.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  return SQLITE_OK;
}

Result run_sqlite_cells(RawConnection& raw, const Engine& engine, std::string_view sql, std::size_t width,
                        std::size_t count, const RowCells& cells) {
  std::vector<Cell> row(width);
  return run_sqlite_rows(raw, engine, sql, width, count, [&](sqlite3_stmt* st, std::size_t r) {
    cells(r, row.data());
    for (std::size_t k = 0; k < width; ++k)
      if (int brc = sqlite_bind_cell(st, static_cast<int>(k + 1), row[k]); brc != SQLITE_OK) return brc;
    return SQLITE_OK;
  });
}

std::string hex_decode_bytea(const char* s, std::size_t len, Blob& out) {
  out.clear();
  if (len >= 2 && s[0] == '\\' && s[1] == 'x') {
    out.reserve((len - 2) / 2);
    for (std::size_t i = 2; i + 1 < len; i += 2) {
      auto hv = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10); };
      out.push_back(static_cast<std::uint8_t>(hv(s[i]) * 16 + hv(s[i + 1])));
    }
    return {};
  }
  std::size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(s), &n);
  if (raw) {
    out.assign(raw, raw + n);
    PQfreemem(raw);
  }
  return {};
}

Value pg_column(PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return Value();
  const char* s = PQgetvalue(r, row, col);
  std::size_t len = static_cast<std::size_t>(PQgetlength(r, row, col));
  switch (PQftype(r, col)) {
    case 16: return Value(s[0] == 't');
    case 20: case 21: case 23: case 26: {
      std::int64_t v = 0;
      std::from_chars(s, s + len, v);
      return Value(v);
    }
    case 700: case 701: case 1700: return Value(std::strtod(s, nullptr));
    case 17: {
      Blob b;
      hex_decode_bytea(s, len, b);
      return Value(std::move(b));
    }
    case 1114: {  // timestamp without time zone: our fixed six-digit form
      try {
        return Value(encode_timestamp(decode_timestamp(std::string_view(s, len))));
      } catch (const std::exception&) {
        return Value(std::string(s, len));
      }
    }
    default: return Value(std::string(s, len));
  }
}

std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Runs a statement of the connection's cache, preparing it (with these parameter types) on first
// use. A table whose columns changed since makes the server refuse a prepared "SELECT *" once; the
// statement is then prepared afresh, and run again when no transaction was lost with it.
PGresult* pg_exec_prepared(RawConnection& raw, const std::string& sql, const std::vector<Oid>& types,
                           const std::vector<const char*>& values, const std::vector<int>& lengths,
                           const std::vector<int>& formats) {
  PGconn* conn = raw.pg;
  const int n = static_cast<int>(types.size());
  std::string key = sql;
  key.push_back('\0');
  for (Oid t : types) key += std::to_string(t) + ",";
  for (int attempt = 0;; ++attempt) {
    std::string name;
    if (auto* e = raw.statements.find(key)) {
      name = e->pg_name;
    } else {
      name = "qv_" + std::to_string(raw.statements.next_pg_number());
      PGresult* prep = PQprepare(conn, name.c_str(), sql.c_str(), n, types.data());
      if (!prep || PQresultStatus(prep) != PGRES_COMMAND_OK) return prep;
      PQclear(prep);
      if (auto out = raw.statements.add({key, nullptr, name})) {
        std::string drop = "DEALLOCATE " + out->pg_name;
        if (PGresult* d = PQexec(conn, drop.c_str())) PQclear(d);
      }
    }
    PGresult* r = PQexecPrepared(conn, name.c_str(), n, values.data(), lengths.data(), formats.data(), 0);
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (attempt > 0 || !state || std::strcmp(state, "0A000") != 0) return r;
    // Forget the stale statement; run it again only outside a transaction (inside, the failure
    // already ended the transaction's usefulness and goes to the caller).
    for (auto& e : raw.statements.take_matching(key)) {
      std::string drop = "DEALLOCATE " + e.pg_name;
      if (PGresult* d = PQexec(conn, drop.c_str())) PQclear(d);
    }
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) return r;
    PQclear(r);
  }
}

Result run_pg(RawConnection& raw, const Engine& engine, std::string_view sql, const Params& params, bool metered) {
  PGconn* conn = raw.pg;
  Bound b = bind_placeholders(sql, params, Dialect::postgresql);
  std::size_t n = b.values.size();
  std::vector<std::string> texts(n);
  std::vector<const char*> values(n, nullptr);
  std::vector<Oid> types(n, 0);
  std::vector<int> lengths(n, 0), formats(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const Value& v = *b.values[k];
    if (v.is_null()) continue;
    if (auto p = v.if_int()) { texts[k] = std::to_string(*p); types[k] = 20; }
    else if (auto p = v.if_double()) { texts[k] = double_text(*p); types[k] = 701; }
    else if (auto p = v.if_bool()) { texts[k] = *p ? "t" : "f"; types[k] = 16; }
    else if (auto p = v.if_text()) { texts[k] = *p; }
    else if (auto p = v.if_blob()) {
      texts[k].assign(p->begin(), p->end());
      types[k] = 17;
      formats[k] = 1;
    }
    values[k] = texts[k].data();
    lengths[k] = static_cast<int>(texts[k].size());
  }
  Meter meter(engine, metered ? sql : std::string_view{});
  if (!metered) meter.label = nullptr;
  PGresult* r = pg_exec_prepared(raw, b.sql, types, values, lengths, formats);
  auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    try {
      throw_pg(conn, r);
    } catch (const DatabaseError& e) {
      if (r) PQclear(r);
      meter.done(&e);
      throw;
    }
  }
  meter.done();
  Result out;
  const char* status = PQcmdStatus(r);
  if (status) out.command.assign(status, std::strcspn(status, " "));
  if (status && std::strncmp(status, "SELECT", 6) != 0) {
    const char* t = PQcmdTuples(r);
    if (t && *t) out.affected = std::atoll(t);
  }
  if (st == PGRES_TUPLES_OK) {
    int ncols = PQnfields(r), nrows = PQntuples(r);
    auto cols = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < ncols; ++i) cols->push_back(PQfname(r, i));
    out.rows.reserve(static_cast<std::size_t>(nrows));
    for (int row = 0; row < nrows; ++row) {
      std::vector<Value> vals;
      vals.reserve(static_cast<std::size_t>(ncols));
      for (int c = 0; c < ncols; ++c) vals.push_back(pg_column(r, row, c));
      out.rows.emplace_back(cols, std::move(vals));
    }
  }
  PQclear(r);
  return out;
}

// Counts a write transaction of `raw` once its commit is visible (see Engine::change_count). SQLite:
// its commit hook marks the commits that wrote. PostgreSQL: a statement that may change data marks
// the open transaction, whose COMMIT then counts; outside a transaction it counts at once.
void count_commit(RawConnection& raw, const Engine& engine) {
  if (!raw.committed_write) return;
  raw.committed_write = false;
  detail::Pool::note_commit(engine);
}

void note_pg_statement(RawConnection& raw, const Engine& engine, const std::string& command) {
  if (command == "SELECT" || command == "SHOW" || command == "BEGIN" || command == "SAVEPOINT" ||
      command == "RELEASE" || command.empty())
    return;
  if (command == "ROLLBACK") {
    raw.pg_wrote = false;
    return;
  }
  if (command == "COMMIT") {
    raw.committed_write = raw.pg_wrote;
    raw.pg_wrote = false;
  } else if (PQtransactionStatus(raw.pg) == PQTRANS_IDLE) {
    raw.committed_write = true;
  } else {
    raw.pg_wrote = true;
    return;
  }
  count_commit(raw, engine);
}

struct CommitCount {
  RawConnection& raw;
  const Engine& engine;
  ~CommitCount() { count_commit(raw, engine); }
};

Result run(RawConnection& raw, const Engine& engine, std::string_view sql, const Params& params,
           bool metered) {
  try {
    if (raw.lite) {
      CommitCount count{raw, engine};
      return run_sqlite(raw, engine, sql, params, metered);
    }
    Result r = run_pg(raw, engine, sql, params, metered);
    note_pg_statement(raw, engine, r.command);
    return r;
  } catch (const OperationalError& e) {
    if (raw.pg && PQstatus(raw.pg) == CONNECTION_BAD) raw.invalid = true;
    throw;
  }
}

Result run_many(RawConnection& raw, const Engine& engine, std::string_view sql,
                const std::vector<std::vector<Value>>& rows) {
  if (raw.lite) {
    CommitCount count{raw, engine};
    return run_sqlite_many(raw, engine, sql, rows);
  }
  Result out;
  for (const auto& row : rows) out.affected += run(raw, engine, sql, Params(row), true).affected;
  return out;
}

// The SOCI libraries hide their backends' type information, which the sanitizer's dynamic type
// check needs; the downcasts below are exact (the session was opened with that backend).
__attribute__((no_sanitize("vptr"))) sqlite3* native_sqlite(soci::session& s) {
  return static_cast<soci::sqlite3_session_backend*>(s.get_backend())->conn_;
}
__attribute__((no_sanitize("vptr"))) PGconn* native_pg(soci::session& s) {
  return static_cast<soci::postgresql_session_backend*>(s.get_backend())->conn_;
}

std::unique_ptr<RawConnection> open_raw(const Engine& engine, const std::string& target) {
  auto raw = std::make_unique<RawConnection>();
  if (engine.dialect() == Dialect::sqlite) {
    try {
      raw->sql = std::make_unique<soci::session>(*soci::factory_sqlite3(), "db=\"" + target + "\"");
    } catch (const soci::soci_error& e) {
      throw OperationalError(std::string("unable to open database: ") + e.what(), Dialect::sqlite,
                             SQLITE_CANTOPEN);
    }
    raw->lite = native_sqlite(*raw->sql);
    sqlite3_extended_result_codes(raw->lite, 1);
    // Switching to WAL needs the file's lock: wait for it like any other statement would.
    sqlite3_busy_timeout(raw->lite, 5000);
    sqlite3_commit_hook(raw->lite, [](void* self) {
      static_cast<RawConnection*>(self)->committed_write = true;
      return 0;
    }, raw.get());
    // Connection settings, in this order, once per connection; the journal-mode answer is not read.
    // They are one-off statements: not worth a place among the connection's prepared ones.
    auto setting = [&](const char* sql) {
      if (sqlite3_exec(raw->lite, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw_sqlite(raw->lite, SQLITE_ERROR);
    };
    if (engine.is_file_database()) {
      setting("PRAGMA journal_mode=WAL");
      setting("PRAGMA synchronous=NORMAL");
    }
    setting("PRAGMA foreign_keys=ON");
    setting("PRAGMA busy_timeout=5000");
  } else {
    try {
      raw->sql = std::make_unique<soci::session>(*soci::factory_postgresql(), target);
    } catch (const soci::soci_error& e) {
      throw OperationalError(std::string("unable to connect: ") + e.what(), Dialect::postgresql, 0, "08006");
    }
    raw->pg = native_pg(*raw->sql);
    // Server notices (e.g. "drop cascades to ...") go to the debug log, not to stderr.
    PQsetNoticeProcessor(raw->pg, [](void*, const char* message) {
      std::string text(message);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      app::logging::get("app.db")->debug("{}", text);
    }, nullptr);
  }
  return raw;
}

bool in_tx(const RawConnection& raw) {
  if (raw.lite) return sqlite3_get_autocommit(raw.lite) == 0;
  auto s = PQtransactionStatus(raw.pg);
  return s != PQTRANS_IDLE && s != PQTRANS_UNKNOWN;
}

void quiet_rollback(RawConnection& raw, const Engine& engine) noexcept {
  try {
    if (!raw.invalid && in_tx(raw)) run(raw, engine, "ROLLBACK", {}, false);
  } catch (...) {
    raw.invalid = true;
  }
}

}  // namespace

// ---- URLs ----

namespace {

// The parts of "scheme://user:password@host:port/database?query", as written (not decoded). One
// split serves the connection and the masked form for logs, so that whatever the connection takes
// for the password is what the log hides. The credentials run to the last "@" of the URL (so "@",
// "/", "?", "#" and "%" may stand in a password as typed); an "@" in the database name or the
// options must be written "%40". A URL whose remainder starts with "/" has no credentials.
struct UrlParts {
  std::string_view scheme;       // before "://"
  std::string_view user;         // empty when there are no credentials
  std::optional<std::string_view> password;
  std::size_t password_at = 0;   // offset of the password in the URL
  std::string_view host;         // host[:port], IPv6 in brackets
  std::optional<std::string_view> database;  // after the "/" that ends the host
  std::optional<std::string_view> query;     // after "?"
  bool has_credentials = false;
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = url.substr(0, scheme_end);
  const std::size_t base = scheme_end + 3;
  std::string_view rest = url.substr(base);
  std::size_t host_from = 0;
  if (!rest.empty() && rest.front() != '/') {
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
      p.has_credentials = true;
      std::string_view auth = rest.substr(0, at);
      auto colon = auth.find(':');
      p.user = auth.substr(0, colon);
      if (colon != std::string_view::npos) {
        p.password = auth.substr(colon + 1);
        p.password_at = base + colon + 1;
      }
      host_from = at + 1;
    }
  }
  std::string_view tail = rest.substr(host_from);
  auto host_end = tail.find_first_of("/?");
  p.host = tail.substr(0, host_end);
  if (host_end == std::string_view::npos) return p;
  tail = tail.substr(host_end);
  if (tail.front() == '/') {
    auto q = tail.find('?');
    p.database = tail.substr(1, q == std::string_view::npos ? std::string_view::npos : q - 1);
    if (q == std::string_view::npos) return p;
    tail = tail.substr(q);
  }
  p.query = tail.substr(1);
  return p;
}

// Options of the query part: key (decoded) with the raw value's place in the URL.
struct QueryItem {
  std::string key;
  std::string_view raw_value;
  bool has_value = false;
};

std::vector<QueryItem> query_items(std::string_view query) {
  std::vector<QueryItem> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    QueryItem q{percent_decode(item.substr(0, eq)), {}, eq != std::string_view::npos};
    if (q.has_value) q.raw_value = item.substr(eq + 1);
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace

std::string mask_password(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return std::string(url);
  // Spans of the URL to replace, in order: the password of the credentials and the value of any
  // "password" option (libpq takes one there too).
  std::vector<std::pair<std::size_t, std::size_t>> hide;
  if (parts->password) hide.emplace_back(parts->password_at, parts->password->size());
  if (parts->query)
    for (const auto& item : query_items(*parts->query))
      if (item.has_value && item.key == "password")
        hide.emplace_back(static_cast<std::size_t>(item.raw_value.data() - url.data()), item.raw_value.size());
  std::string out;
  std::size_t from = 0;
  for (auto [at, len] : hide) {
    out.append(url.substr(from, at - from));
    out += "***";
    from = at + len;
  }
  out.append(url.substr(from));
  return out;
}

std::string postgres_conninfo(std::string_view url) {
  std::string scheme = scheme_of(url);
  if (scheme != "postgresql" && scheme != "postgres")
    throw std::invalid_argument("not a PostgreSQL URL");
  auto parts = split_url(url);
  if (!parts) throw std::invalid_argument("not a PostgreSQL URL");
  std::vector<std::pair<std::string, std::string>> kv;
  if (parts->has_credentials) {
    kv.emplace_back("user", percent_decode(parts->user));
    if (parts->password) kv.emplace_back("password", percent_decode(*parts->password));
  }
  std::string_view hostpart = parts->host;
  if (!hostpart.empty()) {
    std::string_view host = hostpart, port;
    if (host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) throw std::invalid_argument("bad host in PostgreSQL URL");
      if (close + 1 < host.size()) {
        if (host[close + 1] != ':') throw std::invalid_argument("bad host in PostgreSQL URL");
        port = host.substr(close + 2);
      }
      host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    if (!host.empty()) kv.emplace_back("host", percent_decode(host));
    if (!port.empty()) {
      for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad port in PostgreSQL URL");
      kv.emplace_back("port", std::string(port));
    }
  }
  if (parts->database && !parts->database->empty()) kv.emplace_back("dbname", percent_decode(*parts->database));
  if (parts->query) {
    for (const auto& item : query_items(*parts->query)) {
      for (char c : item.key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
          throw std::invalid_argument("bad option name in PostgreSQL URL");
      kv.emplace_back(item.key, percent_decode(item.raw_value));
    }
  }
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out.push_back(' ');
    out += k + "=" + conninfo_quote(v);
  }
  return out;
}

// ---- Engine ----

std::size_t default_pool_size() {
  // One per I/O thread, the 16 handler workers, and the background threads.
  return std::max(1u, std::thread::hardware_concurrency()) + 16 + 8;
}

void configure_sqlite_driver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails (harmlessly) only when SQLite was already started in this process.
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
      app::logging::get("app.db")->warn("[db] SQLite was started before its memory statistics could be switched off");
  });
}

std::shared_ptr<const Engine> Engine::create(const std::string& url, EngineOptions options) {
  static std::atomic<std::uint64_t> serials{0};
  configure_sqlite_driver();
  std::shared_ptr<Engine> e(new Engine());
  e->url_ = url;
  e->options_ = options;
  e->serial_ = ++serials;
  e->pool_ = std::make_shared<detail::Pool>();
  e->pool_->capacity = std::max<std::size_t>(1, options.pool_size);
  std::string scheme = scheme_of(url);
  if (starts_with_ci(url, "sqlite")) {
    if (scheme != "sqlite") throw std::invalid_argument("not a SQLite URL");
    e->dialect_ = Dialect::sqlite;
    e->memory_ = _is_memory(url);
    std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
    if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    e->database_path_ = std::string(rest);
    if (e->memory_) {
      e->open_target_ = ":memory:";
    } else {
      if (e->database_path_.empty()) throw std::invalid_argument("SQLite URL without a file");
      e->open_target_ = e->database_path_;
      std::filesystem::path parent = std::filesystem::path(e->database_path_).parent_path();
      if (!parent.empty()) std::filesystem::create_directories(parent);
    }
    if (e->open_target_.find('"') != std::string::npos)
      throw std::invalid_argument("SQLite file name with a double quote");
  } else if (scheme == "postgresql" || scheme == "postgres") {
    e->dialect_ = Dialect::postgresql;
    e->open_target_ = postgres_conninfo(url);
  } else {
    throw std::invalid_argument("unsupported database URL scheme \"" + scheme + "\"");
  }
  return e;
}

Engine::~Engine() = default;

std::string Engine::safe_url() const { return mask_password(url_); }

Connection Engine::connect() const {
  auto self = shared_from_this();
  auto& pool = *pool_;
  if (memory_) {
    pool.memory_lock.lock();
    try {
      if (!pool.memory_conn) pool.memory_conn = open_raw(*this, open_target_);
    } catch (...) {
      pool.memory_lock.unlock();
      throw;
    }
    ++pool.memory_depth;
    return Connection(self, pool.memory_conn.get());
  }
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      auto raw = std::move(pool.idle.back());
      pool.idle.pop_back();
      return Connection(self, raw.release());
    }
  }
  std::uint64_t generation;
  {
    std::lock_guard lock(pool.mu);
    generation = pool.generation;
  }
  auto raw = open_raw(*this, open_target_);
  raw->generation = generation;
  return Connection(self, raw.release());
}

void Engine::set_pool_size(std::size_t size) const {
  auto& pool = *pool_;
  pool.capacity = std::max<std::size_t>(1, size);
  std::vector<std::unique_ptr<RawConnection>> closing;
  std::lock_guard lock(pool.mu);
  while (pool.idle.size() > pool.capacity) {
    closing.push_back(std::move(pool.idle.back()));
    pool.idle.pop_back();
  }
}

std::size_t Engine::pool_size() const { return pool_->capacity; }

void Engine::dispose() const {
  auto& pool = *pool_;
  if (memory_) {
    std::lock_guard lock(pool.memory_lock);
    // A lease held further up this thread's stack keeps the connection until it is released.
    if (pool.memory_depth == 0) pool.memory_conn.reset();
    else if (pool.memory_conn) pool.memory_conn->invalid = true;
    return;
  }
  std::vector<std::unique_ptr<RawConnection>> closing;
  {
    std::lock_guard lock(pool.mu);
    ++pool.generation;
    closing.swap(pool.idle);
  }
}

bool Engine::mark_monitored(std::string_view label) const {
  // Labels are the meter's fixed texts, which live for the whole process.
  for (auto known : app::db_monitor::DATABASES) {
    if (known == label) {
      const char* expected = nullptr;
      return monitor_label_.compare_exchange_strong(expected, known.data(), std::memory_order_acq_rel);
    }
  }
  return false;
}

std::size_t Engine::max_variables() const {
  if (dialect_ == Dialect::postgresql) return 65535;
  return 32766;  // SQLITE_MAX_VARIABLE_NUMBER default since 3.32
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<const Engine> engine, detail::RawConnection* raw)
    : engine_(std::move(engine)), raw_(raw) {}

Connection::Connection(Connection&& o) noexcept : engine_(std::move(o.engine_)), raw_(o.raw_) {
  o.raw_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    release();
    engine_ = std::move(o.engine_);
    raw_ = o.raw_;
    o.raw_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
  if (!raw_) return;
  auto& pool = *engine_->pool_;
  if (engine_->memory_) {
    // Only the outermost lease ends the shared connection's transaction.
    if (pool.memory_depth == 1) quiet_rollback(*raw_, *engine_);
    raw_ = nullptr;
    if (--pool.memory_depth == 0 && pool.memory_conn && pool.memory_conn->invalid) pool.memory_conn.reset();
    pool.memory_lock.unlock();
    return;
  }
  quiet_rollback(*raw_, *engine_);
  std::unique_ptr<RawConnection> raw(raw_);
  raw_ = nullptr;
  if (raw->invalid) return;
  try {
    std::lock_guard lock(pool.mu);
    if (raw->generation == pool.generation && pool.idle.size() < pool.capacity)
      pool.idle.push_back(std::move(raw));
  } catch (...) {
  }
}

Dialect Connection::dialect() const { return engine_->dialect(); }

std::int64_t Connection::exec(std::string_view sql, const Params& params) {
  return run(*raw_, *engine_, sql, params, true).affected;
}

Rows Connection::query(std::string_view sql, const Params& params) {
  return std::move(run(*raw_, *engine_, sql, params, true).rows);
}

std::int64_t Connection::exec_many(std::string_view sql, const std::vector<std::vector<Value>>& rows) {
  return run_many(*raw_, *engine_, sql, rows).affected;
}

std::int64_t Connection::exec_many(std::string_view sql, std::size_t width, std::size_t rows, const RowCells& cells) {
  if (raw_->lite) {
    CommitCount count{*raw_, *engine_};
    return run_sqlite_cells(*raw_, *engine_, sql, width, rows, cells).affected;
  }
  std::int64_t affected = 0;
  std::vector<Cell> row(width);
  for (std::size_t r = 0; r < rows; ++r) {
    cells(r, row.data());
    std::vector<Value> values;
    values.reserve(width);
    for (const auto& c : row) values.push_back(c.value());
    affected += run(*raw_, *engine_, sql, Params(std::move(values)), true).affected;
  }
  return affected;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  Rows rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t Connection::last_insert_id() {
  if (raw_->lite) return sqlite3_last_insert_rowid(raw_->lite);
  auto v = driver_int("SELECT lastval()");
  return v.value_or(0);
}

void Connection::begin() { run(*raw_, *engine_, "BEGIN", {}, false); }

void Connection::begin_immediate() {
  if (raw_->lite) run(*raw_, *engine_, "BEGIN IMMEDIATE", {}, true);
  else run(*raw_, *engine_, "BEGIN", {}, false);
}

void Connection::commit() {
  const char* label = engine_->monitor_label();
  auto start = std::chrono::steady_clock::now();
  try {
    run(*raw_, *engine_, "COMMIT", {}, false);
  } catch (const std::exception& e) {
    if (label) {
      std::chrono::duration<double> dt = std::chrono::steady_clock::now() - start;
      app::db_monitor::_observe(label, "commit", dt.count(), &e);
    }
    throw;
  }
  if (label) {
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - start;
    app::db_monitor::_observe(label, "commit", dt.count());
  }
}

void Connection::rollback() {
  if (raw_) quiet_rollback(*raw_, *engine_);
}

bool Connection::in_transaction() const { return raw_ && in_tx(*raw_); }

bool Connection::invalidated() const { return raw_->invalid; }
void Connection::invalidate() { raw_->invalid = true; }

void Connection::exec_script(std::string_view script) {
  for (const auto& stmt : split_sql(script)) run(*raw_, *engine_, stmt, {}, true);
}

void Connection::driver_exec(std::string_view sql) { run(*raw_, *engine_, sql, {}, false); }

std::optional<std::int64_t> Connection::driver_int(std::string_view sql) {
  auto r = run(*raw_, *engine_, sql, {}, false);
  if (r.rows.empty() || r.rows[0].size() == 0 || r.rows[0][0].is_null()) return std::nullopt;
  return r.rows[0][0].get<std::int64_t>();
}

// ---- Session ----

Session::~Session() { conn_.rollback(); }

void Session::autobegin() {
  if (!conn_.in_transaction()) conn_.begin();
}

std::int64_t Session::exec(std::string_view sql, const Params& params) {
  autobegin();
  return conn_.exec(sql, params);
}

std::int64_t Session::exec_many(std::string_view sql, const std::vector<std::vector<Value>>& rows) {
  autobegin();
  return conn_.exec_many(sql, rows);
}

std::int64_t Session::exec_many(std::string_view sql, std::size_t width, std::size_t rows, const RowCells& cells) {
  autobegin();
  return conn_.exec_many(sql, width, rows, cells);
}

Rows Session::query(std::string_view sql, const Params& params) {
  autobegin();
  return conn_.query(sql, params);
}

std::optional<Row> Session::query_one(std::string_view sql, const Params& params) {
  autobegin();
  return conn_.query_one(sql, params);
}

void Session::begin_immediate() {
  if (conn_.in_transaction()) throw std::logic_error("begin_immediate inside an open transaction");
  conn_.begin_immediate();
}

void Session::commit() {
  if (conn_.in_transaction()) conn_.commit();
}

void Session::rollback() { conn_.rollback(); }

// ---- errors ----

bool sqlite_busy(const std::exception& e) {
  auto op = dynamic_cast<const OperationalError*>(&e);
  if (!op || op->dialect() != Dialect::sqlite) return false;
  int primary = op->code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace app::db
