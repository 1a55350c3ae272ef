// The money-weighted return and the rolling 12-month windows.
#include <algorithm>
#include <cmath>

#include "app/divuruvav/analytics_risk.hpp"
#include "app/divuruvav/views.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav::views {

std::optional<double> xirr(const std::vector<std::pair<Day, double>>& cashflows) {
  if (cashflows.size() < 2) return std::nullopt;
  for (const auto& [d, a] : cashflows)
    if (!std::isfinite(a)) return std::nullopt;
  Day t0 = cashflows.front().first;
  for (const auto& [d, a] : cashflows) t0 = std::min(t0, d);
  std::vector<std::pair<double, double>> yrs;
  yrs.reserve(cashflows.size());
  for (const auto& [d, a] : cashflows) yrs.emplace_back(static_cast<double>((d - t0).count()) / 365.25, a);
  auto npv = [&](double rate) {
    double sum = 0.0;
    for (const auto& [y, a] : yrs) sum += a / std::pow(1.0 + rate, y);
    return sum;
  };
  double lo = -0.9999, hi = 100.0;
  double f_lo = npv(lo);
  const double f_hi = npv(hi);
  if (f_lo * f_hi > 0) return std::nullopt;
  double mid = 0.0;
  for (int i = 0; i < 200; ++i) {
    mid = (lo + hi) / 2.0;
    // Once the bounds are adjacent doubles the midpoint is one of them and no later halving can
    // change anything: the remaining iterations would answer this same mid.
    // Once the bounds are adjacent doubles the midpoint is one of them, and whichever end moves
    // next moves onto it: every later halving answers this same mid, so stop here.
    if (mid == lo || mid == hi) return mid;
    const double f_mid = npv(mid);
    if (std::fabs(f_mid) < 1e-09) return mid;
    if ((f_mid > 0) == (f_lo > 0)) {
      lo = mid;
      f_lo = f_mid;
    } else {
      hi = mid;
    }
  }
  return mid;
}

Json rolling_12m(const DaySeries& r) {
  // The analytics' rolling windows, without the points whose return or volatility is not finite.
  Json out = Json::array();
  for (auto& row : divuruvav::rolling_12m(r)) {
    const auto finite = [&](const char* k) { return row[k].is_number() && std::isfinite(row[k].get<double>()); };
    if (finite("ret") && finite("vol")) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace app::divuruvav::views
