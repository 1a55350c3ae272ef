// Write latency of the retrying write transaction (alone and with 16 writer threads on one SQLite
// file), the store's settings saves of 8 owners at once (SQLite and, given QV_TEST_PG_URL,
// PostgreSQL), and bulk insert of 100k rows next to Python's sqlite3 executemany on the same table
// and pragmas.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "app/core/ctx.hpp"
#include "app/db/db.hpp"
#include "app/db_monitor/db_monitor.hpp"
#include "app/security/keycrypt.hpp"
#include "app/store/store.hpp"
#include "bench_support.hpp"
#include "support/test_support.hpp"

namespace {

struct BenchDb {
  qvtest::TempDir dir;
  std::shared_ptr<const app::db::Engine> engine;
  BenchDb() {
    engine = app::db::Engine::create("sqlite:///" + (dir.path() / "bench.db").string(),
                                     app::db::EngineOptions{32});
    app::db_monitor::install(engine, "divuruvav");
    app::db::with_session(*engine, [](app::db::Session& s) {
      s.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT NOT NULL, v INTEGER NOT NULL)");
    });
  }
};

std::int64_t retry_count(const char* outcome) {
  auto snap = app::db_monitor::meter_snapshot();
  auto it = snap.retries.find({"divuruvav", outcome});
  return it == snap.retries.end() ? 0 : it->second;
}

