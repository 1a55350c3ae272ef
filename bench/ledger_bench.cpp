// The ledger's heavy paths on a migrated SQLite file: one source of 100,000 rows written in one
// transaction, the grouped load of 200,000 rows over 20 sources, and a start-up backfill with
// nothing to do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "app/compat/dates.hpp"
#include "app/db/db.hpp"
#include "app/models/ledger.hpp"
#include "app/models/record.hpp"
#include "app/txstore/txstore.hpp"
#include "bench_support.hpp"
#include "support/test_support.hpp"

namespace {

using app::txstore::Transaction;
using app::txstore::Txs;

// Rows like a broker statement's: trades and cash with a small raw map each.
Txs make_rows(std::size_t n, int salt) {
  Txs out;
  out.reserve(n);
  const auto start = std::chrono::sys_days(std::chrono::year(2015) / 1 / 1);
  for (std::size_t i = 0; i < n; ++i) {
    Transaction t;
    t.date = std::chrono::year_month_day(start + std::chrono::days(static_cast<int>(i % 3000)));
    t.source = "Broker";
    t.broker = "xtb";
    t.kind = i % 5 == 0 ? "cash" : "trade";
    t.instrument_key = "IE00B5BMR0" + std::to_string(i % 97);
    t.name = "Instrument " + std::to_string(i % 97);
    t.quantity = static_cast<double>(i % 13) + 0.25;
    t.price = 10.0 + static_cast<double>(i % 1000) / 8.0;
    t.amount = -t.quantity * *t.price - salt;
    t.currency = "EUR";
    t.amount_eur = t.amount;
    t.raw = {{"orderId", std::to_string(i)}, {"movesCash", true}};
    out.push_back(std::move(t));
  }
  return out;
}

struct LedgerDb {
  qvtest::TempDir dir;
  std::optional<qvtest::PgSchema> pg;
  // A SQLite file, or with `pg_url` a fresh schema on that PostgreSQL server.
  explicit LedgerDb(const std::string& pg_url = {}) {
    if (pg_url.empty()) {
      app::db::configure("sqlite:///" + (dir.path() / "bench.db").string());
    } else {
      pg.emplace(pg_url, "qv_ledger_bench");
      app::db::configure(pg->url());
    }
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
  }
  ~LedgerDb() { app::db::get_engine()->dispose(); }
  std::int64_t add_source(const std::string& label) {
    return app::db::with_session([&](app::db::Session& s) {
      app::models::Source src;
      src.owner_sid = "local";
      src.label = label;
      src.kind = "xtb";
      src.filename = label + ".csv";
      src.raw_content = "statement text";
      app::models::insert(s, src);
      return *src.id;
    });
  }
};

// Seconds Python's sqlite3 takes for executemany of the same rows (texts and ids built before its
// clock starts) into a freshly migrated table with the same connection settings, in one
// transaction, commit included, writing as many sources one after the other into one file as the
// benchmark below has iterations (their mean): the median of 5 runs of
// bench/ledger_executemany.py; 0 when python3 fails.
double python_executemany_seconds(int per_file) {
  qvtest::TempDir folder;
  const auto root = qvtest::source_dir();
  const std::string cmd = "python3 '" + (root / "bench" / "ledger_executemany.py").string() + "' '" +
                          (root / "backend" / "alembic" / "sqlite" / "0001_initial.sql").string() + "' '" +
                          folder.path().string() + "' 100000 5 " + std::to_string(per_file);
  return qvbench::command_number(cmd);
}

// Each iteration writes a new source into the same file, so later ones meet a larger table; the
// Python reference does the same.
void BM_InsertOneSource100k(benchmark::State& state) {
  LedgerDb db;
  const Txs rows = make_rows(100000, 0);
  int n = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto id = db.add_source("S" + std::to_string(n++));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    app::db::with_session([&](app::db::Session& s) {
      s.begin_immediate();
      app::txstore::insert_for_source(s, "local", id, rows);
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
  const double python = python_executemany_seconds(static_cast<int>(state.iterations()));
  state.counters["python_ms"] = python * 1000;
  // Above 1: this insert is faster than Python's executemany of ready rows.
  state.counters["vs_python"] = python > 0 ? python / (seconds / static_cast<double>(state.iterations())) : 0;
}
BENCHMARK(BM_InsertOneSource100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same insert on PostgreSQL (QV_TEST_PG_URL), where rows travel in multi-row statements.
void BM_InsertOneSource100kPg(benchmark::State& state) {
  const std::string url = qvtest::pg_url();
  if (url.empty()) {
    state.SkipWithError("no PostgreSQL URL (QV_TEST_PG_URL)");
    return;
  }
  LedgerDb db(url);
  const Txs rows = make_rows(100000, 0);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto id = db.add_source("S" + std::to_string(n++));
    state.ResumeTiming();
    app::db::with_session([&](app::db::Session& s) {
      s.begin_immediate();
      app::txstore::insert_for_source(s, "local", id, rows);
    });
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_InsertOneSource100kPg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The in-memory half of the insert: row values, external ids and raw texts of 100,000 records.
void BM_RowValues100k(benchmark::State& state) {
  const Txs rows = make_rows(100000, 0);
  for (auto _ : state) benchmark::DoNotOptimize(app::txstore::row_values("local", 1, rows));
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_RowValues100k)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Loaded {
  LedgerDb db;
  std::vector<std::int64_t> ids;
  Loaded() {
    for (int i = 0; i < 20; ++i) {
      ids.push_back(db.add_source("S" + std::to_string(i)));
      app::db::with_session([&](app::db::Session& s) {
        // Neighbouring sources overlap by half, as successive exports of one account do.
        app::txstore::insert_for_source(s, "local", ids.back(), make_rows(10000, i / 2));
      });
    }
  }
};

void BM_GroupedLoad200kOver20Sources(benchmark::State& state) {
  Loaded data;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto g = app::txstore::load_for_sources_grouped("local", data.ids);
    rows = 0;
    for (const auto& [id, list] : g) rows += list.size();
    benchmark::DoNotOptimize(g);
  }
  state.counters["kept"] = static_cast<double>(rows);
  state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_GroupedLoad200kOver20Sources)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackfillNothingToDo(benchmark::State& state) {
  Loaded data;
  app::txstore::backfill_sources();  // the first pass finds everything up to date already
  for (auto _ : state) app::txstore::backfill_sources();
}
BENCHMARK(BM_BackfillNothingToDo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
