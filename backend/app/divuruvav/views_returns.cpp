// The rolling 12-month windows of the views.
#include <algorithm>
#include <cmath>

#include "app/divuruvav/analytics_risk.hpp"
#include "app/divuruvav/views.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav::views {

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
