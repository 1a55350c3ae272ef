// The build run after parsing: implied openings, row lists, the import warnings and the calendar;
// instrument resolution and component assembly on bounded pools; short positions, the cash of
// every account, the opening-balance report and the one publication.
#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

#include "app/compat/numbers.hpp"
#include "app/core/shutdown.hpp"
#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/engine_internal.hpp"
#include "app/market/foundation.hpp"
#include "app/series/ops.hpp"

namespace app::divuruvav {

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

std::string g6(double x) { return compat::numbers::format_g(x, 6); }

std::string money_text(double x) {
  std::string s = compat::numbers::format_fixed(std::fabs(x), 2);
  std::size_t dot = s.find('.');
  std::string head = s.substr(0, dot), out;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (i && (head.size() - i) % 3 == 0) out += ',';
    out += head[i];
  }
  return (x < 0 ? "-" : "") + out + s.substr(dot);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::int64_t count_cell(const Json& skip, const char* key) {
  if (!skip.is_object() || !skip.contains(key)) return 0;
  const Json& v = skip[key];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(v.get<double>());
  return 0;
}

std::string raw_str(const Json& raw, const char* key) {
  if (!raw.is_object() || !raw.contains(key) || raw[key].is_null()) return {};
  return raw[key].is_string() ? raw[key].get<std::string>() : raw[key].dump();
}

using Notes = std::map<std::string, std::vector<std::string>>;

}  // namespace

