#include "app/routers/divuruvav_simulate.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/custom_benchmarks/registry.hpp"
#include "app/divuruvav/analytics_dca.hpp"
#include "app/divuruvav/views.hpp"
#include "app/portfolio/engines.hpp"
#include "app/limits/ratelimit.hpp"
#include "app/market/foundation.hpp"
#include "app/market/metrics.hpp"
#include "app/market/symbols.hpp"
#include "app/web/schema.hpp"

namespace app::routers::divuruvav_api {

namespace {

using compat::numbers::round;

std::mutex neighbours_m;
SimulationNeighbours& neighbours_slot() {
  static SimulationNeighbours n;
  return n;
}
SimulationNeighbours neighbours() {
  std::lock_guard g(neighbours_m);
  return neighbours_slot();
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Python's truth value of a JSON value.
bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<std::int64_t>() != 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return !v->empty();
}

// Python's int(): integers as they are, floats truncated toward zero, texts that spell a whole number.
std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return compat::numbers::parse_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

double value_of(const Json& row) {
  const Json* v = member(row, "valueEur");
  return v && v->is_number() ? v->get<double>() : 0.0;
}

std::string text_of(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

std::string clean_symbol(const Json* v) { return compat::text::upper(compat::text::strip(text_of(v))); }

// The engine's summary: the stored answer when another reader kept one, else computed.
Json summary_of(const engines::EnginePtr& e) {
  if (auto stored = engines::_memo_peek(e, Json::array({"summary"})); stored && *stored) return **stored;
  return divuruvav::views::summary(*e);
}

}  // namespace

void set_simulation_neighbours(SimulationNeighbours n) {
  std::lock_guard g(neighbours_m);
  neighbours_slot() = std::move(n);
}

// ---- What-if ------------------------------------------------------------------------------------

Json _whatif_snapshot_basic(std::vector<Json>& holdings, double cash, const Json& focus) {
  std::vector<Json*> kept;
  double total = cash;
  for (Json& row : holdings)
    if (value_of(row) > 0.005) {
      kept.push_back(&row);
      total += value_of(row);
    }
  for (Json* row : kept) (*row)["weight"] = total != 0.0 ? round(value_of(*row) / total, 4) : 0.0;
  std::vector<std::string> symbols;
  if (focus.is_string()) symbols.push_back(focus.get<std::string>());
  else if (focus.is_array())
    for (const Json& s : focus)
      if (s.is_string()) symbols.push_back(s.get<std::string>());
  auto weight_of = [&](const std::string& symbol) {
    for (const Json* row : kept)
      if (text_of(member(*row, "symbol")) == symbol) return (*row)["weight"].get<double>();
    return 0.0;
  };
  Json out{{"totalEur", round(total, 2)},
           {"cashEur", round(cash, 2)},
           {"symbolWeight", symbols.empty() ? 0.0 : weight_of(symbols.front())},
           {"diversification", nullptr},
           {"metrics", nullptr}};
  if (focus.is_array()) {
    Json weights = Json::object();
    for (const auto& s : symbols) weights[s] = weight_of(s);
    out["symbolWeights"] = std::move(weights);
  }
  return out;
}

Json _whatif_leg(const Json& trade, double usd_per_base) {
  if (!trade.is_object()) refuse(400, "Each trade must be an object");
  const Json* sym = member(trade, "symbol");
  if (sym && !sym->is_null() && !sym->is_string()) refuse(400, "symbol is required");
  const std::string symbol = clean_symbol(sym);
  const Json* act = member(trade, "action");
  std::string action = "buy";
  if (truthy(act)) action = act->is_string() ? compat::text::lower(act->get<std::string>()) : std::string();
  if (symbol.empty()) refuse(400, "symbol is required");
  if (action != "buy" && action != "sell") refuse(400, "action must be buy or sell (" + symbol + ")");

  // Only a market symbol may go to the market-data road; anything else has no market data.
  const std::string no_data = "No market data for " + symbol;
  if (!market::market_symbol(symbol)) throw _LeftOut(404, no_data);
  const market::Shared m = market::get_metrics(symbol);
  const Json* p = m ? member(*m, "price") : nullptr;
  const std::optional<double> price = p && p->is_number() ? std::optional<double>(p->get<double>()) : std::nullopt;
  if (!price || !std::isfinite(*price) || *price <= 0.0) throw _LeftOut(404, no_data);

  std::optional<double> amount;
  const Json* amt = member(trade, "amountEur");
  if (!amt || amt->is_null()) {
    const Json* qty = member(trade, "quantity");
    if (!truthy(qty)) refuse(400, "Give either quantity or amountEur");
    const auto q = finite_number(*qty);
    if (q) amount = *q * *price / usd_per_base;
  } else {
    amount = finite_number(*amt);
  }
  // A quantity or amount that is not a finite number, or a product that overflows, is no amount.
  if (!amount || !std::isfinite(*amount) || *amount <= 0.0) refuse(400, "Amount must be positive");
  return Json{{"symbol", symbol}, {"action", action}, {"m", *m}, {"priceUsd", *price}, {"amountEur", *amount}};
}

Json _whatif_apply(const Json& trades, bool single) {
  const auto engine = engines::_engine();
  const series::Day today = market::clock().today();
  const auto& fx = engine->services().fx_rate_on;
  const std::string base = engine->base();
  // Without today's rates nothing can be priced: a clear refusal, not a server fault.
  double usd_per_base = 0.0;
  try {
    usd_per_base = fx("USD", today) / (base == "EUR" ? 1.0 : fx(base, today));
  } catch (const std::exception&) {
    usd_per_base = 0.0;
  }
  if (!std::isfinite(usd_per_base) || usd_per_base <= 0.0)
    refuse(503, std::string(divuruvav::MARKET_UNREACHABLE) + " \u2014 no exchange rate for " +
                    (base == "EUR" || base == "USD" ? std::string("USD") : "USD or " + base) +
                    " today, so the trades cannot be priced.");

  std::vector<Json> legs;
  Json left_out = Json::array();
  for (const Json& t : trades) {
    try {
      legs.push_back(_whatif_leg(t, usd_per_base));
    } catch (const _LeftOut& e) {
      if (single) refuse(e.status, e.reason);
      left_out.push_back(Json{{"symbol", clean_symbol(member(t, "symbol"))}, {"reason", e.reason}});
    }
  }

  const Json s = summary_of(engine);
  std::vector<Json> before_h;
  if (const Json* h = member(s, "holdings"); h && h->is_array())
    for (const Json& row : *h)
      if (value_of(row) > 0.0) before_h.push_back(row);
  const Json* cash_v = member(s, "cashEur");
  const double cash = cash_v && cash_v->is_number() ? cash_v->get<double>() : 0.0;
  std::vector<Json> after_h = before_h;
  double after_cash = cash;

  std::vector<const Json*> ordered;
  for (const char* side : {"sell", "buy"})
    for (const Json& leg : legs)
      if (leg["action"] == side) ordered.push_back(&leg);

  // Each leg is finite, but legs add up: a sum past the double range is no amount either.
  auto finite_sum = [](double v) {
    if (!std::isfinite(v)) refuse(400, "Amount must be positive");
    return v;
  };
  Json applied = Json::array();
  for (const Json* leg : ordered) {
    const std::string symbol = (*leg)["symbol"];
    const Json& m = (*leg)["m"];
    double amount = (*leg)["amountEur"];
    Json* target = nullptr;
    for (Json& row : after_h)
      if (text_of(member(row, "symbol")) == symbol) {
        target = &row;
        break;
      }
    double new_money = 0.0;
    if ((*leg)["action"] == "sell") {
      if (!target || value_of(*target) <= 0.0) {
        if (single) refuse(400, "You don't hold " + symbol);
        left_out.push_back(Json{{"symbol", symbol}, {"reason", "You don't hold " + symbol}});
        continue;
      }
      amount = std::min(amount, value_of(*target));
      (*target)["valueEur"] = round(value_of(*target) - amount, 2);
      after_cash = finite_sum(after_cash + amount);
    } else {
      if (!target) {
        std::string name = symbol;
        for (const char* k : {"longName", "shortName"})
          if (const Json* n = member(m, k); truthy(n) && n->is_string()) name = n->get<std::string>();
        after_h.push_back(Json{{"symbol", symbol}, {"key", symbol}, {"name", name}, {"valueEur", amount}, {"weight", 0.0}});
      } else {
        (*target)["valueEur"] = round(finite_sum(value_of(*target) + amount), 2);
      }
      new_money = std::max(0.0, amount - after_cash);
      after_cash = std::max(0.0, after_cash - amount);
    }
    const Json* short_name = member(m, "shortName");
    const double price = (*leg)["priceUsd"];
    applied.push_back(Json{{"symbol", symbol},
                           {"name", truthy(short_name) && short_name->is_string() ? *short_name : Json(symbol)},
                           {"action", (*leg)["action"]},
                           {"amountEur", round(amount, 2)},
                           {"shares", round(finite_sum(amount * usd_per_base / price), 4)},
                           {"priceUsd", round(price, 2)},
                           {"newMoneyEur", round(new_money, 2)}});
  }

  if (applied.empty()) {
    std::string reasons;
    for (const Json& row : left_out) {
      if (!reasons.empty()) reasons += "; ";
      reasons += row["reason"].get<std::string>();
    }
    const std::string detail = "None of the trades could be simulated \u2014 " + reasons;
    refuse(400, std::string(compat::text::prefix(detail, 300)));
  }

  Json focus;
  if (single) {
    focus = applied[0]["symbol"];
  } else {
    focus = Json::array();
    for (const Json& row : applied)
      if (std::find(focus.begin(), focus.end(), row["symbol"]) == focus.end()) focus.push_back(row["symbol"]);
  }
  double new_money = 0.0;
  for (const Json& row : applied) new_money = finite_sum(new_money + row["newMoneyEur"].get<double>());
  double after_total = after_cash;
  for (const Json& row : after_h) after_total = finite_sum(after_total + value_of(row));
  const auto snap = neighbours().whatif_snapshot;
  auto snapshot = [&](std::vector<Json>& rows, double c) {
    return snap ? snap(rows, c, focus) : _whatif_snapshot_basic(rows, c, focus);
  };
  Json before = snapshot(before_h, cash);
  Json after = snapshot(after_h, after_cash);
  return Json{{"trades", std::move(applied)},
              {"leftOut", std::move(left_out)},
              {"newMoneyEur", round(new_money, 2)},
              {"before", std::move(before)},
              {"after", std::move(after)}};
}

Json divuruvav_whatif(const Json& trade) {
  if (const Json* batch = member(trade, "trades")) {
    if (!batch->is_array() || batch->empty() || batch->size() > static_cast<std::size_t>(WHATIF_MAX_TRADES))
      refuse(400, "trades must be a list of 1\u2013" + std::to_string(WHATIF_MAX_TRADES) + " trades");
    return _whatif_apply(*batch, /*single=*/false);
  }
  Json r = _whatif_apply(Json::array({trade}), /*single=*/true);
  Json out = r["trades"][0];
  out["before"] = std::move(r["before"]);
  out["after"] = std::move(r["after"]);
  return out;
}

// ---- Savings plan -------------------------------------------------------------------------------

namespace {

// {amount, periodDays} of a plan item, or nothing when either cannot be read as a finite number.
std::optional<std::pair<double, std::int64_t>> amount_and_period(const Json& item) {
  const Json* a = member(item, "amount");
  const Json* p = member(item, "periodDays");
  const auto amount = a && !a->is_null() ? finite_number(*a) : std::optional<double>(0.0);
  const auto period = p && !p->is_null() ? whole_number(*p) : std::optional<std::int64_t>(0);
  if (!amount || !period) return std::nullopt;
  return std::make_pair(*amount, *period);
}

// A month count: the default when absent, unreadable or not finite; else held to [lo, hi].
double months(const Json& body, const char* key, double fallback, double lo, double hi) {
  const Json* v = member(body, key);
  double x = fallback;
  if (truthy(v))
    if (auto n = finite_number(*v)) x = *n;
  return std::min(std::max(x, lo), hi);
}

const Json& list_or_empty(const Json& body, const char* key) {
  static const Json empty = Json::array();
  const Json* v = member(body, key);
  return v && v->is_array() ? *v : empty;
}

}  // namespace

Json divuruvav_dca(const Json& body) {
  limits::ratelimit::dca_gate();

  Json assets = Json::array();
  for (const Json& item : list_or_empty(body, "assets")) {
    if (!item.is_object()) continue;
    const Json* sym = member(item, "symbol");
    if (sym && !sym->is_null() && !sym->is_string()) continue;
    const auto ap = amount_and_period(item);
    if (!ap) continue;
    // Only a market symbol is priced; any other text is dropped like an empty one.
    const auto symbol = market::market_symbol(clean_symbol(sym));
    if (!symbol || ap->first <= 0.0 || ap->second < 1) continue;
    assets.push_back(Json{{"symbol", *symbol}, {"amount", ap->first}, {"periodDays", ap->second}});
  }

  Json sells = Json::array();
  for (const Json& item : list_or_empty(body, "sells")) {
    if (!item.is_object()) continue;
    const auto ap = amount_and_period(item);
    if (!ap || ap->first <= 0.0 || ap->second < 1) continue;
    sells.push_back(Json{{"amount", ap->first}, {"periodDays", ap->second}});
  }

  std::optional<double> goal;
  if (const Json* g = member(body, "goalAmount"); truthy(g))
    if (auto x = finite_number(*g); x && *x != 0.0) goal = *x;

  const double lookback = months(body, "lookbackMonths", DCA_DEFAULT_LOOKBACK_MONTHS, divuruvav::DCA_LOOKBACK_MIN,
                                 divuruvav::DCA_LOOKBACK_MAX);
  const double horizon = months(body, "horizonMonths", DCA_DEFAULT_HORIZON_MONTHS, divuruvav::DCA_HORIZON_MIN,
                                divuruvav::DCA_HORIZON_MAX);

  Json benches = Json::array();
  const Json& asked = list_or_empty(body, "benchmarks");
  if (!asked.empty()) {
    const Json reg = custom_benchmarks::registry();
    for (const Json& key : asked) {
      if (!key.is_string()) continue;
      auto it = reg.find(key.get<std::string>());
      if (it == reg.end()) continue;
      Json entry{{"key", key}};
      for (auto& [k, v] : it->items()) entry[k] = v;
      benches.push_back(std::move(entry));
    }
  }

  Json record = divuruvav::dca_simulation(*engines::_engine(), assets, lookback, horizon, benches, sells, goal);
  try {
    if (auto add = neighbours().dca_diversification) add(record);
  } catch (const std::exception&) {
    // The scores are an add-on: the projection is answered without them.
  }
  if (record.is_object()) record.erase("dcaByAsset");
  return record;
}

// ---- Routes -------------------------------------------------------------------------------------

namespace {
namespace sch = web::schema;

Json plan_item(bool with_symbol) {
  sch::Properties p;
  if (with_symbol) p.emplace_back("symbol", sch::described(sch::string(), "a market symbol"));
  p.emplace_back("amount", sch::described(sch::number(), "per period, above 0"));
  p.emplace_back("periodDays", sch::integer(1));
  return sch::object(p);
}

Json whatif_trade() {
  return sch::object({{"symbol", sch::described(sch::string(), "a market symbol")},
                      {"action", sch::one_of({"buy", "sell"}, "buy")},
                      {"amountEur", sch::described(sch::number(), "above 0; or give quantity")},
                      {"quantity", sch::described(sch::number(), "shares, when amountEur is absent")}});
}
}  // namespace

void add_dca_routes(web::Router& r) {
  heavy(r.post("/api/divuruvav/dca", [](web::Request& req) { return respond(divuruvav_dca(web::json_object_body(req))); },
               "divuruvav_dca"))
      .describe("Savings plan projection (items that cannot be read are dropped)")
      .body(sch::object({{"assets", sch::array(plan_item(true))},
                         {"sells", sch::array(plan_item(false))},
                         {"goalAmount", sch::nullable(sch::number())},
                         {"lookbackMonths", sch::number(divuruvav::DCA_LOOKBACK_MIN, divuruvav::DCA_LOOKBACK_MAX,
                                                        DCA_DEFAULT_LOOKBACK_MONTHS)},
                         {"horizonMonths", sch::number(divuruvav::DCA_HORIZON_MIN, divuruvav::DCA_HORIZON_MAX,
                                                       DCA_DEFAULT_HORIZON_MONTHS)},
                         {"benchmarks", sch::described(sch::array(sch::string()), "benchmark keys")}}));
}

void add_whatif_routes(web::Router& r) {
  Json batch = sch::object({{"trades", sch::array(whatif_trade(), 1, WHATIF_MAX_TRADES)}}, {"trades"});
  heavy(r.post("/api/divuruvav/whatif",
               [](web::Request& req) { return respond(divuruvav_whatif(web::json_object_body(req))); },
               "divuruvav_whatif"))
      .describe("What-if of one trade, or of up to 25 applied together")
      .body(Json{{"anyOf", Json::array({whatif_trade(), batch})}});
}

}  // namespace app::routers::divuruvav_api
