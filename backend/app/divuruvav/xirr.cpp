#include "app/divuruvav/xirr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app::divuruvav {

std::optional<double> xirr(const std::vector<CashFlow>& flows) {
  if (flows.size() < 2) return std::nullopt;
  for (const auto& [d, a] : flows)
    if (!std::isfinite(a)) return std::nullopt;
  series::Day t0 = flows.front().first;
  for (const auto& [d, a] : flows) t0 = std::min(t0, d);
  std::vector<std::pair<double, double>> yrs;
  yrs.reserve(flows.size());
  double max_y = 0.0;
  for (const auto& [d, a] : flows) {
    yrs.emplace_back(static_cast<double>((d - t0).count()) / 365.25, a);
    max_y = std::max(max_y, yrs.back().first);
  }
  // The net present value as defined: amount / (1 + rate) ** years.
  auto npv = [&](double rate) {
    double sum = 0.0;
    for (const auto& [y, a] : yrs) sum += a / std::pow(1.0 + rate, y);
    return sum;
  };
  // The same sum with one logarithm per rate and an exponential per flow, which costs about half
  // as much, and a bound on how far it can stand from the defined sum: each discount factor
  // differs by at most (years x (1 + 2 |log(1 + rate)|) + 8) units in the last place, and each of
  // the two sums adds at most n of them over the sum of the magnitudes; twice that for safety.
  // Only the side of zero and the 1e-9 test steer the halving, so where the quick sum lies
  // clear of both by more than the bound it decides exactly as the defined one would; elsewhere
  // (near the root, or when a term is not finite) the defined sum is computed.
  constexpr double EPS = std::numeric_limits<double>::epsilon();
  const double n = static_cast<double>(yrs.size());
  auto npv_decides = [&](double rate) {
    const double l = std::log1p(rate);
    double sum = 0.0, mag = 0.0;
    for (const auto& [y, a] : yrs) {
      const double t = a / std::exp(y * l);
      sum += t;
      mag += std::fabs(t);
    }
    const double bound = 2.0 * EPS * mag * (max_y * (1.0 + 2.0 * std::fabs(l)) + 8.0 + 2.0 * n);
    return std::fabs(sum) > bound + 1e-09 ? sum : npv(rate);
  };
  double lo = -0.9999, hi = 100.0;
  double f_lo = npv(lo);
  const double f_hi = npv(hi);
  if (f_lo * f_hi > 0) return std::nullopt;
  double mid = 0.0;
  for (int i = 0; i < 200; ++i) {
    mid = (lo + hi) / 2.0;
    // Once the bounds are adjacent doubles the midpoint is one of them, and whichever end moves
    // next moves onto it: every later halving answers this same mid, so stop here.
    if (mid == lo || mid == hi) return mid;
    const double f_mid = npv_decides(mid);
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

}  // namespace app::divuruvav
