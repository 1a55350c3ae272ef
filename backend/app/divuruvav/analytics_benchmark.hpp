#pragma once
// The portfolio set against a benchmark: a mirror portfolio that buys and sells benchmark units
// with the owner's own flows at each day's price, the benchmark's price return since the start and
// its trailing-year return. Answers are kept beside the engine per symbol and chart start (at most
// 8 dated starts per symbol) until new quotes or a new build.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/divuruvav/analytics_prices.hpp"
#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

// {"series": [{"date", "value", "ret", "ret12m"}...]} plus "since" for a blend. `start` is a chart
// start ("" for the whole history); `cash` is the daily cash balance on the calendar of `in.V`.
Json benchmark_answer(const Engine::TwrInputs& in, const DaySeries& cash, const PriceSeries& price,
                      const std::string& start);
std::shared_ptr<const Json> benchmark(Engine& e, const std::string& symbol,
                                      const std::optional<std::string>& start = std::nullopt);

// The benchmark line over the whole history as (day, value or none) pairs.
std::vector<std::pair<std::string, std::optional<double>>> benchmark_line(Engine& e, const std::string& symbol);
// The portfolio's daily total value (holdings plus cash), rounded to cents, one pair per calendar day.
std::vector<std::pair<std::string, double>> value_history(Engine& e);

}  // namespace app::divuruvav
