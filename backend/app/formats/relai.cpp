#include "app/formats/relai.hpp"

#include <cmath>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/opening.hpp"

namespace app::formats::relai {

namespace {

using crypto_cells::cell;
using json = nlohmann::ordered_json;

constexpr std::string_view BROKER = "relai";

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

struct Relai : CsvFormat {
  Relai() {
    id = "relai";
    label = "Relai";
    parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
      return parse_relai(text, label);
    };
  }
  bool detect(std::string_view line) const override { return relai::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Relai>(); }

bool detect(std::string_view first_line) {
  if (delimiter(first_line) != ',') return false;
  const auto names = header_fields(first_line);
  return crypto_cells::has(names, "Transaction Type") && crypto_cells::has(names, "Fiat Currency") &&
         crypto_cells::has(names, "BTC Amount");
}

std::optional<double> number(std::string_view text) {
  const auto s = crypto_cells::trim_quotes(compat::text::strip_view(text));
  std::string t;
  t.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'' || s[i] == ' ') continue;
    if (s.substr(i, 2) == "\u00A0") {
      ++i;
      continue;
    }
    if (s.substr(i, 3) == "\u202F") {
      i += 2;
      continue;
    }
    t += s[i];
  }
  if (t.empty()) return std::nullopt;
  const auto comma = t.rfind(','), point = t.rfind('.');
  if (comma != std::string::npos) {
    // With both marks the later one is the decimal mark ("1.234,56" and "1,234.56" alike).
    const char decimal = point == std::string::npos || comma > point ? ',' : '.';
    const char group = decimal == ',' ? '.' : ',';
    std::string u;
    u.reserve(t.size());
    for (char c : t)
      if (c == decimal) u += '.';
      else if (c != group) u += c;
    t = std::move(u);
  }
  const auto v = compat::numbers::parse_float(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<Date> day(std::string_view text) {
  const auto s = crypto_cells::trim_quotes(compat::text::strip_view(text));
  if (s.empty()) return std::nullopt;
  const auto head = compat::text::prefix(s, 10);
  if (auto d = compat::dates::parse_iso8601_date(head)) return d;
  // A date with a time of day inside the ten characters: only "YYYYWww" leaves room for an hour.
  if (head.size() == 10 && (head[7] == 'T' || head[7] == ' ') && digit(head[8]) && digit(head[9]) &&
      (head[8] - '0') * 10 + (head[9] - '0') < 24)
    if (auto d = compat::dates::parse_iso8601_date(head.substr(0, 7))) return d;
  if (auto dt = compat::dates::strptime(head, "%d.%m.%Y")) return dt->date();
  return std::nullopt;
}

int direction(std::string_view type) {
  const std::string low = crypto_cells::lower(type);
  bool buy = false;
  std::size_t i = 0;
  while (i < low.size()) {
    if (low[i] < 'a' || low[i] > 'z') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < low.size() && low[j] >= 'a' && low[j] <= 'z') ++j;
    const std::string_view w = std::string_view(low).substr(i, j - i);
    if (w == "sells" || w == "sold" || w == "sale" || w == "sell") return -1;
    if (w == "purchased" || w == "purchase" || w == "buy" || w == "buys" || w == "bought") buy = true;
    i = j;
  }
  return buy ? 1 : 0;
}

std::pair<std::string, std::string> pair(std::string_view cell_text) {
  const std::string s = crypto_cells::upper(compat::text::strip_view(cell_text));
  const auto slash = s.find('/');
  if (slash == std::string::npos) return {};
  return {std::string(compat::text::strip_view(std::string_view(s).substr(0, slash))),
          std::string(compat::text::strip_view(std::string_view(s).substr(slash + 1)))};
}

std::vector<Transaction> parse_relai(std::string_view text, std::string_view label) {
  crypto_cells::Table table(parsers::open_source(text), ',', crypto_cells::Names::cleaned);
  const auto col = [&](std::string_view n) { return table.column(n); };
  const auto c_date = col("Date"), c_type = col("Transaction Type"), c_pair = col("Currency Pair"),
             c_fiat_ccy = col("Fiat Currency"), c_btc = col("BTC Amount"), c_fiat = col("Fiat Amount (excl. fees)"),
             c_price = col("BTC Price"), c_fee = col("Fee"), c_fee_ccy = col("Fee Currency"),
             c_op = col("Operation ID"), c_tx = col("Transaction ID");
  const std::size_t width = table.names().size();
  const auto code = [](std::string_view s) { return crypto_cells::upper(compat::text::strip_view(s)); };

  std::vector<Transaction> out;
  std::int64_t bad_dates = 0;
  crypto_cells::Tally unknown;

  compat::csv::Row row;
  while (table.next(row)) {
    const std::string typ(compat::text::strip_view(cell(row, c_type)));
    const auto d = day(cell(row, c_date));
    if (!d) {
      // Cells beyond the header's columns are no data of the row.
      bool holds_text = false;
      for (std::size_t i = 0; i < row.size() && i < width && !holds_text; ++i)
        holds_text = !compat::text::strip_view(row[i]).empty();
      if (holds_text) ++bad_dates;
      continue;
    }
    const int sign = direction(typ);
    if (sign == 0) {
      ++unknown[typ.empty() ? std::string("(blank)") : typ];
      continue;
    }
    auto [base, quote] = pair(cell(row, c_pair));
    const std::string coin = base.empty() ? std::string("BTC") : std::move(base);
    std::string ccy = code(cell(row, c_fiat_ccy));
    if (ccy.empty()) ccy = std::move(quote);
    const auto qty = number(cell(row, c_btc));
    const auto fiat = number(cell(row, c_fiat));
    const auto price = number(cell(row, c_price));
    const double fee = std::abs(number(cell(row, c_fee)).value_or(0.0));
    std::string fee_ccy = code(cell(row, c_fee_ccy));
    if (fee_ccy.empty()) fee_ccy = ccy;
    if (!qty || !fiat || ccy.empty()) {
      ++unknown["unreadable numbers"];
      continue;
    }
    const double coin_qty = sign * std::abs(*qty) - (fee_ccy == coin ? fee : 0.0);
    const double net = -sign * std::abs(*fiat) - (fee_ccy == ccy ? fee : 0.0);
    // Finite cells can still add up beyond the range of numbers.
    if (!crypto_cells::finite({coin_qty, net})) {
      ++unknown["unreadable numbers"];
      continue;
    }
    std::string_view op = cell(row, c_op);
    if (op.empty()) op = cell(row, c_tx);
    const std::string op_id(compat::text::strip_view(op));

    json keys = json::object();
    keys["relaiType"] = typ;
    if (!op_id.empty()) keys["opId"] = op_id;
    const auto record = [&](std::string kind, std::string name, json raw) {
      Transaction t;
      t.date = *d;
      t.source = std::string(label);
      t.broker = std::string(BROKER);
      t.kind = std::move(kind);
      t.name = std::move(name);
      t.raw = std::move(raw);
      return t;
    };

    json trade_raw = keys;
    if (fee > 0 && fee_ccy == coin) trade_raw["feeCoin"] = fee;
    Transaction trade = record("trade", coin, std::move(trade_raw));
    trade.instrument_key = parsers::xc_key(coin, *d, BROKER);
    trade.quantity = coin_qty;
    trade.amount = net;
    trade.currency = ccy;
    if (price && *price != 0.0) trade.price = price;
    out.push_back(std::move(trade));

    Transaction cash = record("cash", ccy, keys);
    cash.amount = net;
    cash.currency = ccy;
    if (fee > 0 && fee_ccy == ccy) {
      if (ccy == "EUR") {
        cash.fee_eur = -fee;
      } else {
        cash.raw["feeAmt"] = fee;
        cash.raw["feeCcy"] = fee_ccy;
      }
    }
    out.push_back(std::move(cash));

    if (fee > 0 && fee_ccy != ccy && fee_ccy != coin) {
      json raw = keys;
      raw["fee"] = true;
      if (fee_ccy != "EUR") {
        raw["feeAmt"] = fee;
        raw["feeCcy"] = fee_ccy;
      }
      Transaction f = record("cash", fee_ccy, std::move(raw));
      f.amount = -fee;
      f.currency = fee_ccy;
      if (fee_ccy == "EUR") f.fee_eur = -fee;
      out.push_back(std::move(f));
    }
  }

  json skips = json::object();
  if (bad_dates > 0) skips["dates"] = bad_dates;
  if (!unknown.empty()) skips["types"] = crypto_cells::tally_json(unknown);
  return parsers::with_opening_balances(
      finish_records(std::move(out), bad_dates, std::move(skips),
                     " rows had a readable date \u2014 Relai writes them as an ISO timestamp "
                     "(2024-09-15T14:23:17Z); re-export the transactions from the app without editing "
                     "the file"),
      label, BROKER);
}

}  // namespace app::formats::relai
