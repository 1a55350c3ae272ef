// One holding's detail page and its split-adjusted chart markers.
#include <algorithm>
#include <cmath>
#include <set>

#include "app/divuruvav/views.hpp"
#include "app/market/fx.hpp"
#include "app/market/splits.hpp"
#include "app/parsers/corrections.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav::views {

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

double at_or0(const DaySeries* s, std::size_t i) {
  if (!s || i >= s->size()) return 0.0;
  double v = (*s)[i];
  return series::is_missing(v) ? 0.0 : v;
}

bool price_is_current(const Component& c, Day ref_day, Day last_day) {
  if (!c.price_asof) return false;
  if (*c.price_asof >= ref_day) return true;
  return (last_day - *c.price_asof).count() <= c.price_gap_days;
}

}  // namespace

std::optional<double> purchase_quote(const Engine& e, const Transaction& t, const std::string& listing_ccy) {
  if (!t.price) return std::nullopt;
  // A record booked in the account's currency may carry a price in the instrument's own one.
  std::string price_ccy = t.currency.value_or("");
  if (t.raw.is_object())
    if (auto it = t.raw.find("priceCcy"); it != t.raw.end() && it->is_string() && !it->get<std::string>().empty())
      price_ccy = it->get<std::string>();
  if (price_ccy.empty() || price_ccy == listing_ccy || (market::is_pence(price_ccy) && market::is_pence(listing_ccy)))
    return t.price;
  try {
    const Day day = day_of(t);
    const auto& fx = e.services().fx_rate_on;
    const double v = *t.price / fx(price_ccy, day) * fx(listing_ccy, day);
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double split_factor_after(const std::vector<market::SplitEvent>& splits, Day when) {
  double f = 1.0;
  for (const auto& s : splits)
    if (when < s.date && s.ratio > 0) f *= s.ratio;
  return f;
}

Json price_chart_trades(const Engine& e, const std::vector<const Transaction*>& txs, const std::string& listing_ccy,
                        const std::vector<market::SplitEvent>& splits, const FlowMarks& flow) {
  std::vector<std::pair<Day, Json>> rows;
  for (const Transaction* t : txs) {
    if (std::fabs(t->quantity) < 1e-12) continue;
    std::optional<double> price = purchase_quote(e, *t, listing_ccy);
    if (price && !(std::isfinite(*price) && *price > 0)) price.reset();
    const Day day = day_of(*t);
    if (t->quantity > 0 && !splits.empty()) {
      if (!price && market::near_split(splits, day)) continue;
      if (_is_corporate_action(*t) && market::near_split(splits, day, LATE_SPLIT_DAYS)) continue;
    }
    const double factor = split_factor_after(splits, day);
    auto mark = flow.find(t);
    std::string kind;
    if (mark != flow.end() && mark->second == "correction") kind = "correction";
    else if ((mark != flow.end() && !mark->second.empty()) || (mark == flow.end() && !is_execution(*t))) kind = "flow";
    else kind = t->quantity > 0 ? "buy" : "sell";
    Json r = Json::object();
    r["date"] = series::format_day(day);
    r["quantity"] = num(t->quantity * factor);
    r["price"] = price ? num(*price / factor) : Json(nullptr);
    r["kind"] = kind;
    rows.emplace_back(day, std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [d, r] : rows) out.push_back(std::move(r));
  return out;
}

std::optional<double> avg_cost(const Json& rows) {
  double avg = 0.0, qty = 0.0;
  for (const Json& r : rows) {
    const Json& q = r.at("quantity");
    if (!q.is_number()) continue;
    const double dq = q.get<double>();
    if (std::fabs(dq) < 1e-12) continue;
    if (dq > 0) {
      const Json& p = r.at("price");
      if (p.is_number() && p.get<double>() > 0) avg = (avg * qty + dq * p.get<double>()) / (qty + dq);
      else if (qty + dq > 0) avg = avg * qty / (qty + dq);
      qty += dq;
    } else {
      qty = std::max(0.0, qty + dq);
    }
  }
  if (avg > 0 && qty > 1e-09) return std::floor(avg * 10000.0 + 0.5) / 10000.0;
  return std::nullopt;
}

std::optional<Json> asset_from(Engine& e, const Snapshot& snap, const std::string& key) {
  const Published& s = *snap;
  std::vector<const Component*> comps;
  for (const auto& [k, c] : s.components)
    if (k.second == key) comps.push_back(c.get());
  if (comps.empty() || !s.index) return std::nullopt;
  const Calendar& idx = *s.index;
  const std::size_t n = idx.size();
  const Component& first = *comps.front();

  std::vector<double> qty(n, 0.0), value(n, 0.0);
  for (const Component* c : comps)
    for (std::size_t i = 0; i < n; ++i) {
      qty[i] += at_or0(c->qty.get(), i);
      value[i] += at_or0(c->value_eur.get(), i);
    }
  const DaySeries* price = first.price_adj.get();

  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::fabs(qty[i]) > 1e-9) {
      start = i == 0 ? 0 : i - 1;  // the chart starts the day before the first held day
      break;
    }

  std::vector<const Transaction*> txs;
  for (const Component* c : comps) txs.insert(txs.end(), c->txs.begin(), c->txs.end());
  std::stable_sort(txs.begin(), txs.end(), [](const Transaction* a, const Transaction* b) { return a->date < b->date; });

  FlowMarks flow;
  for (const Component* c : comps)
    for (const FlowEvent& ev : c->flow_events)
      if (ev.tx && std::find(MARKED_FLOW_KINDS.begin(), MARKED_FLOW_KINDS.end(), ev.kind) != MARKED_FLOW_KINDS.end())
        flow[ev.tx] = ev.kind;

  const Component* rep = first.price_source == "exchange" ? &first : nullptr;
  for (const Component* c : comps)
    if (!rep && c->price_source == "exchange") rep = c;
  if (!rep) rep = &first;

  Json trades = price_chart_trades(e, txs, first.currency, first.splits, flow);

  const std::shared_ptr<const Json> hist = history(e, snap);
  const std::optional<std::size_t> prev_i = day_ref(*hist);
  double day = 0.0, basis = 0.0;
  bool known = prev_i.has_value();
  for (const Component* c : comps) {
    if (!known) break;
    auto [change, b] = component_day(*c, idx, *prev_i);
    day += change;
    basis += b;
    const double last = c->value_eur && !c->value_eur->empty() ? at_or0(c->value_eur.get(), c->value_eur->size() - 1) : 0.0;
    if (std::fabs(last) > 0.005 && !price_is_current(*c, idx.day_at(*prev_i), idx.last)) known = false;
  }

  double flows = 0.0;
  std::set<std::string> sources;
  for (const Component* c : comps) {
    flows += c->flows_eur;
    sources.insert(c->source);
  }
  const bool hidden = first.estimated || starts_with(key, UNPRICED) || starts_with(key, MANUAL);

  Json out = Json::object();
  out["key"] = key;
  out["symbol"] = hidden ? Json(nullptr) : Json(key);
  out["name"] = _pretty(first.name);
  out["currency"] = first.currency;
  out["estimated"] = first.estimated;
  out["priceSource"] = rep->price_source;
  out["pricedBy"] = rep->price_source == "exchange"
                        ? Json(e.services().exchange_label ? e.services().exchange_label(rep->price_exchange)
                                                           : rep->price_exchange)
                        : Json(nullptr);
  out["quantity"] = rnum(qty[n - 1], 6);
  out["valueEur"] = rnum(value[n - 1], 2);
  out["plEur"] = rnum(value[n - 1] + flows, 2);
  out["dayChangeEur"] = known ? rnum(day, 2) : Json(nullptr);
  out["dayChangePct"] = known ? day_pct(day, basis) : Json(nullptr);
  const auto today = known ? day_is_today(s, prev_i) : std::nullopt;
  out["dayIsToday"] = today ? Json(*today) : Json(nullptr);
  const auto avg = avg_cost(trades);
  out["avgPrice"] = avg ? num(*avg) : Json(nullptr);
  out["priceChartTrades"] = std::move(trades);
  out["sources"] = std::vector<std::string>(sources.begin(), sources.end());
  Json splits = Json::array();
  for (const auto& sp : first.splits) splits.push_back(sp.to_json());
  out["splits"] = std::move(splits);

  Json rows = Json::array();
  for (std::size_t i = start; i < n; ++i) {
    Json r = Json::object();
    r["date"] = series::format_day(idx.day_at(i));
    r["value"] = rnum(value[i], 2);
    r["quantity"] = rnum(qty[i], 6);
    const double p = price && i < price->size() ? (*price)[i] : series::MISSING;
    r["price"] = rnum(p, 4);
    rows.push_back(std::move(r));
  }
  out["series"] = std::move(rows);

  auto row_kind = [&](const Transaction& t) -> std::optional<std::string> {
    auto k = non_trade_kind(t);
    if (k) {
      if (*k == "income" || *k == "fee" || *k == "action") return k;
      return std::nullopt;
    }
    if (flow.count(&t) || t.quantity == 0.0) return std::nullopt;
    auto eur = e._tx_eur(t);
    if (eur && *eur != 0.0) return std::nullopt;
    if (_is_split_credit(t, first.splits)) return "action";
    return std::nullopt;
  };
  Json txrows = Json::array();
  for (const Transaction* t : txs) {
    Json r = Json::object();
    r["date"] = series::format_day(day_of(*t));
    r["source"] = t->source;
    r["quantity"] = num(t->quantity);
    r["price"] = t->price ? num(*t->price) : Json(nullptr);
    r["currency"] = t->currency.value_or("");
    r["name"] = _pretty(t->name);
    auto mark = flow.find(t);
    if (mark != flow.end()) r["flow"] = mark->second;
    if (auto k = row_kind(*t)) r["kind"] = *k;
    if (auto base = e._tx_base(*t)) r["amountBase"] = rnum(*base, 2);
    if (mark != flow.end() && mark->second == "correction") r["note"] = parsers::correction_note(*t);
    txrows.push_back(std::move(r));
  }
  out["transactions"] = std::move(txrows);
  return out;
}

std::optional<Json> asset(Engine& e, const std::string& key) {
  e.ensure_built();
  // One snapshot for the whole page: a rebase or a build published meanwhile is not seen half-way.
  return asset_from(e, e.state(), key);
}

}  // namespace app::divuruvav::views