void BM_WriteUncontended(benchmark::State& state) {
  BenchDb db;
  std::int64_t i = 0;
  for (auto _ : state) {
    app::db::write(*db.engine, [&](app::db::Session& s) {
      s.exec("INSERT INTO t (k, v) VALUES (?, ?)", {"k", ++i});
    });
  }
  state.counters["commits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteUncontended)->UseRealTime();

// 16 threads each commit `per_thread` small write transactions; reports commits/s and retries.
void BM_Write16Writers(benchmark::State& state) {
  const int threads = 16, per_thread = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    BenchDb db;
    auto retries0 = retry_count("retry");
    std::atomic<int> failures{0};
    state.ResumeTiming();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int n = 0; n < per_thread; ++n) {
          try {
            app::db::write(*db.engine, [&](app::db::Session& s) {
              s.exec("INSERT INTO t (k, v) VALUES (?, ?)", {std::string("w").append(std::to_string(t)), n});
            });
          } catch (const std::exception&) {
            ++failures;
          }
        }
      });
    for (auto& th : pool) th.join();
    state.PauseTiming();
    state.counters["retries"] = static_cast<double>(retry_count("retry") - retries0);
    state.counters["failed"] = failures.load();
    state.ResumeTiming();
  }
  state.counters["commits/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * threads * per_thread, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Write16Writers)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the store's savers under contention ----

// A migrated main database for the store: a SQLite file, or a schema of its own on the PostgreSQL
// server named by QV_TEST_PG_URL.
class StoreDb {
 public:
  explicit StoreDb(bool pg) {
    setenv("MARKET_CACHE_DIR", (dir_.path() / "keys").c_str(), 1);
    unsetenv("APP_SECRET");
    app::keycrypt::detail::reset();
    std::string url = "sqlite:///" + (dir_.path() / "main.db").string();
    if (pg) {
      base_ = qvtest::pg_url();
      if (base_.empty()) return;
      std::random_device rd;
      schema_ = "qvb_" + std::to_string(rd());
      admin_ = app::db::Engine::create(base_);
      admin_->connect().exec("CREATE SCHEMA " + schema_);
      url = base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
    }
    app::db::configure(url);
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
    app::store::set_owner_id_hook(
        [](const app::session::Session& s) { return *reinterpret_cast<const std::string*>(&s); });
    app::store::set_ephemeral_hook([] { return false; });
    ready_ = true;
  }
  ~StoreDb() {
    if (ready_) app::db::get_engine()->dispose();
    app::store::set_owner_id_hook({});
    app::store::set_ephemeral_hook({});
    if (admin_) {
      try {
        admin_->connect().exec("DROP SCHEMA " + schema_ + " CASCADE");
      } catch (...) {
      }
      admin_->dispose();
    }
    app::keycrypt::detail::reset();
  }
  bool ready() const { return ready_; }

 private:
  qvtest::TempDir dir_;
  std::string base_, schema_;
  std::shared_ptr<const app::db::Engine> admin_;
  bool ready_ = false;
};

// Binds a session of `owner` to the calling thread, the way the store's tests do: the owner-id
// hook above reads the id text this pointer stands for.
std::unique_ptr<app::ctx::Bind> as_owner(const std::string& owner) {
  auto id = std::make_shared<std::string>(owner);
  app::ctx::Context c = app::ctx::current();
  c.session = std::shared_ptr<app::session::Session>(id, reinterpret_cast<app::session::Session*>(id.get()));
  return std::make_unique<app::ctx::Bind>(std::move(c));
}

// 8 owners each save their settings document (with one credential) 50 times at once: 400 saves.
// Reports saves/s and the saves that failed.
void BM_OwnerSaves8(benchmark::State& state) {
  const bool pg = state.range(0) == 1;
  constexpr int kOwners = 8, kSaves = 50;
  std::int64_t failed_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<StoreDb>(pg);
    if (!db->ready()) {
      state.SkipWithError("no PostgreSQL URL (QV_TEST_PG_URL)");
      return;
    }
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o)
      owners.emplace_back([&, o] {
        auto bind = as_owner(std::string("owner-").append(std::to_string(o)));
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < kSaves; ++n) {
          try {
            app::store::save_settings(app::store::Json{{"baseCurrency", "EUR"}, {"n", n},
                                                       {"openaiApiKey", "sk-" + std::to_string(n % 3)}});
          } catch (const std::exception&) {
            ++failed;
          }
        }
      });
    state.ResumeTiming();
    go = true;
    for (auto& t : owners) t.join();
    state.PauseTiming();
    failed_total += failed.load();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed_total), benchmark::Counter::kAvgIterations);
  state.counters["of"] = kOwners * kSaves;
  // Successful saves only.
  state.counters["saves/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kOwners * kSaves - static_cast<double>(failed_total),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OwnerSaves8)->ArgName("pg")->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- bulk insert ----

constexpr int kBulkRows = 100000;

// Seconds Python's sqlite3 takes for executemany of the same rows into the same table with the same
// connection pragmas, in one transaction, commit included (median of 5 runs); 0 when python3 fails.
double python_executemany_seconds(const std::filesystem::path& folder) {
  const std::filesystem::path script = folder / "executemany.py";
  qvtest::write_file(script, R"PY(import os, sqlite3, sys, time
folder = sys.argv[1]
rows = [("key%d" % i, i) for i in range(int(sys.argv[2]))]
times = []
for run in range(5):
    path = os.path.join(folder, "py%d.db" % run)
    conn = sqlite3.connect(path)
    for p in ("journal_mode=WAL", "synchronous=NORMAL", "foreign_keys=ON", "busy_timeout=5000"):
        conn.execute("PRAGMA " + p).fetchall()
    conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT NOT NULL, v INTEGER NOT NULL)")
    conn.commit()
    start = time.perf_counter()
    with conn:
        conn.executemany("INSERT INTO t (k, v) VALUES (?, ?)", rows)
    times.append(time.perf_counter() - start)
    conn.close()
times.sort()
print(times[len(times) // 2])
)PY");
  std::string cmd = "python3 '" + script.string() + "' '" + folder.string() + "' " + std::to_string(kBulkRows);
  return qvbench::command_number(cmd);
}

void BM_BulkInsert100k(benchmark::State& state) {
  std::vector<std::vector<app::db::Value>> rows;
  rows.reserve(kBulkRows);
  for (int i = 0; i < kBulkRows; ++i) rows.push_back({"key" + std::to_string(i), i});
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDb db;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    app::db::with_session(*db.engine, [&](app::db::Session& s) {
      benchmark::DoNotOptimize(app::db::bulk_insert(s, "t", {"k", "v"}, rows));
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  qvtest::TempDir py;
  const double python = python_executemany_seconds(py.path());
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBulkRows,
                                                benchmark::Counter::kIsRate);
  state.counters["python_rows/s"] = python > 0 ? kBulkRows / python : 0;
  // Above 1: this layer inserts faster than Python's executemany.
  state.counters["vs_python"] = python > 0 ? python / (seconds / static_cast<double>(state.iterations())) : 0;
}
BENCHMARK(BM_BulkInsert100k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