void Engine::_build_rest(std::shared_ptr<Published> next, std::vector<TxChunk> chunks,
                         std::vector<const Transaction*> txs, const std::set<std::string>& unchanged, const Loan* loan) {
  WarningList& warnings = *next->warnings;
  const std::map<std::string, std::string>& conn_exchange = next->conn_exchange;

  // -- implied openings and the row lists
  auto units = std::make_shared<const Txs>(_implied_openings(txs));
  for (const Transaction& t : *units) txs.push_back(&t);
  chunks.push_back(units);
  std::set<std::string> live;
  for (const auto& [label, ex] : conn_exchange) live.insert(label);
  auto cash_open = std::make_shared<const Txs>(_implied_cash_openings(txs, live));
  for (const Transaction& t : *cash_open) txs.push_back(&t);
  chunks.push_back(cash_open);

  std::vector<const Transaction*> trades, dividend_txs, cash_rows, fee_rows, flow_cash_rows, implied_rows;
  for (const Transaction* t : txs) {
    if (t->kind == "trade" && !t->instrument_key.empty()) trades.push_back(t);
    if (t->kind == "dividend") dividend_txs.push_back(t);
    if (t->kind == "cash" || t->kind == "dividend") cash_rows.push_back(t);
  }
  for (const Transaction* t : cash_rows) {
    if (raw_true(t->raw, "fee") || raw_true(t->raw, "feeAmt") || (t->fee_eur && *t->fee_eur != 0.0))
      fee_rows.push_back(t);
    if (t->kind == "cash" && !_cash_flow_kind(*t).empty()) flow_cash_rows.push_back(t);
  }
  for (const Transaction* t : trades)
    if (t->broker == "revolut" || t->broker == "snaptrade" || raw_true(t->raw, "movesCash")) cash_rows.push_back(t);

  // -- the correction scan
  Notes implied_units, implied_cash, shorts, opens, floors, closes;
  std::map<std::string, Json> skips;
  for (const Transaction* t : txs) {
    const Json& raw = t->raw;
    if (raw_true(raw, "importSkips")) skips[t->source] = raw["importSkips"];
    std::string short_from = raw_str(raw, "shortFrom");
    if (raw_true(raw, "shortfall")) {
      shorts[t->source].push_back(t->name + " (" + g6(t->quantity) + (short_from.empty() ? "" : " from " + short_from) + ")");
    } else if (raw_true(raw, "opening") && !raw_true(raw, "brokerage")) {
      implied_rows.push_back(t);
      std::string text = t->kind == "cash" ? t->currency.value_or("") + " " + money_text(t->amount.value_or(0.0))
                                           : t->name + " (" + g6(t->quantity) + ")";
      if (!short_from.empty()) text += ", short from " + short_from;
      (t->kind == "cash" ? implied_cash : implied_units)[t->source].push_back(text);
    } else if (raw_true(raw, "opening")) {
      bool floor = raw_str(raw, "dated") == "coverage-floor";
      std::string date = series::format_day(day_of(*t));
      opens[t->source].push_back(t->name + " (" + g6(t->quantity) + (floor ? ", from " + date : "") + ")");
      if (floor) floors[t->source].push_back(date);
    } else if (raw_true(raw, "closing")) {
      double off = raw.contains("shortfallOffset") && raw["shortfallOffset"].is_number() ? raw["shortfallOffset"].get<double>() : 0.0;
      double surplus = t->quantity + off;
      if (surplus < -SHORT_QTY_TOL)
        closes[t->source].push_back(t->name + " (" + g6(surplus) + ", on " + series::format_day(day_of(*t)) + ")");
    }
  }
  for (const auto& [label, texts] : implied_units)
    warnings.add(label + ": the export sells more than it ever shows being bought \u2014 assumed a pre-existing balance of " +
                 join(texts, ", ") +
                 ", dated just before each holding's first row, so no position goes negative. Each is valued at that "
                 "day's market price; the real purchase price is not known, so add an opening-balance lot on the Taxes "
                 "tab to fix the holding period and the taxable gain.");
  for (const auto& [label, texts] : implied_cash)
    warnings.add(label + ": the export spends more than it ever shows arriving \u2014 assumed an opening cash balance of " +
                 join(texts, ", ") +
                 " before the export starts, so the balance never goes negative. Cash is worth its face value on every "
                 "day, so the whole history moves up by that amount and by no more.");
  for (const auto& [label, texts] : shorts)
    warnings.add(label + ": the history sells more than it ever buys \u2014 credited " + join(texts, ", ") +
                 " before the history starts so the running quantity never goes negative. Those units were acquired "
                 "beyond the source's reach, so their cost is unknown and any gain realised against them is overstated.");
  for (const auto& [label, texts] : opens) {
    std::string w = label + ": the export starts mid-history \u2014 assumed pre-existing balances for " + join(texts, ", ") +
                    "; their cost is unknown, so P/L for those positions is overstated.";
    auto f = floors.find(label);
    if (f != floors.end() && !f->second.empty()) {
      std::set<std::string> distinct(f->second.begin(), f->second.end());
      w += " " + std::to_string(f->second.size()) +
           " of them the history never mentions at all; those carry their date above, and it is inferred: " +
           join({distinct.begin(), distinct.end()}, ", ") +
           ", the day before the earliest trade this ledger reaches, because a purchase after it would have left a row. "
           "They may be years older, so their holding period and everything dated from it start too late. Upload an "
           "export that reaches further back, or add a manual lot, to date and price them.";
    }
    warnings.add(w);
  }
  for (const auto& [label, texts] : closes)
    warnings.add(label + ": the history implies more than the account holds \u2014 wrote off " + join(texts, ", ") +
                 " to match the reported balances. Those units left by a route the import cannot see, so neither their "
                 "proceeds nor the day they went is known: each is dated as early as the imported rows allow, which is "
                 "the earliest it could have happened rather than the day it did.");
  for (const auto& [label, skip] : skips) {
    std::vector<std::string> parts;
    if (auto n = count_cell(skip, "dates")) parts.push_back(std::to_string(n) + " with a date it could not read");
    if (skip.is_object() && skip.contains("types") && skip["types"].is_object() && !skip["types"].empty()) {
      std::int64_t sum = 0;
      std::vector<std::string> names;
      for (auto it = skip["types"].begin(); it != skip["types"].end(); ++it) {
        names.push_back(it.key());
        if (it.value().is_number()) sum += it.value().get<std::int64_t>();
      }
      std::sort(names.begin(), names.end());
      parts.push_back(std::to_string(sum) + " of an unrecognised type (" + join(names, ", ") + ")");
    }
    if (auto n = count_cell(skip, "cells"))
      parts.push_back(std::to_string(n) + " with a cell longer than " + money_text(static_cast<double>(CELL_MAX)).substr(0, money_text(static_cast<double>(CELL_MAX)).size() - 3) +
                      " characters");
    auto texts_of = [&](const char* key) {
      std::vector<std::string> out;
      if (skip.is_object() && skip.contains(key) && skip[key].is_array())
        for (const auto& v : skip[key])
          if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
      return out;
    };
    for (auto& n : texts_of("notes")) parts.push_back(n);
    if (!parts.empty())
      warnings.add(label + ": skipped " + join(parts, " and ") + ". Everything else in the file imported normally.");
    for (auto& a : texts_of("advice")) warnings.add(label + ": " + a);
    Json window = skip.is_object() && skip.contains("window") && skip["window"].is_object() ? skip["window"] : Json::object();
    for (auto& w : services_.window_warning(label, window, txs)) warnings.add(w);
  }
  for (auto& w : services_.coverage_warnings(txs, sources_)) warnings.add(w);
  next->src_coverage = services_.source_coverage(txs, sources_);

  // -- the calendar
  Day first = day_of(*txs.front());
  for (const Transaction* t : txs) first = std::min(first, day_of(*t));
  Calendar idx{first - std::chrono::days{1}, std::max(today(), first)};
  std::string hist_start = series::format_day(first - std::chrono::days{10});
  {
    std::lock_guard g(tx_eur_cache_->m);
    tx_eur_cache_->hist_start = hist_start;
  }
  next->hist_start = hist_start;
  next->index = idx;

  // -- instrument resolution
  std::vector<std::pair<std::string, std::string>> keys;  // first-seen order
  std::set<std::string> seen, self_resolved;
  for (const Transaction* t : trades) {
    if (seen.insert(t->instrument_key).second) keys.push_back({t->instrument_key, t->name});
    if (t->broker == "market") self_resolved.insert(t->instrument_key);
  }
  std::vector<std::pair<std::string, std::string>> lookup, ask;
  for (const auto& kv : keys)
    if (!starts_with(kv.first, MANUAL) && !self_resolved.count(kv.first)) lookup.push_back(kv);
  std::map<std::string, std::optional<std::string>> prev_resolved;
  if (loan) prev_resolved = loan->resolved;
  for (const auto& kv : lookup) {
    auto it = prev_resolved.find(kv.first);
    if (it == prev_resolved.end() || !it->second) ask.push_back(kv);
  }
  _prog(Json{{"phase", "resolve"}, {"done", 0}, {"total", ask.size()}});
  double t_res = now_seconds();
  auto hints = currency_hints(trades);
  std::vector<std::optional<std::string>> answers(ask.size());
  {
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < ask.size(); ++i)
      tasks.push_back([&, i] {
        auto h = hints.find(ask[i].first);
        answers[i] = services_.resolve(ask[i].first, ask[i].second, h == hints.end() ? "" : h->second);
        _prog_tick();
      });
    run_pool(BUILD_WORKERS, tasks);
  }
  std::map<std::string, std::optional<std::string>> resolved;
  for (std::size_t i = 0; i < ask.size(); ++i) resolved[ask[i].first] = answers[i];
  for (const auto& kv : lookup) {
    auto it = prev_resolved.find(kv.first);
    if (it != prev_resolved.end() && it->second) resolved[kv.first] = it->second;
  }
  logger()->info("[build] resolved {} instruments ({} reused) in {}", ask.size(), lookup.size() - ask.size(),
                 seconds_text(now_seconds() - t_res));
  for (const auto& kv : keys)
    if (starts_with(kv.first, MANUAL) || self_resolved.count(kv.first)) resolved[kv.first] = kv.first;
  std::vector<std::pair<std::string, std::string>> unresolved;
  for (const auto& kv : keys) {
    auto it = resolved.find(kv.first);
    if (it != resolved.end() && !it->second) unresolved.push_back(kv);
  }

  // -- component assembly
  std::vector<std::pair<ComponentKey, std::shared_ptr<Component>>> comps;
  std::map<ComponentKey, std::size_t> at;
  for (const Transaction* t : trades) {
    auto r = resolved.find(t->instrument_key);
    std::string symbol = r != resolved.end() && r->second && !r->second->empty() ? *r->second
                                                                                 : std::string(UNPRICED) + t->instrument_key;
    ComponentKey key{t->source, symbol};
    auto [it, fresh] = at.try_emplace(key, comps.size());
    if (fresh) {
      auto c = std::make_shared<Component>();
      c->source = t->source;
      c->symbol = symbol;
      c->name = t->name;
      c->currency = t->currency && !t->currency->empty() ? *t->currency : "USD";
      c->estimated = starts_with(symbol, UNPRICED);
      c->price_source = starts_with(symbol, MANUAL) ? "manual" : starts_with(symbol, UNPRICED) ? "trades" : "market";
      comps.push_back({key, c});
    }
    comps[it->second].second->txs.push_back(t);
  }
  for (auto& [key, c] : comps) {
    std::stable_sort(c->txs.begin(), c->txs.end(), [](const Transaction* a, const Transaction* b) { return a->date < b->date; });
    c->name = c->txs.back()->name;
    auto ex = conn_exchange.find(c->source);
    const std::string& k = c->txs.back()->instrument_key;
    if (ex != conn_exchange.end() && !ex->second.empty() && services_.exchange_supports(ex->second) && starts_with(k, "XC:")) {
      c->price_exchange = ex->second;
      std::string a = k.substr(3);
      std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return std::toupper(ch); });
      c->price_asset = a;
    }
  }
  std::map<std::string, std::int64_t> per_account;
  std::vector<std::string> account_order;
  for (const auto& [key, c] : comps)
    if (per_account[key.first]++ == 0) account_order.push_back(key.first);
  for (const auto& label : account_order)
    _prog_account(label, Json{{"stage", "prices"}, {"done", 0}, {"total", per_account[label]}});
  _prog(Json{{"phase", "prices"}, {"done", 0}, {"total", comps.size()}});
  double t_price = now_seconds();

  BuildCtx b{idx, next->base, hist_start, conn_exchange};
  std::map<ComponentKey, const Component*> prior;
  if (loan)
    for (const auto& [k, c] : loan->components) prior[k] = c.get();
  std::vector<Component*> to_build;
  for (auto& [key, c] : comps) {
    auto old = prior.find(key);
    // A holding that had no rate last time asks again rather than keeping its gap.
    if (unchanged.count(key.first) && old != prior.end() && old->second->value_eur_true &&
        !old->second->value_eur_true->empty() &&
        !std::isnan((*old->second->value_eur_true)[old->second->value_eur_true->size() - 1]))
      _reuse_component(*c, *old->second, b);
    else
      to_build.push_back(c.get());
  }
  {
    std::vector<std::function<void()>> tasks;
    for (Component* c : to_build) tasks.push_back([this, c, &b] { _build_component(*c, b); });
    run_pool(BUILD_WORKERS, tasks);
  }
  logger()->info("[build] priced {} components ({} reused) in {}", to_build.size(), comps.size() - to_build.size(),
                 seconds_text(now_seconds() - t_price));
  // The quote service not answering is one fact about the build, not one per holding: the one
  // warning saying so is written with the unconverted amounts at the end of the build.
  const bool offline = services_.market_unreachable && services_.market_unreachable();
  if (offline) {
    _prog(Json{{"notice", std::string(market::MARKET_DATA_UNREACHABLE)}});
    unresolved.clear();
  }
  std::sort(unresolved.begin(), unresolved.end());
  for (const auto& [key, name] : unresolved) {
    bool still = std::any_of(comps.begin(), comps.end(), [&](const auto& e) {
      const Component& c = *e.second;
      return c.estimated && !c.txs.empty() && c.txs.back()->instrument_key == key;
    });
    if (still)
      warnings.add("Could not match '" + name + "' (" + key +
                   ") to live market data; using its own transaction prices instead.");
  }
  for (auto& [key, c] : comps) next->components.push_back({key, std::move(c)});

  // -- short positions, cash and the opening balances
  next->short_positions = _detect_short_positions(next->components);
  _prog(Json{{"phase", "cash"}});
  double t_cash = now_seconds();
  std::map<std::string, std::vector<const Transaction*>> by_label;
  for (const Transaction* t : cash_rows) by_label[t->source].push_back(t);
  std::vector<double> total(idx.size(), 0.0);
  for (const auto& [label, rows] : by_label) {
    _prog_account(label, Json{{"stage", "cash"}});
    DaySeries eur = _build_cash(label, rows, idx, conn_exchange.count(label) > 0);
    DaySeries shown = _display(eur, next->base);
    std::vector<double> clipped(shown.values().begin(), shown.values().end());
    for (std::size_t i = 0; i < clipped.size(); ++i) {
      if (clipped[i] < 0.0) clipped[i] = 0.0;
      total[i] += clipped[i];
    }
    next->cash_true[label] = series::publish(std::move(eur));
    next->cash_by_label[label] = series::publish(DaySeries(idx.first, std::move(clipped)));
    _prog_account(label, Json{{"stage", "done"}});
  }
  std::vector<std::string> progressed;
  {
    std::lock_guard g(prog_lock_);
    for (auto it = progress_["accounts"].begin(); it != progress_["accounts"].end(); ++it) progressed.push_back(it.key());
  }
  for (const auto& label : progressed)
    if (!by_label.count(label)) _prog_account(label, Json{{"stage", "done"}});
  DaySeries cash_eur(idx.first, std::move(total));
  next->opening_balances = _report_opening_balances(next->components, cash_eur, idx, implied_rows, warnings);
  next->cash_eur = series::publish(std::move(cash_eur));
  logger()->info("[build] cash series for {} accounts in {}", by_label.size(), seconds_text(now_seconds() - t_cash));

  _report_unconverted(*next, warnings);
  next->rows = std::move(chunks);
  next->implied = std::move(implied_rows);
  next->dividend_txs = std::move(dividend_txs);
  next->fee_rows = std::move(fee_rows);
  next->flow_cash_rows = std::move(flow_cash_rows);
  next->cash_rows_all = std::move(cash_rows);
  next->resolved = std::move(resolved);
  next->shares_series = loan && loan->shares;
  next->last_update = now_seconds();
  // Prices asked for after the stop began were refused, not missing: such a result is not the ledger's.
  shutdown::check();
  _publish(std::move(next));
}

