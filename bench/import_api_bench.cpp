// The statement routes over an owner with 50 stored statements of 1 MB each (about 17,000 ledger
// rows apiece, on a migrated SQLite file): how long an upload holds the owner's write lock for its
// duplicate check, a whole upload that is refused as a duplicate, and the source listing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/db/db.hpp"
#include "app/imports/duplicates.hpp"
#include "app/limits/ratelimit.hpp"
#include "app/formats/catalogue.hpp"
#include "app/compat/json.hpp"
#include "app/routers/guest_restore.hpp"
#include "app/routers/sources.hpp"
#include "app/store/store.hpp"
#include "app/txstore/txstore.hpp"
#include "app/web/http.hpp"
#include "bench_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace src = app::routers::sources;

constexpr int SOURCES = 50;
constexpr std::size_t SOURCE_BYTES = 1u << 20;

// A Revolut statement of about `bytes` bytes whose rows no other statement of `salt` shares.
std::string statement(int salt, std::size_t bytes) {
  std::string out = "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n";
  char line[160];
  for (int i = 0; out.size() < bytes; ++i) {
    const int day = i % 28 + 1, month = i / 28 % 12 + 1, year = 2000 + i / 336 % 24;
    std::snprintf(line, sizeof line, "%04d-%02d-%02dT10:%02d:%02d.%03dZ,T%02d,BUY - MARKET,%d,USD %d.%02d,USD %d,USD,1.08\n",
                  year, month, day, salt % 60, i % 60, i % 1000, i % 50, i % 7 + 1, 100 + salt, i % 100,
                  (i % 7 + 1) * (100 + salt));
    out += line;
  }
  return out;
}

// One migrated database holding the owner's 50 statements, made once for every benchmark.
struct Store {
  qvtest::TempDir dir;
  Store() {
    app::db::configure("sqlite:///" + (dir.path() / "bench.db").string());
    app::db::upgrade(*app::db::get_engine(), qvtest::source_dir() / "backend" / "alembic");
    app::formats::register_all();
    app::txstore::install();
    for (int i = 0; i < SOURCES; ++i) {
      const std::string label = "broker_" + std::to_string(i);
      const std::string text = statement(i, SOURCE_BYTES);
      auto txs = app::txstore::parse_content("revolut", text, label, std::nullopt);
      app::store::add_sources({app::store::SourceInput(
          nlohmann::ordered_json{{"content", text}, {"kind", "revolut"}, {"label", label}, {"enabled", true},
                                 {"filename", label + ".csv"}},
          app::txstore::store_batch(std::move(txs)))});
    }
  }
};
Store& store() {
  static Store s;
  return s;
}

