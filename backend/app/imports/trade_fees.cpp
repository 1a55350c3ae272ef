#include "app/imports/trade_fees.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/store/foundation.hpp"

namespace app::trade_fees {

namespace {

const Json& field(const Row& row, const char* key) {
  static const Json absent;
  if (!row.is_object()) return absent;
  auto it = row.find(key);
  return it == row.end() ? absent : *it;
}

bool is_set(const Json& v) { return compat::text::truthy(v); }

std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return compat::numbers::repr(v.get<double>());
  return compat::json::dumps(v);
}

// The currency code of a field or raw value: its text upper-cased, "" when unset; not trimmed.
std::string code_text(const Json& v) { return is_set(v) ? compat::text::upper(text_form(v)) : std::string(); }

std::string text_or_empty(const Json& v) { return is_set(v) ? text_form(v) : std::string(); }

// A number, or the whole text read as one decimal number; nullopt otherwise.
std::optional<double> number_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return compat::numbers::parse_float(v.get<std::string>());
  return std::nullopt;
}

const _Netted* rule_in(const std::vector<std::pair<std::string, _Netted>>& table, const std::string& broker) {
  for (const auto& [b, rule] : table)
    if (b == broker) return &rule;
  return nullptr;
}

bool valid_base(const std::string& code) {
  const auto& bases = store::VALID_BASES();
  return std::find(bases.begin(), bases.end(), code) != bases.end();
}

bool linked(const std::string& broker) {
  return std::find(LINKED().begin(), LINKED().end(), broker) != LINKED().end();
}

}  // namespace

const std::vector<std::pair<std::string, _Netted>>& NETTED() {
  static const std::vector<std::pair<std::string, _Netted>> table{
      {"ibkr", {"outside", "both"}},         {"trading212", {}},   {"snaptrade", {}},
      {"coinbase", {}},                      {"avanza", {}},       {"bitvavo", {}},
      {"revolut", {}},                       {"investimental", {}}, {"parqet", {}},
      {"patria", {}},                        {"swissquote", {}},   {"traderepublic", {}},
      {"disnat", {}},                        {"freetrade", {"ignore", "buy"}},
      {"schwab", {"ignore", "sell"}},
  };
  return table;
}

const std::vector<std::pair<std::string, _Netted>>& NETTED_CONNECTORS() {
  static const std::vector<std::pair<std::string, _Netted>> table{
      {"ibkr_flex", {"outside", "both"}}, {"trading212", {}}, {"coinbase", {}}, {"coinmate", {}}};
  return table;
}

const std::vector<std::string>& LINKED() {
  static const std::vector<std::string> brokers{"degiro"};
  return brokers;
}

double _num(const Json& v) {
  // A figure that is not finite is no fee figure.
  auto n = number_of(v);
  if (!n || !std::isfinite(*n)) return 0.0;
  return std::fabs(*n);
}

