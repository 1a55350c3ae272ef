// Trade classification and the activity counts.
#include <cmath>
#include <map>

#include "app/divuruvav/views.hpp"

namespace app::divuruvav::views {

std::optional<std::string> non_trade_kind(const Transaction& t) {
  if (_is_internal_transfer(t)) return "internal";
  if (_is_correction(t)) return "correction";
  if (_is_income(t)) return "income";
  if (_is_in_kind_cost(t)) return "fee";
  if (_is_corporate_action(t)) return "action";
  return std::nullopt;
}

std::vector<std::pair<std::size_t, const Transaction*>> decisions(const std::vector<const Transaction*>& txs) {
  std::vector<std::pair<std::size_t, const Transaction*>> out;
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const Transaction& t = *txs[i];
    if (!t.price || std::fabs(t.quantity) < 1e-12 || non_trade_kind(t)) continue;
    out.emplace_back(i, &t);
  }
  return out;
}

Json activity(const Published& s) {
  std::map<int, std::array<long, 12>> counts;
  long max = 0, total = 0;
  for (const auto& [k, c] : s.components) {
    for (const Transaction* t : c->txs) {
      if (!t->price || std::fabs(t->quantity) < 1e-12) continue;
      auto& months = counts.try_emplace(static_cast<int>(t->date.year()), std::array<long, 12>{}).first->second;
      long& m = months[static_cast<unsigned>(t->date.month()) - 1];
      max = std::max(max, ++m);
      ++total;
    }
  }
  Json years = Json::array();
  for (const auto& [y, months] : counts) {
    Json e = Json::object();
    e["year"] = y;
    e["months"] = months;
    years.push_back(std::move(e));
  }
  Json out = Json::object();
  out["years"] = std::move(years);
  out["max"] = max;
  out["total"] = total;
  return out;
}

Json activity(Engine& e) {
  e.ensure_built();
  return activity(*e.state());
}

}  // namespace app::divuruvav::views
