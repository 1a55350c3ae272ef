#pragma once
// The main database: where it lives, its one engine (built lazily, rebuilt by configure), scoped
// sessions, the retrying write transaction, the table registry that create_all() creates and the
// start-up migration. All database access of the service goes through app::db; SQL is portable
// across SQLite and PostgreSQL and values are always bound (see app/db/value.hpp).
//
// Environment: DATABASE_URL (the URL, used unchanged), MARKET_CACHE_DIR (folder of "divuruvav.db",
// default DATA_DIR), QV_ALEMBIC_DIR (migration scripts, default the "alembic" folder of the
// back-end folder).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/db/codecs.hpp"
#include "app/db/engine.hpp"
#include "app/db/errors.hpp"
#include "app/db/migrations.hpp"
#include "app/db/session.hpp"
#include "app/db/value.hpp"

namespace app::db {

// The folder "data" beside the executable (app::paths::data_dir()); not created here.
const std::filesystem::path& DATA_DIR();

// Retry limits of write().
inline constexpr double _WRITE_BUDGET_S = 5.0;
inline constexpr int _WRITE_ATTEMPTS = 6;
inline constexpr int _WRITE_ATTEMPT_WAIT_MS = 1000;

std::string default_url();
bool _is_memory(std::string_view url);

// Builds (or rebuilds) the main engine for `url` (default_url() when absent or empty), registers it
// with the meter as "divuruvav" and publishes it. Readers holding the previous engine keep a valid
// object; its idle connections are closed.
void configure(const std::optional<std::string>& url = std::nullopt);

// The main engine, configured on first use (thread-safe).
std::shared_ptr<const Engine> get_engine();

// A session on the main engine. Commit explicitly; an uncommitted session rolls back when destroyed.
Session session();

// Runs fn(session) in one session of `engine`: commits when fn returns, rolls back and rethrows
// when fn or the commit fails; the connection is released in every case. Returns fn's value.
template <class F>
auto with_session(const Engine& engine, F&& fn) -> std::invoke_result_t<F&, Session&>;
template <class F>
auto with_session(F&& fn) -> std::invoke_result_t<F&, Session&> {
  auto engine = get_engine();
  return with_session(*engine, std::forward<F>(fn));
}

// A session that will write, for writers that wait on a busy database only as long as the
// connection's busy timeout and do not retry. On SQLite its transaction begins with "BEGIN
// IMMEDIATE": a deferred transaction that reads first holds a read snapshot when it comes to write,
// and SQLite refuses that upgrade at once while another connection writes (the busy timeout never
// applies). Taking the write lock first makes the wait happen there, up to the busy timeout (5000
// ms), after which the database error is raised with nothing changed. Sessions that only read stay
// deferred. Otherwise like with_session: commits when fn returns, rolls back on an error.
template <class F>
auto with_write_session(const Engine& engine, F&& fn) -> std::invoke_result_t<F&, Session&>;
template <class F>
auto with_write_session(F&& fn) -> std::invoke_result_t<F&, Session&> {
  auto engine = get_engine();
  return with_write_session(*engine, std::forward<F>(fn));
}

// The main engine's pool keeps `threads` idle connections: the number of threads that use it.
void set_pool_size(std::size_t threads);

// Retrying write transaction. On SQLite each attempt starts with "BEGIN IMMEDIATE"; a busy or
// locked failure is rolled back and retried within _WRITE_BUDGET_S seconds and _WRITE_ATTEMPTS
// attempts, pausing 10, 20, 40, 80, 100 ms. `op` may run several times: it must do all its database
// work through the session it is given. On PostgreSQL it runs once in a scoped session.
// Retry outcomes are counted by the meter under `label` ("divuruvav" for the main engine).
void write_impl(const Engine& engine, const char* label, const std::function<void(Session&)>& op);
template <class F>
auto write(const Engine& engine, F&& op, const char* label = "divuruvav")
    -> std::invoke_result_t<F&, Session&>;
template <class F>
auto write(F&& op) -> std::invoke_result_t<F&, Session&> {
  auto engine = get_engine();
  return write(*engine, std::forward<F>(op), "divuruvav");
}

// Table registry of the main database (what create_all() creates). Filled explicitly at start-up
// by the schema's register function, never by static initialisers.
struct TableDef {
  std::string name;
  std::string sqlite_ddl;      // CREATE TABLE ... (and CREATE INDEX ...), ";"-separated
  std::string postgresql_ddl;  // same for PostgreSQL
};
void register_table(TableDef table);  // replaces a table of the same name
std::vector<TableDef> registered_tables();
bool table_exists(Session& s, const std::string& name);

// Creates every registered table that does not exist yet on the main engine (or `engine`).
void create_all();
void create_all(const Engine& engine);

// The folder of the migration scripts (QV_ALEMBIC_DIR or backend/alembic beside the executable).
std::filesystem::path migrations_dir();
// Brings the main database's schema to the newest script revision; errors propagate.
void migrate();

// ---- implementation of the templates ----

namespace detail {
template <class F>
auto in_session(const Engine& engine, bool will_write, F&& fn) -> std::invoke_result_t<F&, Session&> {
  using R = std::invoke_result_t<F&, Session&>;
  Session s(engine.connect());
  try {
    if (will_write) s.begin_immediate();
    if constexpr (std::is_void_v<R>) {
      fn(s);
      s.commit();
    } else {
      R result = fn(s);
      s.commit();
      return result;
    }
  } catch (...) {
    s.rollback();
    throw;
  }
}
}  // namespace detail

template <class F>
auto with_session(const Engine& engine, F&& fn) -> std::invoke_result_t<F&, Session&> {
  return detail::in_session(engine, false, std::forward<F>(fn));
}

template <class F>
auto with_write_session(const Engine& engine, F&& fn) -> std::invoke_result_t<F&, Session&> {
  return detail::in_session(engine, true, std::forward<F>(fn));
}

template <class F>
auto write(const Engine& engine, F&& op, const char* label) -> std::invoke_result_t<F&, Session&> {
  using R = std::invoke_result_t<F&, Session&>;
  if constexpr (std::is_void_v<R>) {
    write_impl(engine, label, [&](Session& s) { op(s); });
  } else {
    std::optional<R> result;
    write_impl(engine, label, [&](Session& s) {
      result.reset();
      result.emplace(op(s));
    });
    return std::move(*result);
  }
}

}  // namespace app::db
