#include "app/divuruvav/risk_returns.hpp"

#include <cmath>
#include <stdexcept>

#include "app/compat/numbers.hpp"
#include "app/series/align.hpp"
#include "app/series/ops.hpp"

namespace app::divuruvav {

namespace {

// min(100.0, x) as the score reads it: a NaN x loses the comparison and the cap stands.
double capped_part(double x) { return x < 100.0 ? x : 100.0; }

std::optional<WindowExtreme> extreme_of(const series::SparseSeries& all, long days, std::string_view kind) {
  series::SparseSeries s = series::dropna(all);
  if (s.empty()) return std::nullopt;
  if (days > 0) s = series::slice(s, s.day_at(s.size() - 1) - std::chrono::days{days}, std::nullopt);
  if (s.size() < DRAWDOWN_MIN_POINTS) return std::nullopt;
  const auto pos = kind == "high" ? series::argmax(s.values()) : series::argmin(s.values());
  const double ref = s[*pos];
  if (!(ref > 0)) return std::nullopt;
  WindowExtreme out;
  out.pct = compat::numbers::round(s[s.size() - 1] / ref - 1.0, 4);
  out.at = s.day_at(*pos);
  out.value = ref;
  return out;
}

}  // namespace

std::int64_t holding_risk_score(double volatility, double drawdown) {
  const double vol_part = capped_part(volatility / 0.6 * 100.0);
  const double dd_part = capped_part(std::abs(drawdown) / 0.6 * 100.0);
  const double score = 0.6 * vol_part + 0.4 * dd_part;
  if (!std::isfinite(score)) throw std::domain_error("risk score is not a finite number");
  return compat::numbers::round_to_int(score);
}

nlohmann::ordered_json WindowExtreme::to_json() const {
  nlohmann::ordered_json j;
  j["pct"] = pct;
  j["at"] = series::format_day(at);
  j["value"] = value;
  return j;
}

std::optional<WindowExtreme> window_extreme(const series::DaySeries* prices, long days, std::string_view kind) {
  if (!prices) return std::nullopt;
  return extreme_of(series::to_sparse(*prices), days, kind);
}

std::optional<WindowExtreme> window_extreme(const series::SparseSeries* prices, long days, std::string_view kind) {
  if (!prices) return std::nullopt;
  return extreme_of(*prices, days, kind);
}

series::DaySeries twr_returns(const series::DaySeries& values, const series::DaySeries& flows, series::Day start) {
  std::vector<double> r(values.size(), 0.0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const series::Day day = values.day_at(i);
    const double v = values[i];
    double prev = i == 0 ? 0.0 : values[i - 1];
    if (std::isnan(prev)) prev = 0.0;
    const double denom = prev + flows.at(day);
    if (!(denom > 1.0 && v > 0 && day >= start)) continue;
    const double x = v / denom - 1.0;
    r[i] = std::isfinite(x) ? x : 0.0;
  }
  return values.with_values(std::move(r));
}

}  // namespace app::divuruvav
