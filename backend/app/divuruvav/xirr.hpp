#pragma once
// The money-weighted annual return of dated cash flows: the one solver behind the views' figure and
// the analytics' performance history and summary. The caller decides each flow's sign (money put
// in negative, money taken out and the closing value positive); mirroring every sign gives the
// same rate.
#include <optional>
#include <utility>
#include <vector>

#include "app/series/series.hpp"

namespace app::divuruvav {

using CashFlow = std::pair<series::Day, double>;

// The annual rate (a fraction) at which the flows' present values sum to zero, with a year of
// 365.25 days counted from the earliest flow, found by halving the interval -0.9999..100: at most
// 200 halvings, an answer as soon as the net present value is below 1e-9 in size or the interval
// can shrink no further. nullopt for fewer than 2 flows, a non-finite amount, or no sign change
// over the interval. The flows may come in any order.
std::optional<double> xirr(const std::vector<CashFlow>& flows);

}  // namespace app::divuruvav
