// Live quotes and the day roll. A refresh re-prices the last calendar day (and, from fresh daily
// bars, the few days before it) of every market- or exchange-priced holding. It never writes into
// a published series: each refreshed component is a new record with new series, made off to the
// side and published together with the untouched ones in one swap, so an older snapshot, a copy
// or a view that still holds the previous series keeps reading exactly what it read before.
#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/engine_internal.hpp"
#include "app/market/foundation.hpp"
#include "app/series/align.hpp"
#include "app/market/quote_client.hpp"

namespace app::divuruvav {

namespace {

bool is_pence(const std::string& c) { return c == "GBX" || c == "GBp"; }

// The series a refresh may change, as private working copies.
struct Draft {
  std::vector<double> price_native, price_adj, value_eur_true, value_eur, unit_value_true;
  bool has_native = false, has_adj = false, has_true = false, has_value = false, has_unit = false;
};

void load(std::vector<double>& out, bool& has, const SharedDaySeries& s) {
  has = static_cast<bool>(s);
  if (has) out.assign(s->values().begin(), s->values().end());
}

SharedDaySeries store(const std::vector<double>& v, bool has, const SharedDaySeries& like) {
  if (!has) return like;
  return series::publish(DaySeries(like->first_day(), v));
}

// Scales the days from the older bar's day up to the day before the last calendar day onto the
// fresh closes.
void splice_recent_closes(const Component& c, Draft& d, const SparseSeries& bars, const Calendar& idx) {
  if (bars.size() < 2 || !d.has_native || idx.size() < 2) return;
  Day prev_day = bars.day_at(bars.size() - 2), last_day = bars.day_at(bars.size() - 1);
  double prev = bars[bars.size() - 2], last = bars[bars.size() - 1];
  for (const auto& s : c.splits)
    if (s.date > prev_day) return;
  for (std::size_t i = 0; i + 1 < idx.size(); ++i) {
    Day day = idx.day_at(i);
    if (day < prev_day) continue;
    double fresh = day >= last_day ? last : prev;
    double stored = d.price_native[i];
    if (!(stored > 0 && fresh > 0) || stored == fresh) continue;
    double k = fresh / stored;
    for (auto [v, has] : {std::pair{&d.price_native, d.has_native}, {&d.price_adj, d.has_adj},
                          {&d.value_eur_true, d.has_true}, {&d.value_eur, d.has_value}, {&d.unit_value_true, d.has_unit}})
      if (has) (*v)[i] *= k;
  }
}

}  // namespace

bool Engine::day_rolled() const {
  Snapshot s = state();
  return s->index && today() > s->index->last;
}

bool Engine::refresh_quotes(double fresh_within) {
  std::lock_guard q(quotes_lock_);
  double at = quotes_at_.load();
  if (fresh_within > 0 && at >= 0 && now_seconds() - at < fresh_within) return false;
  _refresh_quotes();
  quotes_at_.store(now_seconds());
  return true;
}

void Engine::_refresh_quotes() {
  ensure_built();
  if (day_rolled()) ensure_built(true);
  std::lock_guard g(lock_);
  Snapshot snap = state();
  const Calendar& idx = *snap->index;
  std::vector<std::size_t> live, xlive;
  for (std::size_t i = 0; i < snap->components.size(); ++i) {
    const auto& ps = snap->components[i].second->price_source;
    if (ps == "market") live.push_back(i);
    else if (ps == "exchange") xlive.push_back(i);
  }
  std::set<std::string> ccys;
  for (auto i : live)
    if (snap->components[i].second->currency != "EUR") ccys.insert(snap->components[i].second->currency);
  if (!xlive.empty()) ccys.insert("USD");
  std::map<std::string, std::string> fx_of;
  for (const auto& c : ccys) fx_of[c] = "EUR" + (is_pence(c) ? std::string("GBP") : c) + "=X";
  std::optional<std::string> base_fx;
  if (snap->base != "EUR") base_fx = "EUR" + snap->base + "=X";
  std::set<std::string> batch_set;
  for (auto i : live) batch_set.insert(snap->components[i].second->symbol);
  for (const auto& [c, pair] : fx_of) batch_set.insert(pair);
  if (base_fx) batch_set.insert(*base_fx);
  if (batch_set.empty()) {
    // Nothing to fetch and no value changes, but answers memoised from before the refresh (the
    // benchmarks among them) are dropped as after every refresh: the same state and epoch, a
    // fresh memo.
    _publish(std::make_shared<Published>(*snap), false);
    return;
  }
  market::YF_REQUESTS().inc({"quotes_batch"});
  auto result = services_.quote_batch({batch_set.begin(), batch_set.end()});

  auto closes = [&](const std::string& sym) -> SparseSeries {
    auto it = result.find(sym);
    if (it == result.end()) return {};
    return series::dropna(it->second);
  };
  auto last_close = [&](const std::string& sym) -> std::optional<double> {
    SparseSeries s = closes(sym);
    if (s.empty()) return std::nullopt;
    return s[s.size() - 1];
  };
  std::map<std::string, double> rates{{"EUR", 1.0}};
  for (const auto& [c, pair] : fx_of) {
    auto r = last_close(pair);
    if (r && *r != 0.0) rates[c] = is_pence(c) ? *r * 100 : *r;
  }
  double base_rate = 1.0;
  if (base_fx) {
    auto r = last_close(*base_fx);
    base_rate = r && *r != 0.0 ? *r : _base_rate(idx.last, snap->base);
  }

  // The refreshed components, built off to the side.
  std::map<std::size_t, Draft> drafts;
  auto draft = [&](std::size_t i) -> Draft& {
    auto it = drafts.find(i);
    if (it != drafts.end()) return it->second;
    const Component& c = *snap->components[i].second;
    Draft d;
    load(d.price_native, d.has_native, c.price_native);
    load(d.price_adj, d.has_adj, c.price_adj);
    load(d.value_eur_true, d.has_true, c.value_eur_true);
    load(d.value_eur, d.has_value, c.value_eur);
    load(d.unit_value_true, d.has_unit, c.unit_value_true);
    return drafts.emplace(i, std::move(d)).first->second;
  };
  auto apply = [&](std::size_t i, std::optional<double> price, std::optional<double> rate) {
    if (!price || !rate) return;
    const Component& c = *snap->components[i].second;
    Draft& d = draft(i);
    std::size_t last = idx.size() - 1;
    if (d.has_native) d.price_native[last] = *price;
    if (d.has_adj) d.price_adj[last] = *price;
    double eur_val = (c.qty ? (*c.qty)[last] : 0.0) * *price / *rate;
    if (d.has_true) d.value_eur_true[last] = eur_val;
    if (d.has_value) d.value_eur[last] = eur_val * base_rate;
  };
  for (auto i : live) {
    const Component& c = *snap->components[i].second;
    auto rate = rates.find(c.currency);
    SparseSeries bars = closes(c.symbol);
    if (rate != rates.end()) splice_recent_closes(c, draft(i), bars, idx);
    apply(i, last_close(c.symbol), rate == rates.end() ? std::nullopt : std::optional<double>(rate->second));
    if (bars.size() > 1)
      services_.note_day_bars(c.symbol, bars[bars.size() - 1], bars[bars.size() - 2],
                              series::format_day(bars.day_at(bars.size() - 1)));
  }
  std::optional<double> usd_rate;
  if (auto it = rates.find("USD"); it != rates.end()) usd_rate = it->second;
  if (!usd_rate && !xlive.empty()) {
    try {
      SparseSeries s = series::dropna(services_.fx_series("USD"));
      if (!s.empty()) usd_rate = s[s.size() - 1];
    } catch (...) {
    }
  }
  std::vector<std::pair<std::string, std::vector<std::size_t>>> by_exchange;
  for (auto i : xlive) {
    const std::string& ex = snap->components[i].second->price_exchange;
    auto it = std::find_if(by_exchange.begin(), by_exchange.end(), [&](const auto& e) { return e.first == ex; });
    if (it == by_exchange.end()) by_exchange.push_back({ex, {i}});
    else it->second.push_back(i);
  }
  for (const auto& [ex, members] : by_exchange) {
    std::vector<std::string> assets;
    for (auto i : members) assets.push_back(snap->components[i].second->price_asset);
    std::map<std::string, double> spot;
    try {
      spot = services_.exchange_spot(ex, assets);
    } catch (const std::exception& e) {
      logger()->info("[quotes] {} spot unavailable ({}: {})", ex, error_type_name(e), e.what());
      continue;
    }
    for (auto i : members) {
      auto it = spot.find(snap->components[i].second->price_asset);
      apply(i, it == spot.end() ? std::nullopt : std::optional<double>(it->second), usd_rate);
    }
  }

  auto next = std::make_shared<Published>(*snap);
  for (auto& [i, d] : drafts) {
    auto c = std::make_shared<Component>(*snap->components[i].second);
    c->price_native = store(d.price_native, d.has_native, c->price_native);
    c->price_adj = store(d.price_adj, d.has_adj, c->price_adj);
    c->value_eur_true = store(d.value_eur_true, d.has_true, c->value_eur_true);
    c->value_eur = store(d.value_eur, d.has_value, c->value_eur);
    c->unit_value_true = store(d.unit_value_true, d.has_unit, c->unit_value_true);
    next->components[i].second = std::move(c);
  }
  next->shares_series = false;
  next->last_update = now_seconds();
  // A refresh replaces published values: it publishes like a build, so the memo epoch moves with
  // the swap and nothing computed from the old quotes is memoised afterwards.
  _publish(std::move(next));
}

}  // namespace app::divuruvav
