#pragma once
// Three numeric building blocks of the portfolio engine, without state: the whole-number risk
// score of a holding from its volatility and drawdown, the extreme of a daily series within a
// trailing window (for the drawdown table and the alert rules), and daily time-weighted returns
// from a value series and its external flows, so that money moved in or out is not counted as gain.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/series/series.hpp"

namespace app::divuruvav {

// The fewest points a window must keep for `window_extreme` to answer.
inline constexpr std::size_t DRAWDOWN_MIN_POINTS = 5;

// 0.6 x min(100, volatility / 0.6 x 100) + 0.4 x min(100, |drawdown| / 0.6 x 100), rounded half to
// even. Both are fractions; a missing (NaN) side scores its full 100. There is no lower bound.
// std::domain_error when the score is not finite (a volatility of minus infinity).
std::int64_t holding_risk_score(double volatility, double drawdown);

struct WindowExtreme {
  double pct = 0.0;  // the latest value / the extreme - 1, rounded to 4 decimals
  series::Day at{};  // the extreme's day (the earliest on ties)
  double value = 0.0;  // the extreme, unrounded

  // {"pct", "at" ("YYYY-MM-DD"), "value"} in that order.
  nlohmann::ordered_json to_json() const;
};

// The highest point (kind "high") or the lowest (any other kind) of the non-missing values within
// the last `days` + 1 calendar days up to the last value (the whole series for days <= 0), and how
// far the last value stands from it. nullopt for no series, fewer than `DRAWDOWN_MIN_POINTS` points
// in the window, or an extreme that is not above 0.
std::optional<WindowExtreme> window_extreme(const series::DaySeries* prices, long days, std::string_view kind = "high");
std::optional<WindowExtreme> window_extreme(const series::SparseSeries* prices, long days, std::string_view kind = "high");

// Daily time-weighted returns on the days of `values`: V / (previous day's V + the day's flow) - 1,
// the flow taken as arriving at the start of the day and a missing previous value counting as 0.
// A day gets 0 unless that denominator is above 1, V is above 0 and the day is on or after `start`;
// infinite and missing results are 0 too. `flows` is read on the days of `values` (a day it lacks is
// missing, so that day gets 0).
series::DaySeries twr_returns(const series::DaySeries& values, const series::DaySeries& flows, series::Day start);

}  // namespace app::divuruvav
