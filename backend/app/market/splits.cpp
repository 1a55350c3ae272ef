#include "app/market/splits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "app/compat/numbers.hpp"
#include "app/market/frame.hpp"

namespace app::market {

nlohmann::ordered_json SplitEvent::to_json() const {
  nlohmann::ordered_json j;
  j["date"] = series::format_day(date);
  j["ratio"] = ratio;
  j["priceBefore"] = priceBefore ? nlohmann::ordered_json(*priceBefore) : nlohmann::ordered_json();
  j["priceAfter"] = priceAfter ? nlohmann::ordered_json(*priceAfter) : nlohmann::ordered_json();
  return j;
}

std::vector<SplitEvent> split_events(const series::DatedTable* df) {
  std::vector<SplitEvent> out;
  if (!df || df->empty() || !df->has_column(COL_SPLIT)) return out;
  auto split = df->column(COL_SPLIT);
  std::span<const double> unadj;
  if (df->has_column(COL_CLOSE_UNADJ)) unadj = df->column(COL_CLOSE_UNADJ);
  std::vector<std::size_t> present;  // rows with an unadjusted close
  for (std::size_t i = 0; i < unadj.size(); ++i)
    if (!std::isnan(unadj[i])) present.push_back(i);
  for (std::size_t row = 0; row < split.size(); ++row) {
    if (!(split[row] > 0)) continue;
    SplitEvent ev;
    ev.date = df->days()[row];
    ev.ratio = split[row];
    auto it = std::lower_bound(present.begin(), present.end(), row);
    if (it != present.begin()) ev.priceBefore = compat::numbers::round(unadj[*std::prev(it)], 4);
    if (it != present.end()) ev.priceAfter = compat::numbers::round(unadj[*it], 4);
    out.push_back(ev);
  }
  return out;
}

bool near_split(std::span<const SplitEvent> events, series::Day when, int days) {
  for (const auto& e : events)
    if (std::abs((e.date - when).count()) <= days) return true;
  return false;
}

std::optional<series::Day> read_day_text(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  if (text.size() > 10 && text[10] != 'T' && text[10] != ' ') return std::nullopt;
  return series::parse_day(text.substr(0, 10));
}

bool near_split(const nlohmann::ordered_json& events, std::string_view when, int days) {
  auto day = read_day_text(when);
  if (!day) throw std::invalid_argument("not a day: " + std::string(when.substr(0, 40)));
  if (!events.is_array()) return false;
  for (const auto& e : events) {
    const nlohmann::ordered_json* raw = &e;
    if (e.is_object()) {
      auto it = e.find("date");
      if (it == e.end()) continue;
      raw = &*it;
    } else if (e.is_array() && !e.empty()) {
      raw = &e[0];
    }
    if (!raw->is_string()) continue;
    auto d = read_day_text(raw->get_ref<const std::string&>());
    if (d && std::abs((*d - *day).count()) <= days) return true;
  }
  return false;
}

}  // namespace app::market
