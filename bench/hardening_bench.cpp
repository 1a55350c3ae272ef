// Cost of the request limits on the hot paths: one rate-limit check on a busy key, the multipart
// structure watch over an upload at its full size, and one admission through a pool.
#include <benchmark/benchmark.h>

#include <string>

#include "app/limits/ratelimit.hpp"
#include "app/limits/request_limits.hpp"
#include "app/workers/pools.hpp"

namespace {

void BM_RateLimitCheck(benchmark::State& state) {
  app::limits::ratelimit::reset();
  const app::limits::ratelimit::RateKey key("bench", "198.51.100.1");
  const auto limit = static_cast<std::int64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(app::limits::ratelimit::check(key, limit));
}
BENCHMARK(BM_RateLimitCheck)->Arg(28)->Arg(240);

void BM_MultipartWatch(benchmark::State& state) {
  const std::string boundary = "benchBoundary";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.csv\"\r\n"
                     "Content-Type: text/csv\r\n\r\n";
  std::string line = "2024-01-02,BUY,ACME,10,12.50,EUR\r\n";
  while (body.size() < 8u * 1048576u) body += line;
  body += "\r\n--" + boundary + "--\r\n";
  const std::string type = "multipart/form-data; boundary=" + boundary;
  for (auto _ : state) app::limits::request_limits::watch_multipart(type, body);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartWatch);

void BM_PoolRun(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(app::workers::pools::run(app::workers::pools::COMPUTE, [] { return 1; }));
}
BENCHMARK(BM_PoolRun);

}  // namespace

BENCHMARK_MAIN();
