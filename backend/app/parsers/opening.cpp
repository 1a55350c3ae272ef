#include "app/parsers/opening.hpp"

#include <string>
#include <unordered_map>

#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

namespace app::parsers {

std::vector<Transaction> with_opening_balances(std::vector<Transaction> txs, std::string_view label,
                                               std::string_view broker) {
  struct Walk {
    double holding = 0.0;
    Date first{};
    std::size_t deficit_slot = SIZE_MAX;  // index into `short_keys` once the holding went below zero
  };
  std::unordered_map<std::string, Walk> walk;
  std::vector<std::pair<std::string, double>> short_keys;  // key, deepest holding; first-short order

  for (const auto& t : txs) {
    if (t.kind != "trade") continue;
    auto [it, fresh] = walk.try_emplace(t.instrument_key);
    Walk& w = it->second;
    if (fresh) w.first = t.date;
    w.holding += t.quantity;
    const double deficit = w.deficit_slot == SIZE_MAX ? 0.0 : short_keys[w.deficit_slot].second;
    if (w.holding < deficit) {
      if (w.deficit_slot == SIZE_MAX) {
        w.deficit_slot = short_keys.size();
        short_keys.emplace_back(t.instrument_key, w.holding);
      } else {
        short_keys[w.deficit_slot].second = w.holding;
      }
    }
  }

  std::vector<Transaction> out;
  for (const auto& [key, deficit] : short_keys) {
    if (!(deficit < -OPENING_TOLERANCE)) continue;
    Transaction o;
    o.date = walk[key].first;
    o.source = std::string(label);
    o.broker = std::string(broker);
    o.kind = "trade";
    o.instrument_key = key;
    o.name = compat::text::slice(key, 3);
    o.quantity = -deficit;
    o.raw = nlohmann::ordered_json::object({{"opening", true}});
    out.push_back(std::move(o));
  }
  if (out.empty()) {
    sort_by_date(txs);
    return txs;
  }
  out.reserve(out.size() + txs.size());
  for (auto& t : txs) out.push_back(std::move(t));
  sort_by_date(out);
  return out;
}

}  // namespace app::parsers
