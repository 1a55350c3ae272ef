#pragma once
// What the reader benchmarks share: the process's peak memory, the upload's road through the
// catalogue (detection on the first line, then the detected format's parse), and the timed parse
// loop that counts refusals and the bytes read.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "app/formats/catalogue.hpp"

namespace qvbench {

// The process's maximum resident set so far, in MiB.
inline double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The records of the format that claims the text's first line; nullopt when none claims it.
inline std::optional<std::size_t> detect_and_parse(const std::string& text) {
  const auto kind = app::formats::detect(app::compat::csv::first_line(text));
  if (!kind) return std::nullopt;
  return app::formats::parser_for(*kind)(text, "bench", {}).size();
}

// As detect_and_parse, for generated texts some format must claim.
inline std::size_t claimed_parse(const std::string& text, const char* unclaimed) {
  const auto records = detect_and_parse(text);
  if (!records) throw std::logic_error(unclaimed);
  return *records;
}

struct Outcome {
  std::size_t records = 0;  // of the last parse
  std::size_t refused = 0;  // parses that refused the text
};

// Registers the formats, times `parse(text)` (the number of records) once an iteration, and
// reports the bytes read.
template <class Parse>
Outcome parse_loop(benchmark::State& state, const std::string& text, Parse parse) {
  app::formats::register_all();
  Outcome out;
  for (auto _ : state) {
    try {
      out.records = parse(text);
    } catch (const std::invalid_argument&) {
      ++out.refused;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  return out;
}

// `rows` generated rows a parse, as a rate.
inline benchmark::Counter rows_rate(const benchmark::State& state, int rows) {
  return benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                            benchmark::Counter::kIsRate);
}

// The number a reference command prints (the Python baselines print their seconds); 0 when the
// command fails or prints no number.
inline double command_number(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[64] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) return 0;
  try {
    return std::stod(out);
  } catch (...) {
    return 0;
  }
}

}  // namespace qvbench
