// Write latency of the retrying write transaction (alone and with 16 writer threads on one SQLite
// file) and bulk insert of 100k rows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/db.hpp"
#include "app/db_monitor.hpp"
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
              s.exec("INSERT INTO t (k, v) VALUES (?, ?)", {"w" + std::to_string(t), n});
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

void BM_BulkInsert100k(benchmark::State& state) {
  std::vector<std::vector<app::db::Value>> rows;
  rows.reserve(100000);
  for (int i = 0; i < 100000; ++i) rows.push_back({"key" + std::to_string(i), i});
  for (auto _ : state) {
    state.PauseTiming();
    BenchDb db;
    state.ResumeTiming();
    app::db::with_session(*db.engine, [&](app::db::Session& s) {
      benchmark::DoNotOptimize(app::db::bulk_insert(s, "t", {"k", "v"}, rows));
    });
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 100000,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkInsert100k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
