// The holdings page: one row per holding merged over its accounts, the totals, the account
// figures, the other assets and the per-account trade and fee counts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "app/instruments/asset_groups.hpp"
#include "app/divuruvav/views.hpp"
#include "app/market/splits.hpp"
#include "app/parsers/corrections.hpp"
#include "app/parsers/row_flags.hpp"
#include "app/series/calendar.hpp"

namespace app::divuruvav::views {

namespace {

using parsers::round_to;

double at_or0(const DaySeries* s, std::size_t i) {
  if (!s || i >= s->size()) return 0.0;
  double v = (*s)[i];
  return series::is_missing(v) ? 0.0 : v;
}
double last_or0(const SharedDaySeries& s) { return s && !s->empty() ? at_or0(s.get(), s->size() - 1) : 0.0; }

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// A raw entry counts as empty when missing, null, false, zero or the empty text.
bool raw_empty(const Json& raw, const char* key) {
  if (!raw.is_object()) return true;
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return true;
  if (it->is_boolean()) return !it->get<bool>();
  if (it->is_number()) return it->get<double>() == 0.0;
  if (it->is_string()) return it->get<std::string>().empty();
  return it->empty();
}

bool price_is_current(const Component& c, std::optional<Day> ref_day, Day last_day) {
  if (!c.price_asof || !ref_day) return false;
  if (*c.price_asof >= *ref_day) return true;
  return (last_day - *c.price_asof).count() <= c.price_gap_days;
}

// ISO 8601 UTC text of a moment in seconds, with a zero offset; microseconds when present.
std::string iso_utc(double seconds) {
  const auto us = static_cast<std::int64_t>(std::llround(seconds * 1e6));
  const std::int64_t secs = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
  const std::int64_t frac = us - secs * 1'000'000;
  const auto tp = std::chrono::sys_seconds{std::chrono::seconds{secs}};
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::hh_mm_ss hms{tp - day};
  std::string out = series::format_day(day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "T%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  out += buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    out += buf;
  }
  return out + "+00:00";
}

struct Row {
  Json symbol;
  std::string key, name, currency;
  bool estimated = false, manual = false;
  std::string price_source;
  Json priced_by = nullptr;
  double quantity = 0.0, value = 0.0, flows = 0.0, invested = 0.0, day_change = 0.0, day_basis = 0.0;
  Json last_traded = nullptr;
  std::vector<std::string> sources;
  std::vector<std::pair<std::string, double>> source_values;
  std::optional<double> price;
  bool carried = true;
  std::array<std::optional<std::array<double, 3>>, PERIOD_KEYS.size()> pwin;  // start_val, flows, bought
  std::optional<NativeView> native;
  double credited = 0.0, written_off = 0.0;
  Json out;  // the finished row
};

}  // namespace

bool is_execution(const Transaction& t) {
  if (t.kind != "trade") return false;
  if (!raw_empty(t.raw, "transfer")) {
    const Json& v = t.raw["transfer"];
    if (!(v.is_string() && v.get<std::string>() == "convert")) return false;
  }
  for (const char* k : {"synthetic", "opening", "closing", "corporateAction", "reward", "fee"})
    if (!raw_empty(t.raw, k)) return false;
  if (t.price) return true;
  if (t.amount && *t.amount != 0.0) return true;
  return !raw_empty(t.raw, "qAsset") || !raw_empty(t.raw, "connType") || !raw_empty(t.raw, "stType");
}

std::optional<double> carried_fee(Engine& e, const Transaction& t) {
  try {
    if (!t.raw.is_object()) return std::nullopt;
    auto amt = t.raw.find("feeAmt");
    if (amt == t.raw.end() || !amt->is_number() || amt->get<double>() == 0.0) return std::nullopt;
    const std::string& ccy = t.raw.at("feeCcy").get_ref<const std::string&>();
    const double v = amt->get<double>() / e.services().fx_rate_on(ccy, day_of(t)) * e._base_rate(day_of(t));
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json summary(Engine& e, const Neighbours& nb) {
  e.ensure_built();
  const Snapshot snap = e.state();
  const Published& s = *snap;
  const Calendar idx = s.index.value_or(Calendar{});
  const std::shared_ptr<const Json> histp = history(e, snap);
  const Json& hist = histp->at("series");
  auto total_at = [&](std::size_t i) { return hist[i].at("total").get<double>(); };

  const std::optional<std::size_t> prev_i = day_ref(*histp);
  const double day_change = prev_i && !hist.empty() ? total_at(hist.size() - 1) - total_at(*prev_i) : 0.0;
  const std::optional<Day> ref_day = prev_i ? std::optional<Day>(idx.day_at(*prev_i)) : std::nullopt;
  const PeriodStarts pstarts = period_starts(idx);
  NativeRates native_rates_cache;

  std::vector<Row> rows;
  std::map<std::string, std::size_t> row_of;
  std::vector<bool> native_alive;

  for (const auto& [ck, cp] : s.components) {
    const Component& c = *cp;
    const std::string& src = ck.first;
    const std::string& sym = ck.second;
    const double qty = last_or0(c.qty), value = last_or0(c.value_eur);
    auto [it, first] = row_of.try_emplace(sym, rows.size());
    if (first) {
      Row& r = rows.emplace_back();
      const bool hidden = c.estimated || starts_with(sym, UNPRICED) || starts_with(sym, MANUAL);
      r.symbol = hidden ? Json(nullptr) : Json(sym);
      r.key = sym;
      r.name = _pretty(c.name);
      r.currency = c.currency;
      r.estimated = c.estimated;
      r.manual = starts_with(sym, MANUAL);
      r.price_source = c.price_source;
      r.carried = !ref_day.has_value();
    }
    Row& r = rows[it->second];
    if (c.price_source == "exchange") {
      r.price_source = "exchange";
      r.priced_by = e.services().exchange_label ? e.services().exchange_label(c.price_exchange) : c.price_exchange;
    }
    r.quantity += qty;
    r.value += value;
    auto sv = std::find_if(r.source_values.begin(), r.source_values.end(), [&](const auto& p) { return p.first == src; });
    if (sv == r.source_values.end()) r.source_values.emplace_back(src, value);
    else sv->second += value;
    r.flows += c.flows_eur;
    r.invested += c.invested_eur;

    if (prev_i) {
      auto [move, basis] = component_day(c, idx, *prev_i);
      r.day_change += move;
      r.day_basis += basis;
      if (std::fabs(value) > 0.005 && !price_is_current(c, ref_day, idx.last)) r.carried = true;
    }

    for (std::size_t k = 0; k < PERIOD_KEYS.size(); ++k) {
      if (!pstarts[k]) continue;
      if (first) r.pwin[k] = std::array<double, 3>{0.0, 0.0, 0.0};
      (*r.pwin[k])[0] += at_or0(c.value_eur.get(), *pstarts[k]);
    }

    std::optional<NativeView> nv = native_view(e, s, c, prev_i, pstarts, native_rates_cache);
    if (first) {
      r.native = std::move(nv);
    } else if (r.native) {
      if (!nv || nv->currency != r.native->currency) {
        r.native.reset();
      } else {
        NativeView& m = *r.native;
        m.value += nv->value;
        m.flows += nv->flows;
        m.invested += nv->invested;
        if (!m.day || !nv->day) m.day.reset();
        else m.day = std::pair{m.day->first + nv->day->first, m.day->second + nv->day->second};
        for (std::size_t k = 0; k < PERIOD_KEYS.size(); ++k) {
          if (!m.period[k] || !nv->period[k]) {
            m.period[k].reset();
            continue;
          }
          for (int j = 0; j < 3; ++j) (*m.period[k])[j] += (*nv->period[k])[j];
        }
      }
    }

    for (const Transaction* t : c.txs) {
      const bool split_credit = t->price && *t->price == 0.0 && (!t->amount || *t->amount == 0.0) &&
                                (!t->amount_eur || *t->amount_eur == 0.0) &&
                                market::near_split(c.splits, day_of(*t));
      if (is_execution(*t) && std::fabs(t->quantity) >= 1e-12 && !_is_internal_transfer(*t) && !split_credit) {
        std::string traded = series::format_day(day_of(*t));
        if (r.last_traded.is_null() || traded > r.last_traded.get<std::string>()) r.last_traded = traded;
      }
      if (raw_true(t->raw, "closing")) r.written_off += t->quantity;
      else if (raw_true(t->raw, "opening")) r.credited += t->quantity;
    }

    for (const auto& [day, amount] : c.flow_legs) {
      for (std::size_t k = 0; k < PERIOD_KEYS.size(); ++k) {
        if (!pstarts[k] || day <= idx.day_at(*pstarts[k])) continue;
        (*r.pwin[k])[1] -= amount;
        if (amount > 0) (*r.pwin[k])[2] += amount;
      }
    }

    if (std::find(r.sources.begin(), r.sources.end(), src) == r.sources.end()) r.sources.push_back(src);
    if (!c.estimated && c.price_native && !c.price_native->empty())
      r.price = round_to((*c.price_native)[c.price_native->size() - 1], 4);
  }

  std::vector<Row*> active;
  std::vector<std::string> reconciled, closed;
  for (Row& r : rows) {
    const double real = r.quantity - r.credited - r.written_off;
    if (std::fabs(r.quantity) < 1e-6 && std::fabs(r.value) < 0.5) {
      if (r.symbol.is_string() && !r.symbol.get<std::string>().empty()) closed.push_back(r.key);
      if (-r.written_off >= SHORT_QTY_TOL) reconciled.push_back(r.name);
      continue;
    }
    if (r.credited >= SHORT_QTY_TOL && real <= SHORT_QTY_TOL) reconciled.push_back(r.name);
    const double value = round_to(r.value, 2);
    const double pl = round_to(value + r.flows, 2);
    Json o = Json::object();
    o["symbol"] = r.symbol;
    o["key"] = r.key;
    o["name"] = r.name;
    o["currency"] = r.currency;
    o["estimated"] = r.estimated;
    o["manual"] = r.manual;
    o["priceSource"] = r.price_source;
    o["pricedBy"] = r.priced_by;
    o["quantity"] = rnum(r.quantity, 6);
    o["valueEur"] = num(value);
    o["lastTraded"] = r.last_traded;
    o["investedEur"] = rnum(r.invested, 2);
    o["dayChangeEur"] = r.carried ? Json(nullptr) : rnum(r.day_change, 2);
    o["sources"] = r.sources;
    Json svs = Json::object();
    for (const auto& [l, v] : r.source_values) svs[l] = rnum(v, 2);
    o["sourceValues"] = std::move(svs);
    if (r.price) o["price"] = num(*r.price);
    o["plEur"] = num(pl);
    o["returnPct"] = r.invested > 1 ? rnum(pl / r.invested, 4) : Json(nullptr);
    o["dayChangePct"] = r.carried ? Json(nullptr) : day_pct(r.day_change, r.day_basis);
    o["dayBasisEur"] = r.carried ? Json(nullptr) : rnum(r.day_basis, 2);
    Json periods = Json::object();
    for (std::size_t k = 0; k < PERIOD_KEYS.size(); ++k) {
      const std::string key(PERIOD_KEYS[k]);
      if (!r.pwin[k] || r.carried) {
        periods[key] = nullptr;
        continue;
      }
      const auto& [start_val, flows, bought] = *r.pwin[k];
      const double eur = value - start_val + flows, basis = start_val + bought;
      Json p = Json::object();
      p["eur"] = rnum(eur, 2);
      p["pct"] = basis > 1 ? rnum(eur / basis, 4) : Json(nullptr);
      periods[key] = std::move(p);
    }
    o["periodChanges"] = std::move(periods);
    o["native"] = native_figures(r.native, r.carried);
    r.value = value;
    r.out = std::move(o);
    active.push_back(&r);
  }
  std::stable_sort(active.begin(), active.end(), [](const Row* a, const Row* b) { return a->value > b->value; });

  const Json hrisk = nb.holdings_risk ? nb.holdings_risk(e, snap) : Json::object();
  const Json hdd = nb.holdings_drawdowns ? nb.holdings_drawdowns(e, snap, DRAWDOWN_WINDOW_DAYS) : Json::object();
  const double total = hist.empty() ? 0.0 : total_at(hist.size() - 1);
  Json holdings = Json::array();
  for (Row* r : active) {
    Json& o = r->out;
    const Json* risk = hrisk.is_object() && hrisk.contains(r->key) ? &hrisk.at(r->key) : nullptr;
    for (const char* k : {"volatility", "maxDrawdown", "beta", "riskScore"})
      o[k] = risk && risk->is_object() && risk->contains(k) ? risk->at(k) : Json(nullptr);
    const Json* dd = hdd.is_object() && hdd.contains(r->key) ? &hdd.at(r->key) : nullptr;
    const bool has_dd = dd && dd->is_object();
    o["currentDrawdown"] = has_dd ? dd->value("pct", Json(nullptr)) : Json(nullptr);
    o["drawdownPeak"] = has_dd ? dd->value("peak", Json(nullptr)) : Json(nullptr);
    o["weight"] = total != 0.0 ? rnum(r->value / total, 4) : Json(0.0);
    holdings.push_back(std::move(o));
  }

  // ---- Accounts ----
  std::set<std::string> held;
  for (const auto& [ck, c] : s.components) held.insert(ck.first);
  Json by_source = Json::object(), by_source_day = Json::object();
  for (const Source& src : e.sources()) {
    const std::string& lbl = src.label;
    auto cash = s.cash_by_label.find(lbl);
    const bool has_cash = cash != s.cash_by_label.end() && cash->second;
    if ((src.kind == "manual" || src.kind == "market") && !held.count(lbl) && !has_cash) continue;
    double val = 0.0;
    std::optional<double> day = prev_i ? std::optional<double>(0.0) : std::nullopt;
    for (const auto& [ck, c] : s.components) {
      if (ck.first != lbl) continue;
      const double last = last_or0(c->value_eur);
      val += last;
      if (day) *day += last - at_or0(c->value_eur.get(), *prev_i);
    }
    if (has_cash) {
      const double last = last_or0(cash->second);
      val += last;
      if (day) *day += last - at_or0(cash->second.get(), *prev_i);
    }
    by_source[lbl] = rnum(val, 2);
    by_source_day[lbl] = day ? rnum(*day, 2) : Json(nullptr);
  }

  // ---- Other assets ----
  struct Other {
    double value;
    Json entry;
  };
  std::vector<Other> others;
  auto other_asset = [&](const std::string& aid, const std::string& name, const std::string& src,
                         const DaySeries* ser, bool cash) {
    const double last = ser && !ser->empty() ? at_or0(ser, ser->size() - 1) : 0.0;
    Json o = Json::object();
    o["id"] = aid;
    o["name"] = _pretty(name);
    auto group = asset_groups::name_of_label(src);
    o["group"] = group ? Json(*group) : Json(nullptr);
    o["valueEur"] = rnum(last, 2);
    o["dayChangeEur"] = prev_i ? rnum(last - at_or0(ser, *prev_i), 2) : Json(nullptr);
    o["cash"] = cash;
    others.push_back({round_to(last, 2), std::move(o)});
  };
  for (const auto& [ck, c] : s.components)
    if (starts_with(ck.second, MANUAL))
      other_asset(ck.second.substr(MANUAL.size()), c->name, ck.first, c->value_eur.get(), false);
  for (const auto& [t, ser] : e.manual_cash()) {
    std::string id;
    if (t->raw.is_object() && t->raw.contains("manualId")) {
      const Json& m = t->raw.at("manualId");
      id = m.is_string() ? m.get<std::string>() : m.dump();
    }
    other_asset(id, t->name, t->source, &ser, true);
  }
  std::stable_sort(others.begin(), others.end(), [](const Other& a, const Other& b) { return a.value > b.value; });
  Json other_assets = Json::array();
  for (Other& o : others) other_assets.push_back(std::move(o.entry));

  // ---- Trade counts and fees ----
  struct Stat {
    double fees = 0.0;
    int buys = 0, sells = 0;
  };
  std::vector<std::pair<std::string, Stat>> stats;
  auto stat = [&](const std::string& lbl) -> Stat& {
    for (auto& [l, st] : stats)
      if (l == lbl) return st;
    return stats.emplace_back(lbl, Stat{}).second;
  };
  for (const Source& src : e.sources())
    if (src.kind != "manual") stat(src.label);
  const auto& svc = e.services();
  // Each fee converts on its own: one that cannot be converted is left out and the pass goes on.
  auto add_fee = [&](const Transaction& t, auto&& amount_eur) {
    try {
      const double v = amount_eur() * e._base_rate(day_of(t));
      if (std::isfinite(v)) stat(t.source).fees += v;
    } catch (const std::exception&) {
    }
  };
  auto add_fee_amt = [&](const Transaction& t) {
    if (const auto v = carried_fee(e, t)) stat(t.source).fees += *v;
  };
  auto has_fee_amt = [](const Transaction& t) {
    return t.raw.is_object() && t.raw.contains("feeAmt") && t.raw["feeAmt"].is_number() &&
           t.raw["feeAmt"].get<double>() != 0.0;
  };
  for (const auto& [ck, c] : s.components) {
    for (const Transaction* t : c->txs) {
      if (t->broker == "manual") continue;
      Stat& st = stat(t->source);
      if (t->price.value_or(0.0) > 0 && std::fabs(t->quantity) > 1e-12) (t->quantity > 0 ? st.buys : st.sells) += 1;
      if (t->fee_eur && *t->fee_eur != 0.0) add_fee(*t, [&] { return -*t->fee_eur; });
      else if (has_fee_amt(*t)) add_fee_amt(*t);
    }
  }
  for (const Transaction* t : s.fee_rows) {
    if (t->fee_eur && *t->fee_eur != 0.0) add_fee(*t, [&] { return -*t->fee_eur; });
    else if (has_fee_amt(*t)) add_fee_amt(*t);
    else if (t->amount && t->currency && !t->currency->empty())
      add_fee(*t, [&] { return -*t->amount / svc.fx_rate_on(*t->currency, day_of(*t)); });
  }
  Json source_stats = Json::object();
  for (const auto& [l, st] : stats) {
    Json o = Json::object();
    o["feesPaid"] = rnum(st.fees, 2);
    o["buys"] = st.buys;
    o["sells"] = st.sells;
    source_stats[l] = std::move(o);
  }

  Json cash_by_source = Json::object();
  for (const auto& [lbl, ser] : s.cash_by_label) {
    const double last = last_or0(ser);
    if (std::fabs(last) >= 0.005) cash_by_source[lbl] = rnum(last, 2);
  }

  std::sort(reconciled.begin(), reconciled.end());
  std::sort(closed.begin(), closed.end());
  Json out = Json::object();
  out["totalEur"] = rnum(total, 2);
  out["cashEur"] = rnum(last_or0(s.cash_eur), 2);
  out["cashBySource"] = std::move(cash_by_source);
  out["otherAssets"] = std::move(other_assets);
  out["dayChangeEur"] = rnum(day_change, 2);
  const auto today = day_is_today(s, prev_i);
  out["dayIsToday"] = today ? Json(*today) : Json(nullptr);
  out["baseCurrency"] = s.base;
  out["holdings"] = std::move(holdings);
  out["bySource"] = std::move(by_source);
  out["bySourceDayChange"] = std::move(by_source_day);
  out["sourceStats"] = std::move(source_stats);
  out["warnings"] = s.warnings ? s.warnings->texts() : std::vector<std::string>{};
  out["marketUnreachable"] = s.market_unreachable;
  out["shortPositions"] = s.short_positions ? *s.short_positions : Json(nullptr);
  out["openingBalances"] = s.opening_balances ? *s.opening_balances : Json(nullptr);
  out["reconciledPositions"] = reconciled;
  out["closedPositions"] = closed;
  out["asOf"] = s.index ? Json(series::format_day(idx.last)) : Json(nullptr);
  out["lastUpdate"] = s.last_update && *s.last_update != 0.0 ? Json(iso_utc(*s.last_update)) : Json(nullptr);
  return out;
}

namespace {
// The one summary of a past-day view, kept on the view.
struct ViewSummary {
  std::mutex m;
  std::shared_ptr<const Json> page;
};
}  // namespace

std::shared_ptr<const Json> summary_once(Engine& e, const std::function<Json()>& compute) {
  if (!e.is_view()) return std::make_shared<const Json>(compute());
  auto memo = e.attached<ViewSummary>();
  std::lock_guard g(memo->m);
  if (!memo->page) memo->page = std::make_shared<const Json>(compute());
  return memo->page;
}

std::shared_ptr<const Json> summary_shared(Engine& e, const Neighbours& n) {
  return summary_once(e, [&] { return summary(e, n); });
}

}  // namespace app::divuruvav::views
