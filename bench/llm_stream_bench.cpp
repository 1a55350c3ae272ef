// The gateway's streamed answer: 20,000 (and 100,000) server-sent deltas from a local chat-completions server
// through the stream dispatcher and the NDJSON framing of each frame (frames/s, and the growth of
// the heap in use from the 1,000th frame to the last: it stays flat, nothing of the answer is
// kept), and the
// pricing of one call (`cost_usd`), which every metered call pays.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "app/limits/identity.hpp"
#include "app/llm/ndjson.hpp"
#include "app/llm/probe.hpp"
#include "app/llm/streams.hpp"
#include "app/llm/subsidy.hpp"
#include "app/store/settings.hpp"
#include "fakes/fake_llm_servers.hpp"
#include "support/test_support.hpp"

namespace {

struct StreamSetup {
  qvtest::TempDir dir;
  qvtest::FakeLmStudio server;
  explicit StreamSetup(int DELTAS) {
    app::limits::identity::set_ephemeral_for_tests(false);  // the desktop: the owner's server URL is used as set
    qvtest::open_sqlite_store(dir.path());
    qvtest::ChatScript s;
    for (int i = 0; i < DELTAS; ++i) s.text.push_back("tok" + std::to_string(i % 10) + " ");
    s.usage = {{"in", 1000}, {"out", DELTAS}};
    server.script(s);
    app::store::save_settings({{"llmProvider", "lmstudio"},
                               {"lmstudioUrl", server.base_url()},
                               {"lmstudioModel", "local-model"}});
  }
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_StreamDeltasToNdjson(benchmark::State& state) {
  // One server per answer length; the second length shows that the heap does not grow with it.
  static std::map<int, std::unique_ptr<StreamSetup>> setups;
  auto& setup = setups[static_cast<int>(state.range(0))];
  if (!setup) setup = std::make_unique<StreamSetup>(static_cast<int>(state.range(0)));
  app::store::save_settings({{"llmProvider", "lmstudio"},
                             {"lmstudioUrl", setup->server.base_url()},
                             {"lmstudioModel", "local-model"}});
  std::int64_t frames = 0;
  std::size_t growth = 0;
  for (auto _ : state) {
    // The baseline is taken once the stream runs: the fake server in this process has built its
    // whole answer by then, so what grows after it is the gateway's.
    std::size_t start = 0;
    app::llm::LlmMessage question;
    question.role = "user";
    question.content = "Hi";
    app::llm::Frames stream = app::llm::_llm_stream({question});
    std::size_t bytes = 0;
    int n = 0;
    while (auto f = stream.next()) {
      bytes += app::llm::ndjson_line(*f).size();
      if (++n == 1000) start = heap_in_use();
      if (n > 1000 && n % 1000 == 0) {
        const std::size_t now = heap_in_use();
        if (now > start) growth = std::max(growth, now - start);
      }
    }
    frames += n;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["heap_growth_kb"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_StreamDeltasToNdjson)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CostUsd(benchmark::State& state) {
  std::int64_t in = 12'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::subsidy::cost_usd("gpt-5.2", in, 800, 10'000, 0));
    ++in;
  }
}
BENCHMARK(BM_CostUsd);

}  // namespace

BENCHMARK_MAIN();
