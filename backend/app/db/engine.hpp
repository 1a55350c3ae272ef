#pragma once
// Engine: one database (a SQLite file, an in-memory SQLite database or a PostgreSQL server) with its
// connection pool. Not a singleton: the main database's engine is one instance (app::db::get_engine),
// other databases build their own. Engines are immutable once built and shared as
// shared_ptr<const Engine>; their pool is internally synchronised.
//
// URLs:
//   sqlite://                    in-memory database (one connection, shared by every user in turn)
//   sqlite:///relative/path.db   file relative to the working directory
//   sqlite:////absolute/path.db  absolute file
//   sqlite+driver:///...         driver-qualified forms are accepted and mean the same
//   postgresql://user:pw@host:port/db?options=...   (also postgresql+driver://) for PostgreSQL
// A SQLite URL is in-memory when it is "sqlite://" or contains ":memory:" or "mode=memory".
//
// Every new SQLite connection gets, in order: "PRAGMA journal_mode=WAL" and "PRAGMA
// synchronous=NORMAL" (file databases only), then "PRAGMA foreign_keys=ON" and
// "PRAGMA busy_timeout=5000". The driver's wait on a locked file is set to the same 5000 ms before
// them, so even the journal-mode statement of a connection opened under load waits rather than
// failing. Pooled connections keep their settings and their prepared statements: each connection
// prepares a statement text once and reuses it (at most STATEMENT_CACHE_SIZE of them, least
// recently used first out). SQLite's memory statistics are switched off before the first
// connection: they take one process-wide lock on every allocation.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db/errors.hpp"
#include "app/db/value.hpp"

namespace app::db {

class Engine;

namespace detail {
struct RawConnection;
struct Pool;
}  // namespace detail

// A pooled connection, held by one thread at a time; returns to the pool when destroyed. The one
// connection of an in-memory database is lent to one thread at a time (the same thread may nest
// leases), so a lease of it must be released on the thread that took it. Statements
// run in autocommit mode unless begin()/begin_immediate() opened a transaction.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Dialect dialect() const;

  // Runs one statement; returns the number of rows it changed (0 for statements that change none).
  std::int64_t exec(std::string_view sql, const Params& params = {});
  // Runs one statement with "?" placeholders once per row of values (each row as many values as
  // placeholders), prepared once and bound per row. Returns the number of rows changed in all.
  // Metered as one statement. (On PostgreSQL each row is a round trip: bulk_insert batches rows.)
  std::int64_t exec_many(std::string_view sql, const std::vector<std::vector<Value>>& rows);
  // The same with the rows read in place: `cells(r, out)` writes the `width` cells of row r.
  std::int64_t exec_many(std::string_view sql, std::size_t width, std::size_t rows, const RowCells& cells);
  // Runs one statement and returns all its rows (also for INSERT ... RETURNING).
  Rows query(std::string_view sql, const Params& params = {});
  // The first row, or nullopt when there is none.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // First column of the first row (nullopt when no row or a null value).
  template <class T>
  std::optional<T> scalar(std::string_view sql, const Params& params = {}) {
    auto row = query_one(sql, params);
    if (!row || row->size() == 0 || (*row)[0].is_null()) return std::nullopt;
    return (*row)[0].get<T>();
  }
  // Rowid of the last INSERT on this connection (SQLite); PostgreSQL answers lastval().
  std::int64_t last_insert_id();

  void begin();            // "BEGIN"
  void begin_immediate();  // "BEGIN IMMEDIATE" on SQLite (takes the write lock), "BEGIN" elsewhere
  void commit();           // timed as a commit by the meter
  void rollback();         // never throws; a failed rollback invalidates the connection
  bool in_transaction() const;

  // Set when the connection is known to be unusable; the pool closes it instead of keeping it.
  bool invalidated() const;
  void invalidate();

  // Runs a script of several statements (split on ";" outside quotes and comments).
  void exec_script(std::string_view script);