Json _raw(const Row& row) {
  const Json& raw = field(row, "raw");
  if (raw.is_object()) return raw;
  std::string text;
  if (raw.is_null() || (raw.is_string() && raw.get<std::string>().empty()))
    text = "{}";
  else if (raw.is_string())
    text = raw.get<std::string>();
  else if (!is_set(raw))
    text = "{}";
  else
    return Json::object();
  try {
    Json parsed = compat::json::loads(text);
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return Json::object();
}

std::vector<FeeCandidate> _row_fees(const Row& row, const Json& raw) {
  std::vector<FeeCandidate> out;
  const double amt = _num(field(raw, "feeAmt"));
  const std::string ccy = code_text(field(raw, "feeCcy"));
  if (amt != 0.0 && !ccy.empty()) out.emplace_back(amt, ccy);
  const double eur = _num(field(row, "fee_eur"));
  if (eur != 0.0 && ccy != "EUR") out.emplace_back(eur, "EUR");
  const double com = _num(field(raw, "commission"));
  const std::string com_ccy = code_text(field(raw, "commissionCurrency"));
  if (com != 0.0 && !com_ccy.empty() && out.empty()) out.emplace_back(com, com_ccy);
  return out;
}

std::vector<TradeFee> trade_fee(const Row& row) {
  const Json raw = _raw(row);
  if (is_set(field(raw, "fee")) || is_set(field(raw, "transfer"))) return {};
  const std::string broker = text_or_empty(field(row, "broker"));
  double qty = 0.0;
  if (const Json& q = field(row, "quantity"); is_set(q)) {
    auto n = number_of(q);
    if (!n) throw std::invalid_argument("could not convert the trade quantity to a number");
    qty = *n;
  }
  if (broker == "degiro") {
    const double eur = _num(field(row, "fee_eur"));
    if (eur == 0.0) return {};
    return {TradeFee{eur, "EUR", !is_set(field(raw, "eurGross")), false}};
  }
  const _Netted* rule = is_set(field(raw, "connType")) ? rule_in(NETTED_CONNECTORS(), broker) : rule_in(NETTED(), broker);
  if (!rule) return {};
  if ((rule->sides == "buy" && qty < 0) || (rule->sides == "sell" && qty > 0)) return {};
  const std::string ccy = code_text(field(row, "currency"));
  const bool has_eur = is_set(field(row, "amount_eur"));
  std::vector<TradeFee> out;
  for (const auto& [amount, fee_ccy] : _row_fees(row, raw)) {
    if (!valid_base(fee_ccy)) continue;
    const bool in_eur = fee_ccy == "EUR" && has_eur;
    const bool in_native = fee_ccy == ccy;
    if (!in_eur && !in_native && rule->cross != "outside") continue;
    out.push_back(TradeFee{amount, fee_ccy, in_eur, in_native});
  }
  return out;
}

std::map<TradeKey, std::vector<TradeFee>> linked_fees(const std::vector<Row>& trade_rows,
                                                     const std::vector<Row>& fee_rows) {
  using OrderKey = std::pair<std::int64_t, std::string>;
  std::map<OrderKey, std::vector<const Row*>> owners;
  for (const auto& row : trade_rows) {
    if (!linked(text_or_empty(field(row, "broker")))) continue;
    const Json raw = _raw(row);
    const Json& order = field(raw, "orderId");
    if (!is_set(order)) continue;
    owners[{row.at("source_id").get<std::int64_t>(), text_form(order)}].push_back(&row);
  }
  // Order keys in the order of their first fee row, each with its sums per currency.
  std::vector<std::pair<OrderKey, std::map<std::string, double>>> sums;
  for (const auto& row : fee_rows) {
    const Json raw = _raw(row);
    if (!linked(text_or_empty(field(row, "broker"))) || !is_set(field(raw, "fee")) ||
        !is_set(field(raw, "orderId")))
      continue;
    const std::string ccy = code_text(field(row, "currency"));
    const auto amt = number_of(row.at("amount"));
    if (!amt || !std::isfinite(*amt)) continue;
    if (!valid_base(ccy)) continue;
    const OrderKey key{row.at("source_id").get<std::int64_t>(), text_form(raw.at("orderId"))};
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == key; });
    if (it == sums.end()) {
      sums.emplace_back(key, std::map<std::string, double>{});
      it = std::prev(sums.end());
    }
    it->second[ccy] += *amt;
  }
  std::map<TradeKey, std::vector<TradeFee>> out;
  for (const auto& [key, by_ccy] : sums) {
    auto o = owners.find(key);
    if (o == owners.end() || o->second.size() != 1) continue;
    std::vector<TradeFee> fees;
    for (const auto& [ccy, sum] : by_ccy)
      if (sum < 0) fees.push_back(TradeFee{-sum, ccy, false, false});
    if (fees.empty()) continue;
    const Row& owner = *o->second.front();
    out[{owner.at("source_id").get<std::int64_t>(), owner.at("external_id").get<std::string>()}] = std::move(fees);
  }
  return out;
}

bool is_fee_row(const Row& row) {
  if (!linked(text_or_empty(field(row, "broker")))) return false;
  if (text_or_empty(field(row, "kind")) != "cash") return false;
  const Json raw = _raw(row);
  return is_set(field(raw, "fee")) && is_set(field(raw, "orderId"));
}

}  // namespace app::trade_fees
