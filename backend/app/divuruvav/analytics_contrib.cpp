#include "app/divuruvav/analytics_contrib.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/divuruvav/analytics_memo.hpp"
#include "app/divuruvav/analytics_performance.hpp"
#include "app/divuruvav/views.hpp"
#include "app/parsers/row_flags.hpp"

namespace app::divuruvav {

namespace {

double rnd2(double v) { return compat::numbers::round(v, 2) + 0.0; }

// A summary figure as a number; a missing or null one (a value that was not finite) counts as 0.
double number_of(const Json& o, const char* key) {
  if (!o.is_object()) return 0.0;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

Json passed(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? Json(nullptr) : *it;
}

double last_or0(const SharedDaySeries& s) { return s && !s->empty() ? (*s)[s->size() - 1] : 0.0; }

// The activity type as text ("" when missing or empty), as the cash-move list spells it.
std::string st_type_text(const Json& raw) {
  if (!raw.is_object()) return {};
  auto it = raw.find("stType");
  if (it == raw.end() || !compat::text::truthy(*it)) return {};
  return it->is_string() ? it->get<std::string>() : compat::json::dumps(*it);
}

bool marks_cash_move(const Json& raw) {
  if (raw.is_object()) {
    auto it = raw.find("transfer");
    if (it != raw.end() && it->is_string() && (*it == "deposit" || *it == "withdrawal")) return true;
  }
  const std::string st = st_type_text(raw);
  return std::find(parsers::ST_CASH_MOVES.begin(), parsers::ST_CASH_MOVES.end(), st) != parsers::ST_CASH_MOVES.end();
}

}  // namespace

Json contributions_answer(const Json& summary, const Json& perf, const ContribInputs& in) {
  // Open holdings.
  double open_pl = 0.0, gross_open = 0.0, net_open = 0.0, securities = 0.0;
  if (auto h = summary.find("holdings"); h != summary.end() && h->is_array()) {
    for (const Json& row : *h) {
      const double value = number_of(row, "valueEur"), pl = number_of(row, "plEur");
      open_pl += pl;
      gross_open += number_of(row, "investedEur");
      net_open += value - pl;
      securities += value;
    }
  }

  // Holdings one by one: the closed ones and the flows in units of every one.
  double closed_pl = 0.0, closed_gross = 0.0, transfers_in = 0.0, transfers_out = 0.0, income_in_kind = 0.0,
         fees_in_kind = 0.0;
  if (in.components) {
    for (const auto& [key, c] : *in.components) {
      const double q = last_or0(c->qty);
      if (std::fabs(q) < CLOSED_QTY_TOL && std::fabs(last_or0(c->value_eur)) < CLOSED_VALUE_TOL) {
        closed_pl += c->flows_eur;
        closed_gross += c->invested_eur;
      }
      for (const FlowEvent& ev : c->flow_events) {
        if (ev.kind == "transfer" || ev.kind == "correction") {
          if (ev.amount > 0) transfers_in += ev.amount;
          else transfers_out -= ev.amount;
        } else if (ev.kind == "income") {
          income_in_kind += ev.amount;
        } else if (ev.kind == "fee") {
          fees_in_kind -= ev.amount;
        }
      }
    }
  }

  // Cash rows: the first rule that matches decides.
  double deposits = 0.0, withdrawals = 0.0, dividends = 0.0, interest = 0.0, fees_cash = 0.0, other = 0.0;
  std::set<std::string> cash_labels;
  if (in.cash_rows) {
    for (const Transaction* t : *in.cash_rows) {
      if (t->kind == "cash") cash_labels.insert(t->source);
      std::optional<double> amt;
      if (in.amount) amt = in.amount(*t);
      // A row that cannot be converted is left to the remainder.
      if (!amt || !std::isfinite(*amt) || *amt == 0.0) continue;
      const Json& raw = t->raw;
      if (t->kind == "dividend") {
        dividends += *amt;
        continue;
      }
      if (raw_true(raw, "fee")) {
        fees_cash -= *amt;
        continue;
      }
      // A row that carries a fee beside its amount (a trade's paying leg, a deposit, a conversion)
      // is what it moves: only the fee it carries is a fee. Its amount is net of that fee.
      double moved = *amt;
      if (raw_true(raw, "feeAmt")) {
        const std::optional<double> fee = in.carried_fee ? in.carried_fee(*t) : std::nullopt;
        if (fee && std::isfinite(*fee)) {
          fees_cash += *fee;
          moved += *fee;
        }
      }
      if (raw_true(raw, "reward") || raw_true(raw, "income")) {
        interest += moved;
      } else if (_is_internal_transfer(*t)) {
        // money moved between two accounts of the owner
      } else if (marks_cash_move(raw)) {
        if (moved > 0) deposits += moved;
        else withdrawals -= moved;
      } else {
        other += moved;
      }
    }
  }

  double fees_total = 0.0;
  if (auto st = summary.find("sourceStats"); st != summary.end() && st->is_object())
    for (const auto& [label, stats] : st->items()) fees_total += number_of(stats, "feesPaid");

  const double value = number_of(summary, "totalEur");
  const double explained = deposits - withdrawals + dividends + interest - fees_cash + transfers_in - transfers_out +
                           income_in_kind + open_pl + closed_pl + other;
  const double other_cash = other + (value - explained);

  Json history = Json::array();
  if (in.sources) {
    for (const Source& src : *in.sources) {
      if (src.kind == "manual") continue;
      const bool known = (in.conn_exchange && in.conn_exchange->contains(src.label)) || cash_labels.contains(src.label);
      history.push_back(Json{{"label", src.label}, {"known", known}});
    }
  }

  Json out = Json::object();
  out["asOf"] = passed(summary, "asOf");
  out["base"] = passed(summary, "baseCurrency");
  out["value"] = rnd2(value);
  out["securities"] = rnd2(securities);
  out["cash"] = rnd2(number_of(summary, "cashEur"));
  out["deposits"] = rnd2(deposits);
  out["withdrawals"] = rnd2(withdrawals);
  out["netDeposits"] = rnd2(deposits - withdrawals);
  out["dividends"] = rnd2(dividends);
  out["interest"] = rnd2(interest);
  out["feesCash"] = rnd2(fees_cash);
  out["feesInKind"] = rnd2(fees_in_kind);
  out["feesTotal"] = rnd2(fees_total);
  out["buys"] = passed(perf, "flowsIn");
  out["sells"] = passed(perf, "flowsOut");
  out["transfersIn"] = rnd2(transfers_in);
  out["transfersOut"] = rnd2(transfers_out);
  out["incomeInKind"] = rnd2(income_in_kind);
  out["openPl"] = rnd2(open_pl);
  out["closedPl"] = rnd2(closed_pl);
  out["otherCash"] = rnd2(other_cash);
  out["grossInvestedOpen"] = rnd2(gross_open);
  out["netInvestedOpen"] = rnd2(net_open);
  out["grossInvestedAll"] = rnd2(gross_open + closed_gross);
  for (const char* k : {"twr", "twrAnnual", "irr", "years", "startDate"}) out[k] = passed(perf, k);
  out["cashHistory"] = std::move(history);
  return out;
}

std::shared_ptr<const Json> contributions(Engine& e) {
  if (auto hit = memo_get(e, "contributions", "", MemoLife::Quotes)) return hit;
  e.ensure_built();
  const MemoStamp stamp = memo_stamp(e);
  const Json summary = views::summary(e);
  const Json perf = performance(e);
  const Published& s = *stamp.snap;
  ContribInputs in;
  in.components = &s.components;
  in.cash_rows = &s.cash_rows_all;
  in.amount = [&e](const Transaction& t) -> std::optional<double> {
    try {
      const auto eur = e._tx_eur(t);
      if (!eur) return std::nullopt;
      return *eur * e._base_rate(day_of(t));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  in.carried_fee = [&e](const Transaction& t) { return views::carried_fee(e, t); };
  in.sources = &e.sources();
  in.conn_exchange = &s.conn_exchange;
  auto out = std::make_shared<const Json>(contributions_answer(summary, perf, in));
  memo_put(e, "contributions", "", MemoLife::Quotes, stamp, out);
  return out;
}

}  // namespace app::divuruvav