// ---- Reports ---------------------------------------------------------------------------------------------

std::optional<Json> Engine::_detect_short_positions(const Components& comps) const {
  struct Group {
    std::string symbol, name;
    bool estimated = true;
    std::vector<double> qty;
    Day first{};
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> at;
  for (const auto& [key, c] : comps) {
    if (!c->qty) continue;
    auto [it, fresh] = at.try_emplace(c->symbol, groups.size());
    if (fresh) {
      groups.push_back({c->symbol, c->name, c->estimated,
                        std::vector<double>(c->qty->values().begin(), c->qty->values().end()), c->qty->first_day()});
      continue;
    }
    Group& g = groups[it->second];
    auto v = c->qty->values();
    for (std::size_t i = 0; i < g.qty.size() && i < v.size(); ++i) g.qty[i] += v[i];
    if (!c->estimated) {
      g.name = c->name;
      g.estimated = false;
    }
  }
  std::vector<Json> entries;
  for (const Group& g : groups) {
    std::optional<std::size_t> first;
    double low = 0.0;
    for (std::size_t i = 0; i < g.qty.size(); ++i)
      if (g.qty[i] < -SHORT_QTY_TOL) {
        if (!first) first = i;
        low = std::min(low, g.qty[i]);
      }
    if (!first) continue;
    Json e;
    e["symbol"] = g.estimated || starts_with(g.symbol, MANUAL) ? Json(nullptr) : Json(g.symbol);
    e["key"] = g.symbol;
    e["name"] = _pretty(g.name);
    e["from"] = series::format_day(g.first + std::chrono::days{static_cast<long>(*first)});
    e["shortQty"] = compat::numbers::round(-low, 6);
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return std::nullopt;
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return std::make_pair(a["from"].get<std::string>(), a["name"].get<std::string>()) <
           std::make_pair(b["from"].get<std::string>(), b["name"].get<std::string>());
  });
  Json out;
  out["instruments"] = entries.size();
  out["from"] = entries.front()["from"];
  out["symbols"] = Json(entries);
  return out;
}

