#include "app/parsers/opening.hpp"

#include <cmath>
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
  // Rows whose quantity would take the running holding out of the finite range (or that bring no
  // finite quantity) are left out as unreadable: no opening can stand for them.
  std::vector<bool> dropped;

  for (std::size_t i = 0; i < txs.size(); ++i) {
    const auto& t = txs[i];
    if (t.kind != "trade") continue;
    const auto known = walk.find(t.instrument_key);
    const double holding = (known == walk.end() ? 0.0 : known->second.holding) + t.quantity;
    if (!std::isfinite(holding)) {
      if (dropped.empty()) dropped.resize(txs.size());
      dropped[i] = true;
      continue;
    }
    auto [it, fresh] = walk.try_emplace(t.instrument_key);
    Walk& w = it->second;
    if (fresh) w.first = t.date;
    w.holding = holding;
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
  if (!dropped.empty()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < txs.size(); ++i)
      if (!dropped[i]) {
        if (kept != i) txs[kept] = std::move(txs[i]);
        ++kept;
      }
    txs.resize(kept);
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
