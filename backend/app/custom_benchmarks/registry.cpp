#include "app/custom_benchmarks/registry.hpp"

#include <cmath>
#include <mutex>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/custom_benchmarks/builtin.hpp"
#include "app/divuruvav/analytics_prices.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/market/store.hpp"
#include "app/series/align.hpp"
#include "app/series/calendar.hpp"

namespace app::custom_benchmarks {

namespace {

namespace text = compat::text;

std::mutex& search_lock() {
  static std::mutex m;
  return m;
}
AssetSearch& search_fn() {
  static AssetSearch f;
  return f;
}

std::string collapsed_folded(const Json& ref) {
  std::string s;
  if (ref.is_string()) s = ref.get<std::string>();
  else if (!ref.is_null()) s = ref.dump();
  std::string out;
  for (const auto& piece : text::split(s)) out += (out.empty() ? "" : " ") + piece;
  return text::casefold(out);
}

}  // namespace

Json registry_of(const Json& definitions) {
  Json reg = Json::object();
  for (const auto& b : BENCHMARKS) reg[std::string(b.key)] = Json{{"symbol", b.symbol}, {"label", b.label}};
  for (const Json& d : definitions)
    reg[key_of(d)] = Json{{"symbol", blend_symbol(d)}, {"label", d.at("name")}, {"custom", true}};
  return reg;
}

Json registry() { return registry_of(load()); }

std::optional<std::string> resolve(const Json& ref, const Json& reg) {
  if (ref.is_string() && reg.contains(ref.get<std::string>())) return ref.get<std::string>();
  const std::string want = collapsed_folded(ref);
  for (const auto& [key, entry] : reg.items())
    if (entry.value("custom", false) && entry.contains("label") && entry["label"].is_string() &&
        text::casefold(entry["label"].get<std::string>()) == want)
      return key;
  return std::nullopt;
}
std::optional<std::string> resolve(const Json& ref) { return resolve(ref, registry()); }

Fingerprint fingerprint(const Json& reg) {
  Fingerprint out;
  for (const auto& [key, entry] : reg.items())
    if (entry.value("custom", false))
      out.emplace_back(key, entry.value("symbol", ""), entry.value("label", ""));
  return out;
}
Fingerprint fingerprint() { return fingerprint(registry()); }

void set_asset_search(AssetSearch search) {
  std::lock_guard g(search_lock());
  search_fn() = std::move(search);
}

bool symbol_known(const std::string& symbol) {
  if (symbol == "USD") return true;
  if (!valid_ticker(symbol)) return false;
  if (market::peek_history(symbol)) return true;
  AssetSearch search;
  {
    std::lock_guard g(search_lock());
    search = search_fn();
  }
  if (!search) return false;
  try {
    const Json hits = search(symbol);
    if (!hits.is_object() || !hits.contains("results") || !hits["results"].is_array()) return false;
    for (const Json& h : hits["results"]) {
      const std::string s = h.is_object() && h.contains("symbol") && h["symbol"].is_string() ? h["symbol"].get<std::string>() : "";
      if (text::upper(s) == symbol) return true;
    }
  } catch (const std::exception&) {
    return false;
  }
  return false;
}

Json preview(divuruvav::Engine& engine, const Json& body_in) {
  Json body = body_in.is_object() ? body_in : Json::object();
  Json proposal = body;
  proposal["name"] = "preview";
  const Json def = clean(proposal, Json::array());
  std::vector<std::string> confirmed;
  if (body.contains("confirm") && body["confirm"].is_array())
    for (const Json& c : body["confirm"])
      if (c.is_string()) confirmed.push_back(text::upper(text::strip(c.get<std::string>())));
  engine.ensure_built();
  Json out{{"series", Json::array()}, {"since", nullptr},         {"missing", Json::array()},
           {"components", Json::array()}, {"ret", nullptr},       {"calendarStart", nullptr},
           {"unverified", Json::array()}, {"reason", nullptr}};
  const auto snap = engine.state();
  if (!snap->index || snap->index->size() == 0) {
    out["reason"] = "no-portfolio";
    return out;
  }
  out["calendarStart"] = series::format_day(snap->index->first);
  for (const Json& c : def["components"]) {
    const std::string t = c["symbol"].get<std::string>();
    if (std::find(confirmed.begin(), confirmed.end(), t) == confirmed.end() && !symbol_known(t))
      out["unverified"].push_back(t);
  }
  if (!out["unverified"].empty()) return out;
  std::vector<std::pair<std::string, series::SparseSeries>> prices;
  for (const Json& c : def["components"]) {
    const std::string t = c["symbol"].get<std::string>();
    const auto p = divuruvav::component_price(engine, t);
    std::optional<std::size_t> first;
    if (p)
      for (std::size_t i = 0; i < p->values.size() && !first; ++i)
        if (!std::isnan(p->values[i])) first = i;
    if (!first) {
      out["missing"].push_back(t);
      continue;
    }
    out["components"].push_back(Json{{"symbol", t}, {"since", series::format_day(p->values.day_at(*first))}});
    prices.emplace_back(t, series::to_sparse(p->values));
  }
  if (!out["missing"].empty()) return out;
  std::map<std::string, double> weights;
  for (const auto& [s, f] : fractions(def["components"])) weights[s] = f;
  const auto idx = blend_index(prices, weights, def["rebalance"].get<std::string>());
  if (!idx) return out;
  const auto pos = idx->levels.position(idx->start);
  const std::size_t from = *pos, n = idx->levels.size() - from;
  const std::size_t step = std::max<std::size_t>(1, (n + PREVIEW_POINTS - 1) / PREVIEW_POINTS);
  std::vector<std::size_t> picks;
  for (std::size_t i = 0; i < n; i += step) picks.push_back(i);
  if (picks.back() != n - 1) picks.push_back(n - 1);
  for (std::size_t i : picks)
    out["series"].push_back(Json{{"date", series::format_day(idx->levels.day_at(from + i))},
                                 {"ret", compat::numbers::round((idx->levels[from + i] / 100.0 - 1.0) * 100.0, 2) + 0.0}});
  out["since"] = series::format_day(idx->start);
  out["ret"] = out["series"].back()["ret"];
  return out;
}

}  // namespace app::custom_benchmarks