// What an upload does while it holds the owner's write lock before storing: the stored sources
// read for the check, their fingerprints and ledger ids, and the comparison with a new 1 MB file
// that duplicates none of them (every stored source is looked at).
void BM_DuplicateCheckLockHold(benchmark::State& state) {
  store();
  const std::string fresh = app::store::normalise_statement_text(statement(SOURCES + 1, SOURCE_BYTES));
  const auto ids = app::txstore::external_ids_for(app::txstore::parse_content("revolut", fresh, "new", std::nullopt));
  for (auto _ : state) {
    app::store::sources_write_lock hold;
    const auto prior = src::_existing_for_dupe_check(fresh, ids);
    auto hit = app::duplicates::find_duplicate(fresh, ids, prior);
    auto overlap = app::duplicates::overlap_with(ids, prior);
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(overlap);
  }
  state.counters["stored_MB"] = static_cast<double>(SOURCES * SOURCE_BYTES) / (1 << 20);
  state.counters["peak_MB"] = qvbench::peak_rss_mb();
}
BENCHMARK(BM_DuplicateCheckLockHold)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The parts of the check: the stored ledger ids by label, the stored sources, their fingerprints.
void BM_DuplicateCheckParts(benchmark::State& state) {
  store();
  const auto part = state.range(0);
  const auto sources = app::store::load_sources();
  for (auto _ : state) {
    if (part == 0) benchmark::DoNotOptimize(app::txstore::external_ids_by_label("local"));
    if (part == 1) benchmark::DoNotOptimize(app::store::load_sources());
    if (part == 2)
      for (const auto& s : sources) benchmark::DoNotOptimize(app::duplicates::content_fingerprint(s.value("content", "")));
  }
}
BENCHMARK(BM_DuplicateCheckParts)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole upload of a stored file again: recognised, parsed, refused with 409 (nothing stored).
void BM_UploadRefusedAsDuplicate(benchmark::State& state) {
  store();
  src::UploadRequest up;
  up.raw = statement(7, SOURCE_BYTES);
  up.filename = "again.csv";
  for (auto _ : state) {
    // The upload gate counts every attempt; this measures the check, not the gate's window.
    state.PauseTiming();
    app::limits::ratelimit::reset();
    state.ResumeTiming();
    try {
      src::sources_upload(up);
      state.SkipWithError("the duplicate was stored");
    } catch (const app::web::HttpError& e) {
      if (e.status != 409) {
        state.SkipWithError(("not refused as a duplicate: " + std::to_string(e.status) + " " + e.detail.dump()).c_str());
        break;
      }
    }
  }
}
BENCHMARK(BM_UploadRefusedAsDuplicate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// GET /api/sources: the listing and its JSON answer.
void BM_SourcesList(benchmark::State& state) {
  store();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = app::web::Response::json(src::sources_list());
    bytes = res.body.size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["peak_MB"] = qvbench::peak_rss_mb();
}
BENCHMARK(BM_SourcesList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Hostile recovery bodies near the 2 MB body cap: settings values of deeply nested arrays (read,
// checked finite, digested) and an asset whose texts are far over their limits (refused).
void BM_RestoreBodiesAdversarial(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));  // size multiplier: time must follow it
  std::string nested = "[";
  for (int i = 0; i < 900; ++i) nested += "[";
  nested += "1.5";
  for (int i = 0; i < 901; ++i) nested += "]";
  std::string values = "{";
  for (int i = 0; values.size() < k * (1u << 20); ++i)
    values += (i ? ", \"k" : "\"k") + std::to_string(i % 100) + "_" + std::to_string(i) + "\": " + nested;
  values += "}";
  // 100 entries are allowed: this body keeps 100 large values; the one above has thousands.
  std::string big = "{";
  const std::string chunk(k * 10000, 'x');
  for (int i = 0; i < 100; ++i) big += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": [\"" + chunk + "\", " + nested + "]";
  big += "}";
  const std::string settings_body = "{\"request_id\": \"request-0000000001\", \"values\": " + big + "}";
  const std::string refused_body = "{\"request_id\": \"request-0000000001\", \"values\": " + values + "}";
  const std::string asset_body = "{\"kind\": \"manual\", \"asset\": {\"asset_id\": \"" + std::string(k << 20, 'a') +
                                 "\", \"name\": \"" + std::string(k * 900000, 'n') + "\", \"date\": \"2023-01-01\", \"price\": 1, \"currency\": \"EUR\"}}";
  std::size_t refused = 0;
  for (auto _ : state) {
    const auto ok = app::routers::guest_restore::parse_restore_settings(app::compat::json::loads(settings_body));
    benchmark::DoNotOptimize(app::routers::guest_restore::_digest(ok.values));
    for (const auto* body : {&refused_body, &asset_body}) {
      try {
        if (body == &asset_body) app::routers::guest_restore::parse_restore_asset(app::compat::json::loads(*body));
        else app::routers::guest_restore::parse_restore_settings(app::compat::json::loads(*body));
      } catch (const app::web::HttpError&) {
        ++refused;
      }
    }
  }
  if (refused != 2 * state.iterations()) state.SkipWithError("a hostile body was accepted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(settings_body.size() + refused_body.size() + asset_body.size()));
  state.counters["peak_MB"] = qvbench::peak_rss_mb();
}
BENCHMARK(BM_RestoreBodiesAdversarial)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
