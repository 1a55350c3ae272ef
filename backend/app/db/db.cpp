#include "app/db/db.hpp"
#include "app/core/paths.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/db_monitor/db_monitor.hpp"
#include "app/core/logging.hpp"

namespace app::db {

namespace {

std::mutex g_configure_mu;
std::shared_ptr<const Engine> g_engine;  // read and replaced with std::atomic_load/store
std::atomic<std::uint64_t> g_engine_version{0};  // bumped after every replacement of g_engine

std::size_t g_pool_size = 0;  // 0: default_pool_size(); under g_configure_mu

std::mutex g_tables_mu;
std::vector<TableDef> g_tables;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Joins like a path library: repeated separators, "." segments and a trailing separator go.
std::string join_path(const std::string& folder, const std::string& name) {
  std::string out = (!folder.empty() && folder[0] == '/') ? "/" : "";
  std::string text = folder + "/" + name;
  std::size_t i = 0;
  bool first = true;
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string seg = text.substr(i, j - i);
    if (!seg.empty() && seg != ".") {
      if (!first) out += "/";
      out += seg;
      first = false;
    }
    i = j + 1;
  }
  return out;
}

void configure_locked(const std::optional<std::string>& url) {
  auto old = std::atomic_load(&g_engine);
  if (old) old->dispose();
  std::string u = url && !url->empty() ? *url : default_url();
  EngineOptions options;
  if (g_pool_size) options.pool_size = g_pool_size;
  auto engine = Engine::create(u, options);
  app::db_monitor::install(engine, "divuruvav");
  std::atomic_store(&g_engine, engine);
  g_engine_version.fetch_add(1, std::memory_order_release);
  app::logging::get("app.db")->info("[db] Database engine configured: {}", engine->safe_url());
}

}  // namespace

const std::filesystem::path& DATA_DIR() {
  static const std::filesystem::path dir = paths::data_dir();
  return dir;
}

std::string default_url() {
  std::string url = env("DATABASE_URL");
  if (!url.empty()) return url;
  std::string folder = paths::market_cache_dir().string();
  return "sqlite:///" + join_path(folder, "divuruvav.db");
}

bool _is_memory(std::string_view url) {
  return url == "sqlite://" || url.find(":memory:") != std::string_view::npos ||
         url.find("mode=memory") != std::string_view::npos;
}

void configure(const std::optional<std::string>& url) {
  std::lock_guard lock(g_configure_mu);
  configure_locked(url);
}

std::shared_ptr<const Engine> get_engine() {
  // Asked on every request by every serving thread: std::atomic_load of a shared_ptr takes one of a
  // few process-wide locks, so each thread keeps a weak reference, valid until the engine is
  // replaced. (Weak, so a replaced engine is not kept alive by a thread that stopped asking.)
  thread_local std::uint64_t seen = 0;
  thread_local std::weak_ptr<const Engine> cached;
  // The version is read before the engine: a replacement in between is caught on the next call.
  const std::uint64_t version = g_engine_version.load(std::memory_order_acquire);
  if (version != 0 && version == seen)
    if (auto e = cached.lock()) return e;
  auto e = std::atomic_load(&g_engine);
  if (!e) {
    std::lock_guard lock(g_configure_mu);
    e = std::atomic_load(&g_engine);
    if (!e) {
      configure_locked(std::nullopt);
      e = std::atomic_load(&g_engine);
    }
  }
  cached = e;
  seen = version;
  return e;
}

Session session() { return Session(get_engine()->connect()); }

void set_pool_size(std::size_t threads) {
  std::lock_guard lock(g_configure_mu);
  g_pool_size = std::max<std::size_t>(1, threads);
  if (auto e = std::atomic_load(&g_engine)) e->set_pool_size(g_pool_size);
}

void write_impl(const Engine& engine, const char* label, const std::function<void(Session&)>& op) {
  if (engine.dialect() != Dialect::sqlite) {
    with_session(engine, op);
    return;
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(_WRITE_BUDGET_S));
  for (int attempt = 0; attempt < _WRITE_ATTEMPTS; ++attempt) {
    try {
      Session s(engine.connect());
      Connection& c = s.connection();
      std::int64_t previous = c.driver_int("PRAGMA busy_timeout").value_or(0);
      std::chrono::duration<double, std::milli> left = deadline - clock::now();
      std::int64_t remaining_ms = std::max<std::int64_t>(0, static_cast<std::int64_t>(left.count()));
      std::int64_t wait_ms = std::min<std::int64_t>(_WRITE_ATTEMPT_WAIT_MS, remaining_ms);
      c.driver_exec("PRAGMA busy_timeout=" + std::to_string(wait_ms));
      auto restore = [&]() noexcept {
        if (c.invalidated()) return;
        try {
          c.driver_exec("PRAGMA busy_timeout=" + std::to_string(previous));
        } catch (...) {
          c.invalidate();  // never pool a connection left with the short timeout
        }
      };
      try {
        s.begin_immediate();
        op(s);
        s.commit();
      } catch (...) {
        s.rollback();
        restore();
        throw;
      }
      restore();
      if (attempt > 0) app::db_monitor::record_retry(label, "recovered");
      return;
    } catch (const OperationalError& e) {
      std::chrono::duration<double> remaining = deadline - clock::now();
      bool busy = sqlite_busy(e);
      if (!busy || attempt == _WRITE_ATTEMPTS - 1 || remaining.count() <= 0) {
        if (busy) app::db_monitor::record_retry(label, "exhausted");
        throw;
      }
      app::db_monitor::record_retry(label, "retry");
      double pause = std::min({0.01 * std::pow(2.0, attempt), 0.1, remaining.count()});
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }
  throw std::logic_error("unreachable write retry");
}

void register_table(TableDef table) {
  checked_identifier(table.name);
  std::lock_guard lock(g_tables_mu);
  for (auto& t : g_tables) {
    if (t.name == table.name) {
      t = std::move(table);
      return;
    }
  }
  g_tables.push_back(std::move(table));
}

std::vector<TableDef> registered_tables() {
  std::lock_guard lock(g_tables_mu);
  return g_tables;
}

bool table_exists(Session& s, const std::string& name) {
  if (s.dialect() == Dialect::sqlite)
    return s.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).has_value();
  return s.query_one(
              "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
              "AND table_name = ?",
              {name})
      .has_value();
}

void create_all(const Engine& engine) {
  auto tables = registered_tables();
  with_session(engine, [&](Session& s) {
    for (const auto& t : tables) {
      if (table_exists(s, t.name)) continue;
      const auto& ddl = engine.dialect() == Dialect::sqlite ? t.sqlite_ddl : t.postgresql_ddl;
      for (const auto& stmt : split_sql(ddl)) s.exec(stmt);
    }
  });
}

void create_all() { create_all(*get_engine()); }

std::filesystem::path migrations_dir() {
  std::string dir = env("QV_ALEMBIC_DIR");
  if (!dir.empty()) return dir;
  return paths::bundle_dir() / "backend" / "alembic";
}

void migrate() {
  auto engine = get_engine();
  auto applied = upgrade(*engine, migrations_dir());
  auto log = app::logging::get("app.db");
  if (applied.empty()) log->info("[db] Database schema is up to date");
  else log->info("[db] Database schema migrated: {} revision(s), now at {}", applied.size(), applied.back());
}

}  // namespace app::db
