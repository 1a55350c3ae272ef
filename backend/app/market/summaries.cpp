#include "app/market/summaries.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/compat/numbers.hpp"
#include "app/market/history.hpp"

namespace app::market {

namespace {

using nlohmann::ordered_json;
using compat::numbers::round;

struct Closes {
  std::vector<series::Day> days;
  std::vector<double> values;
};

// The present closes of a frame, on or after `from` when given.
Closes closes_of(const Frame& df, std::optional<series::Day> from = std::nullopt) {
  Closes out;
  if (frame_empty(df) || !df->has_column(COL_CLOSE)) return out;
  auto days = df->days();
  auto close = df->column(COL_CLOSE);
  for (std::size_t i = 0; i < close.size(); ++i) {
    if (std::isnan(close[i]) || (from && days[i] < *from)) continue;
    out.days.push_back(days[i]);
    out.values.push_back(close[i]);
  }
  return out;
}

std::string week_label(series::Day d) {
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u %s", static_cast<unsigned>(ymd.day()),
                MONTHS[static_cast<unsigned>(ymd.month()) - 1]);
  return buf;
}

}  // namespace

ordered_json get_period_changes(const std::string& symbol) {
  const series::Day today = clock().today();
  Closes c;
  try {
    c = closes_of(get_history(symbol, series::format_day(series::add_months(today, -5))));
  } catch (const std::exception&) {
    return ordered_json::object();
  }
  if (c.values.size() < 2) return ordered_json::object();
  const double last = c.values.back();
  ordered_json out = ordered_json::object();
  for (auto [key, d] : {std::pair{"change1w", 7}, std::pair{"change1m", 30}, std::pair{"change4m", 122}}) {
    const series::Day cut = today - std::chrono::days{d};
    auto it = std::upper_bound(c.days.begin(), c.days.end(), cut);
    ordered_json change;  // null
    if (it != c.days.begin()) {
      const double base = c.values[static_cast<std::size_t>(it - c.days.begin()) - 1];
      if (base != 0) change = round(last / base - 1, 4);
    }
    out[key] = change;
  }
  return out;
}

std::optional<ordered_json> get_price_sparkline(const std::string& symbol, int months, int points) {
  const series::Day start = series::add_months(clock().today(), -months);
  Closes c;
  try {
    c = closes_of(get_history(symbol, series::format_day(start)), start);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::size_t n = c.values.size();
  if (n < 2) return std::nullopt;
  const double first = c.values.front(), last = c.values.back();
  // A window that starts at zero has no change to show.
  if (first == 0) return std::nullopt;
  const std::size_t step = std::max<std::size_t>(1, n / static_cast<std::size_t>(std::max(points, 1)));
  ordered_json pts = ordered_json::array();
  double taken = 0;
  for (std::size_t i = 0; i < n; i += step) {
    taken = c.values[i];
    pts.push_back(round(taken, 4));
  }
  if (taken != last) pts.push_back(round(last, 4));
  auto [lo, hi] = std::minmax_element(c.values.begin(), c.values.end());
  ordered_json out;
  out["points"] = std::move(pts);
  out["min"] = round(*lo, 2);
  out["max"] = round(*hi, 2);
  out["changePct"] = round(last / first - 1, 4);
  out["months"] = months;
  return out;
}

ordered_json get_weekly_price_changes(const std::string& symbol, int weeks) {
  const series::Day start = clock().today() - std::chrono::days{7L * (weeks + 4)};
  Closes c;
  try {
    c = closes_of(get_history(symbol, series::format_day(start)));
  } catch (const std::exception&) {
    return ordered_json::array();
  }
  // The last close of each Saturday-to-Friday week, labelled with its Friday.
  std::vector<std::pair<series::Day, double>> weekly;
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    const series::Day friday = series::week_ending_friday(c.days[i]);
    if (!weekly.empty() && weekly.back().first == friday)
      weekly.back().second = c.values[i];
    else
      weekly.emplace_back(friday, c.values[i]);
  }
  std::vector<ordered_json> rows;
  std::optional<double> prev;
  for (const auto& [friday, v] : weekly) {
    if (prev && *prev != 0) {
      ordered_json row;
      row["week"] = week_label(friday);
      row["change"] = round(v / *prev - 1, 4);
      row["price"] = round(v, 2);
      rows.push_back(std::move(row));
    }
    prev = v;
  }
  ordered_json out = ordered_json::array();
  const std::size_t keep = static_cast<std::size_t>(std::max(weeks, 0));
  for (std::size_t i = rows.size() > keep ? rows.size() - keep : 0; i < rows.size(); ++i)
    out.push_back(std::move(rows[i]));
  return out;
}

}  // namespace app::market