  // Driver-level statements for the database layer itself (connection set-up, busy timeout): no
  // parameters, not seen by the meter.
  void driver_exec(std::string_view sql);
  std::optional<std::int64_t> driver_int(std::string_view sql);

  const Engine& engine() const { return *engine_; }

 private:
  friend class Engine;
  Connection(std::shared_ptr<const Engine> engine, detail::RawConnection* raw);
  void release() noexcept;

  std::shared_ptr<const Engine> engine_;
  detail::RawConnection* raw_ = nullptr;
};

inline constexpr std::size_t STATEMENT_CACHE_SIZE = 128;

// Connections a pool keeps when nobody said how many threads use it: the service's threads that
// reach the database (I/O threads, one per hardware thread; 16 handler workers; a few background
// threads). The assembly sets the exact figure with Engine::set_pool_size / db::set_pool_size.
std::size_t default_pool_size();

struct EngineOptions {
  // Most idle connections the pool keeps for a file or server database (more may be open at once).
  // Size it to the threads that use the engine: a smaller pool closes and reopens connections under
  // load, each reopening re-running its settings and re-reading the schema.
  std::size_t pool_size = default_pool_size();
};

// Switches SQLite's memory statistics off; must run before SQLite's first connection of the
// process (Engine::create calls it; so does any other code that opens SQLite itself). Idempotent.
void configure_sqlite_driver();

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Parses the URL; creates the parent folder of a SQLite file. No connection is opened yet.
  static std::shared_ptr<const Engine> create(const std::string& url, EngineOptions options = {});
  ~Engine();

  Dialect dialect() const { return dialect_; }
  std::string name() const { return dialect_ == Dialect::sqlite ? "sqlite" : "postgresql"; }
  const std::string& url() const { return url_; }
  std::string safe_url() const;  // the URL with any password replaced by "***", for logs
  bool is_memory() const { return memory_; }
  bool is_file_database() const { return dialect_ == Dialect::sqlite && !memory_; }
  // SQLite: the database file path as written in the URL ("" or ":memory:" for memory).
  const std::string& database_path() const { return database_path_; }

  // A connection from the pool (opened and set up when the pool has none idle).
  Connection connect() const;

  // Changes the number of idle connections the pool keeps (extra idle ones close as they return).
  void set_pool_size(std::size_t size) const;
  std::size_t pool_size() const;

  // Raised after every write transaction committed through this engine's connections has become
  // visible (autocommit writes included). A reader that takes it before reading and finds it
  // unchanged afterwards knows that nothing written through this engine since can have changed what
  // it read. Writes of other processes are not seen: the service is its database's one writer.
  std::uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }
  // Unique per engine within the process (an engine rebuilt by configure() gets a new one).
  std::uint64_t serial() const { return serial_; }

  // Closes the pooled connections: idle ones now, those in use when they come back.
  void dispose() const;

  // Meter hook: the first label set sticks (an engine is hooked once). Returns false when the
  // engine was already monitored.
  bool mark_monitored(std::string_view label) const;
  const char* monitor_label() const { return monitor_label_.load(std::memory_order_acquire); }

  // Largest number of bound variables one statement may carry on this database.
  std::size_t max_variables() const;

 private:
  Engine() = default;
  friend class Connection;
  friend struct detail::Pool;

  Dialect dialect_ = Dialect::sqlite;
  std::string url_;
  std::string database_path_;  // SQLite file (or the in-memory database name)
  std::string open_target_;    // what the driver opens: SQLite filename or libpq connection string
  bool memory_ = false;
  EngineOptions options_;
  std::shared_ptr<detail::Pool> pool_;
  mutable std::atomic<const char*> monitor_label_{nullptr};
  mutable std::atomic<std::uint64_t> changes_{0};
  std::uint64_t serial_ = 0;
};

// Parses "postgresql[+driver]://user:password@host:port/dbname?key=value&..." into a libpq
// keyword/value connection string (values quoted). Throws std::invalid_argument on a bad URL.
std::string postgres_conninfo(std::string_view url);

// The URL with the password part of its authority replaced by "***".
std::string mask_password(std::string_view url);

}  // namespace app::db
