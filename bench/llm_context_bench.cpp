// The language-model gateway's hot paths: fitting a long chat into the model's context (5,000
// messages, 4 MB, about half of them left out), the same fit with the earlier rule that measured
// the whole kept list again after each dropped group (for comparison), one prompt lookup of a 2 KB
// template from the text vault, and probe-cache hits from 8 threads. The fit reports the peak of
// the memory it allocates over the messages' own footprint ("peak_x_messages").
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "app/llm/context_fit.hpp"
#include "app/llm/probe.hpp"
#include "app/prompts/prompts.hpp"
#include "app/store/snapshot.hpp"
#include "heap_meter.hpp"
#include "support/test_support.hpp"

namespace {

using app::llm::LlmMessage;

// A chat of 5,000 messages of about 840 bytes each, figures and JSON-like text (about 420 tokens
// each), under a system prompt: 4.2 MB and twice the budget of a 1,000,000-token window.
std::vector<LlmMessage> long_chat() {
  std::vector<LlmMessage> out;
  out.reserve(5000);
  LlmMessage sys;
  sys.role = "system";
  sys.content = "You are the portfolio assistant.";
  out.push_back(sys);
  std::string body;
  for (int i = 0; body.size() < 830; ++i) body += "{\"q\": " + std::to_string(1000 + i) + ", \"p\": [1,2]}, ";
  for (int i = 1; i < 5000; ++i) {
    LlmMessage m;
    m.role = i % 2 ? "user" : "assistant";
    m.content = body + std::to_string(i);
    out.push_back(std::move(m));
  }
  return out;
}

struct Store {
  Store() { qvtest::open_sqlite_store(dir.path()); }
  qvtest::TempDir dir;
};
Store& store() {
  static Store s;
  return s;
}

void BM_FitRequest(benchmark::State& state) {
  store();
  app::store::settings_snapshot snapshot;
  const auto chat = long_chat();
  double ratio = 0, dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto before = heap_meter::live.load();
    std::vector<LlmMessage> copy = chat;
    const auto footprint = heap_meter::live.load() - before;
    heap_meter::peak.store(heap_meter::live.load());
    state.ResumeTiming();
    auto [kept, left_out] = app::llm::_fit_request(std::move(copy), "anthropic");
    benchmark::DoNotOptimize(kept.data());
    state.PauseTiming();
    ratio = static_cast<double>(heap_meter::peak.load() - before) / static_cast<double>(footprint);
    dropped = static_cast<double>(left_out);
    state.ResumeTiming();
  }
  state.counters["dropped"] = dropped;
  state.counters["peak_x_messages"] = ratio;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4'200'000);
}
BENCHMARK(BM_FitRequest)->Unit(benchmark::kMillisecond);

// The earlier rule, for comparison: the kept list measured whole after every dropped group.
void BM_FitRemeasuringAfterEachGroup(benchmark::State& state) {
  const auto chat = long_chat();
  const std::int64_t budget = 1'000'000 - 8192;
  std::int64_t dropped = 0;
  for (auto _ : state) {
    std::vector<char> out(chat.size(), 0);
    dropped = 0;
    for (const auto& group : app::llm::_droppable_groups(chat)) {
      for (auto i : group) out[i] = 1, ++dropped;
      std::vector<LlmMessage> kept;
      for (std::size_t i = 0; i < chat.size(); ++i)
        if (!out[i]) kept.push_back(chat[i]);
      if (app::llm::_window_tokens(kept) <= budget) break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_FitRemeasuringAfterEachGroup)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PromptGet2KB(benchmark::State& state) {
  static qvtest::TempDir dir;
  std::string tpl = "Brief of {{name}} for {{period}}. ";
  while (tpl.size() < 2048) tpl += "Keep every figure exactly as given and say when one is missing. ";
  tpl += "Amounts in {{base}}.";
  const auto path = dir.path() / "texts.vault";
  qvtest::write_file(path, app::prompts::build_vault({{"reports.bench", tpl}}));
  ::setenv("QV_TEXT_VAULT", path.c_str(), 1);
  app::prompts::reset();
  const app::prompts::Params params = {{"name", "ACME"}, {"period", "2024"}, {"base", "EUR"}};
  for (auto _ : state) benchmark::DoNotOptimize(app::prompts::get("reports.bench", params));
  ::unsetenv("QV_TEXT_VAULT");
}
BENCHMARK(BM_PromptGet2KB)->Unit(benchmark::kMicrosecond);

void BM_ProbeHits(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:9/api/v1/models";
  // Stored once, before any thread asks (the other threads wait for the static's initialisation).
  static const bool seeded = [&] {
    app::llm::Json list = {{"data", app::llm::Json::array()}};
    for (int i = 0; i < 300; ++i) list["data"].push_back({{"id", "m/" + std::to_string(i)}, {"context_length", 128000}});
    app::llm::probe_store(url, std::make_shared<const app::llm::Json>(std::move(list)));
    return true;
  }();
  benchmark::DoNotOptimize(seeded);
  app::llm::ProbeOptions o;
  o.ttl = 3600;
  for (auto _ : state) benchmark::DoNotOptimize(app::llm::_probe_json(url, o));
}
BENCHMARK(BM_ProbeHits)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
