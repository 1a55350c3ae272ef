#pragma once
// The built-in benchmarks, in the order they are offered: key, market symbol, display name.
#include <array>
#include <string>
#include <string_view>

namespace app::custom_benchmarks {

struct BuiltinBenchmark {
  std::string_view key;
  std::string_view symbol;
  std::string_view label;
};

inline constexpr std::array<BuiltinBenchmark, 7> BENCHMARKS{{
    {"sp500", "^SP500TR", "S&P 500"},
    {"world", "EUNL.DE", "MSCI World"},
    {"nasdaq", "QQQ", "Nasdaq 100"},
    {"bonds", "AGG", "US bonds (AGG)"},
    {"gold", "GLD", "Gold"},
    {"usd", "USD", "US dollar"},
    {"btc", "BTC-USD", "Bitcoin"},
}};

// The world equity index the holdings' betas are measured against ("world", else "sp500").
inline std::string reference_benchmark_symbol() {
  for (std::string_view want : {"world", "sp500"})
    for (const auto& b : BENCHMARKS)
      if (b.key == want && !b.symbol.empty()) return std::string(b.symbol);
  return "EUNL.DE";
}

}  // namespace app::custom_benchmarks
