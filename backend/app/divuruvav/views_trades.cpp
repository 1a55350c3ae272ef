// Trade classification, the trade log, the recent trades and the activity counts.
#include <algorithm>
#include <cmath>
#include <map>

#include "app/compat/text.hpp"
#include "app/divuruvav/views.hpp"
#include "app/parsers/corrections.hpp"
#include "app/series/calendar.hpp"
#include "app/series/clock.hpp"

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

// ---- Trade log and recent trades ----------------------------------------------------------------


namespace app::divuruvav::views {

namespace {

bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

Json trade_log(Engine& e) {
  e.ensure_built();
  const Snapshot snap = e.state();
  using parsers::round_to;
  std::map<std::string, std::string> names;
  for (const auto& [k, c] : snap->components) {
    auto [it, fresh] = names.try_emplace(c->symbol, c->name);
    if (fresh) continue;
    const std::string held = compat::text::casefold(it->second), sym = compat::text::casefold(c->symbol);
    if (held == sym && compat::text::casefold(c->name) != sym) it->second = c->name;
  }
  struct Keyed {
    Day day;
    std::size_t pos;
    Json row;
  };
  std::vector<Keyed> rows;
  for (const auto& [k, cp] : snap->components) {
    const Component& c = *cp;
    const bool quoted = !(c.estimated || starts_with(c.symbol, UNPRICED) || starts_with(c.symbol, MANUAL));
    std::optional<double> current;
    if (quoted && c.price_native && !c.price_native->empty()) {
      const double p = (*c.price_native)[c.price_native->size() - 1];
      if (std::isfinite(p) && p > 0) current = p;
    }
    const std::string& kept = names[c.symbol];
    for (const auto& [i, t] : decisions(c.txs)) {
      Json r = Json::object();
      r["date"] = series::format_day(day_of(*t));
      r["side"] = t->quantity > 0 ? "buy" : "sell";
      r["key"] = c.symbol;
      r["symbol"] = quoted ? Json(c.symbol) : Json(nullptr);
      r["name"] = _pretty(kept.empty() ? c.name : kept);
      r["qty"] = rnum(std::fabs(t->quantity), 6);
      r["price"] = rnum(*t->price, 6);
      r["currency"] = t->currency.value_or("");
      r["account"] = t->source;
      if (auto base = e._tx_base(*t)) r["amount"] = rnum(*base, 2);
      if (t->fee_eur && *t->fee_eur != 0.0) {
        try {
          const double fee = std::fabs(*t->fee_eur * e._base_rate(day_of(*t)));
          if (std::isfinite(fee)) r["fee"] = round_to(fee, 2);
        } catch (const std::exception&) {
          // listed without its fee
        }
      }
      if (current) {
        if (auto q = purchase_quote(e, *t, c.currency); q && std::isfinite(*q) && *q > 0) {
          const double adj = *q / split_factor_after(c.splits, day_of(*t));
          r["changePct"] = rnum(*current / adj - 1, 6);
        }
      }
      rows.push_back({day_of(*t), i, std::move(r)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
    return a.day != b.day ? a.day > b.day : a.pos > b.pos;
  });
  Json out = Json::array();
  for (Keyed& k : rows) out.push_back(std::move(k.row));
  return out;
}

Json recent_trades(Engine& e, int months) {
  e.ensure_built();
  const Snapshot snap = e.state();
  const series::Clock& clock = e.services().clock ? *e.services().clock : series::system_clock();
  const Day cutoff = series::add_months(clock.today(), -months);
  std::vector<std::pair<Day, Json>> rows;
  for (const auto& [k, c] : snap->components) {
    for (const auto& [i, t] : decisions(c->txs)) {
      const Day day = day_of(*t);
      if (day < cutoff) continue;
      Json r = Json::object();
      r["date"] = series::format_day(day);
      r["side"] = t->quantity > 0 ? "buy" : "sell";
      r["symbol"] = c->symbol;
      r["name"] = c->name;
      r["qty"] = rnum(std::fabs(t->quantity), 6);
      r["account"] = t->source;
      if (auto base = e._tx_base(*t)) {
        r["amountEur"] = rnum(*base, 2);
      } else {
        r["nativeAmount"] = rnum(std::fabs(t->quantity) * *t->price, 2);
        if (t->currency && !t->currency->empty()) r["nativeCurrency"] = *t->currency;
      }
      rows.emplace_back(day, std::move(r));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (auto& [d, r] : rows) out.push_back(std::move(r));
  return out;
}

Json trade_days(Engine& e) {
  e.ensure_built();
  const Snapshot snap = e.state();
  // The portfolio's EUR value on the last day; a value that is not a number makes it so, and
  // then no row gets a share.
  double total = 0.0;
  for (const auto& [k, c] : snap->components) {
    if (c->value_eur_true && !c->value_eur_true->empty()) total += (*c->value_eur_true)[c->value_eur_true->size() - 1];
  }
  for (const auto& [label, cash] : snap->cash_true)
    if (cash && !cash->empty()) total += std::max((*cash)[cash->size() - 1], 0.0);
  struct DayRec {
    double net = 0.0;
    Json trades = Json::array();
  };
  std::map<Day, DayRec> days;
  for (const auto& [k, c] : snap->components) {
    for (const Transaction* t : c->txs) {
      if (!t->price || std::fabs(t->quantity) < 1e-12) continue;
      DayRec& d = days[day_of(*t)];
      const auto eur = e._tx_eur(*t);
      const double net = eur ? -*eur : t->quantity * *t->price;
      d.net += net;
      Json r = Json::object();
      r["side"] = t->quantity > 0 ? "buy" : "sell";
      r["symbol"] = c->symbol;
      r["name"] = c->name;
      r["qty"] = rnum(std::fabs(t->quantity), 6);
      r["price"] = rnum(*t->price, 6);
      r["currency"] = t->currency.value_or("");
      r["source"] = t->source;
      r["netAmount"] = rnum(net, 2);
      if (auto base = e._tx_base(*t)) r["amountBase"] = rnum(*base, 2);
      if (auto kind = non_trade_kind(*t)) r["flow"] = *kind;
      if (eur && total > 0) r["pctOfDivuruvav"] = rnum(std::fabs(*eur) / total * 100, 4);
      d.trades.push_back(std::move(r));
    }
  }
  Json out = Json::array();
  for (auto& [day, d] : days) {
    Json o = Json::object();
    o["date"] = series::format_day(day);
    o["net"] = d.net >= 0 ? "buy" : "sell";
    o["trades"] = std::move(d.trades);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace app::divuruvav::views