std::optional<Json> Engine::_report_opening_balances(const Components& comps, const DaySeries& cash_eur,
                                                     const Calendar& idx, const std::vector<const Transaction*>& implied,
                                                     WarningList& warnings) {
  if (implied.empty()) return std::nullopt;
  std::map<std::pair<std::string, std::string>, const Component*> lookup;
  for (const auto& [key, c] : comps)
    for (const Transaction* t : c->txs) lookup[{c->source, t->instrument_key}] = c.get();
  double size = 0.0;
  try {
    DaySeries v = _securities_value(comps, idx);
    double sv = v.empty() ? 0.0 : v[v.size() - 1];
    double cv = cash_eur.empty() ? 0.0 : cash_eur[cash_eur.size() - 1];
    size = std::fabs(sv + cv);
    if (!std::isfinite(size)) size = 0.0;
  } catch (...) {
    size = 0.0;
  }
  double tol = std::max(OPENING_CASH_TOL_BASE, OPENING_CASH_TOL_FRAC * size);
  std::set<std::string> kept, dropped;
  std::vector<Json> units, cash;
  auto from_of = [](const Transaction& t) {
    std::string sf = t.raw.is_object() && t.raw.contains("shortFrom") && t.raw["shortFrom"].is_string()
                         ? t.raw["shortFrom"].get<std::string>() : "";
    return sf.empty() ? series::format_day(day_of(t)) : sf;
  };
  for (const Transaction* t : implied) {
    if (t->kind == "cash") {
      double amount = t->amount.value_or(0.0);
      double sz;
      try {
        auto eur = _tx_eur(*t);
        if (!eur) throw std::runtime_error("no amount");
        sz = std::fabs(*eur * _base_rate(day_of(*t)));
        if (!std::isfinite(sz)) throw std::runtime_error("no amount");
      } catch (...) {
        sz = std::fabs(amount);
      }
      if (sz < tol) {
        dropped.insert(t->source);
        continue;
      }
      kept.insert(t->source);
      Json e;
      e["source"] = t->source;
      e["currency"] = t->currency.value_or("");
      e["amount"] = compat::numbers::round(amount, 2);
      e["from"] = from_of(*t);
      cash.push_back(std::move(e));
    } else {
      auto it = lookup.find({t->source, t->instrument_key});
      const Component* c = it == lookup.end() ? nullptr : it->second;
      Json e;
      e["key"] = t->instrument_key;
      e["symbol"] = !c || c->estimated || starts_with(c->symbol, MANUAL) ? Json(nullptr) : Json(c->symbol);
      e["name"] = _pretty(c ? c->name : t->name);
      e["source"] = t->source;
      e["from"] = from_of(*t);
      e["assumedOn"] = series::format_day(day_of(*t));
      e["qty"] = compat::numbers::round(t->quantity, 6);
      units.push_back(std::move(e));
    }
  }
  for (const auto& label : dropped)
    if (!kept.count(label))
      warnings.remove_prefix(label + ": the export spends more than it ever shows arriving \u2014 assumed an opening cash balance");
  if (units.empty() && cash.empty()) return std::nullopt;
  auto s = [](const Json& e, const char* k) { return e[k].get<std::string>(); };
  std::stable_sort(units.begin(), units.end(), [&](const Json& a, const Json& b) {
    return std::make_pair(s(a, "from"), s(a, "name")) < std::make_pair(s(b, "from"), s(b, "name"));
  });
  std::stable_sort(cash.begin(), cash.end(), [&](const Json& a, const Json& b) {
    return std::make_tuple(s(a, "from"), s(a, "source"), s(a, "currency")) <
           std::make_tuple(s(b, "from"), s(b, "source"), s(b, "currency"));
  });
  std::string from;
  for (const auto* list : {&units, &cash})
    for (const auto& e : *list)
      if (from.empty() || s(e, "from") < from) from = s(e, "from");
  Json out;
  out["instruments"] = units.size();
  out["from"] = from;
  out["symbols"] = Json(units);
  out["cash"] = Json(cash);
  return out;
}

}  // namespace app::divuruvav
