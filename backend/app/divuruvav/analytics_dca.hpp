#pragma once
// The savings-plan projection: the portfolio's past value joined with a future in which the plan's
// buys grow into pots, withdrawals come out, and each chosen benchmark is fed the same money. Every
// growth rate is the geometric-mean daily growth of the look-back window. Around the portfolio
// line, with and without the plan, 400 seeded paths (antithetic pairs of daily log-normal shocks
// at the measured volatility) give percentile bands; the generator is seeded anew at every call, so
// the same request gives the same bands.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/divuruvav/analytics_prices.hpp"
#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

inline constexpr std::size_t DCA_MAX_ASSETS = 25;
inline constexpr std::size_t DCA_MAX_SELLS = 10;
inline constexpr std::size_t MC_PATHS = 400;
inline constexpr std::uint64_t MC_SEED = 12345;
inline constexpr std::size_t MC_MIN_RETURNS = 60;
// The month bounds the projection accepts, whoever calls it.
inline constexpr double DCA_LOOKBACK_MIN = 6.0, DCA_LOOKBACK_MAX = 240.0;
inline constexpr double DCA_HORIZON_MIN = 1.0, DCA_HORIZON_MAX = 360.0;

// Plan rows folded by (upper-cased symbol, period of at least 1), withdrawals by period; the first
// row of a key is kept with the summed amount; at most 25 plan keys and 10 withdrawal keys.
// std::invalid_argument for a row without its fields or with an amount or period that is no number.
std::pair<Json, Json> bounded_dca_plan(const Json& assets, const Json& sells);

// What the projection reads of a portfolio.
struct DcaContext {
  bool has_components = false;
  std::optional<Engine::TwrInputs> twr;
  Day today{};
  std::vector<std::pair<std::string, double>> history;  // ("YYYY-MM-DD", total value), oldest first
  PriceFn prices;
  // A benchmark line fed with the owner's flows: ("YYYY-MM-DD", value or none), oldest first.
  std::function<std::vector<std::pair<std::string, std::optional<double>>>(const std::string& symbol)> benchmark_line;
  std::function<std::string(const std::string& symbol)> shortname;
};

Json dca_simulate(const DcaContext& ctx, const Json& assets, double lookback_months, double horizon_months,
                  const Json& benchmarks, const Json& sells = nullptr, std::optional<double> goal_amount = std::nullopt);

// The engine's projection.
Json dca_simulation(Engine& e, const Json& assets, double lookback_months, double horizon_months,
                    const Json& benchmarks, const Json& sells = nullptr,
                    std::optional<double> goal_amount = std::nullopt);

}  // namespace app::divuruvav
