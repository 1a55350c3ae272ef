#include "app/formats/cointracking.hpp"

#include <cmath>
#include <string>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/opening.hpp"

namespace app::formats::cointracking {

namespace {

using crypto_cells::cell;
using json = nlohmann::ordered_json;

constexpr std::string_view BROKER = "cointracking";

bool in(std::initializer_list<std::string_view> set, std::string_view code) {
  for (auto c : set)
    if (c == code) return true;
  return false;
}

bool fiat(std::string_view c) {
  return in({"AUD", "CAD", "CHF", "CZK", "DKK", "EUR", "GBP", "HKD", "HUF", "JPY", "NOK", "NZD", "PLN", "SEK", "SGD",
             "TRY", "USD", "ZAR"},
            c);
}
bool stable_usd(std::string_view c) { return in({"BUSD", "DAI", "TUSD", "USDC", "USDS", "USDT"}, c); }
int rank(std::string_view c) { return fiat(c) ? 0 : stable_usd(c) ? 1 : 2; }

enum class Set { none, trade, income, in, out };

Set set_of(std::string_view word) {
  if (word == "trade") return Set::trade;
  if (in({"income", "interest income", "lending income", "dividends income", "other income", "mining", "masternode",
          "minting", "staking", "airdrop", "reward/bonus", "reward / bonus", "gift/tip", "gift / tip"},
         word))
    return Set::income;
  if (word == "deposit") return Set::in;
  if (in({"withdrawal", "spend", "donation", "gift", "stolen", "lost", "other expense"}, word)) return Set::out;
  return Set::none;
}

struct Columns {
  std::optional<std::size_t> type, buy, buy_cur, sell, sell_cur, fee, fee_cur, exchange, date;
};

// Positions by name, the first of equal names counting; the currency columns, all named "Cur.",
// are the ones right after their amounts.
Columns columns(const std::vector<std::string>& head) {
  std::vector<std::string_view> names;
  for (const auto& h : head) {
    std::string_view n = h;
    if (n.starts_with("\xEF\xBB\xBF")) n.remove_prefix(3);
    names.push_back(compat::text::strip_view(n));
  }
  const auto first = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  };
  const auto after = [&](std::optional<std::size_t> at) -> std::optional<std::size_t> {
    if (at && *at + 1 < names.size() && names[*at + 1].starts_with("Cur")) return *at + 1;
    return std::nullopt;
  };
  Columns c;
  c.type = first("Type");
  c.buy = first("Buy");
  c.sell = first("Sell");
  c.fee = first("Fee");
  c.exchange = first("Exchange");
  c.date = first("Date");
  c.buy_cur = after(c.buy);
  c.sell_cur = after(c.sell);
  c.fee_cur = after(c.fee);
  return c;
}

struct CoinTracking : CsvFormat {
  CoinTracking() {
    id = "cointracking";
    label = "CoinTracking";
    parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
      return parse_cointracking(text, label);
    };
  }
  bool detect(std::string_view line) const override { return cointracking::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<CoinTracking>(); }

bool detect(std::string_view first_line) {
  if (delimiter(first_line) != ',') return false;
  const auto names = header_fields(first_line);
  std::size_t cur = 0;
  for (const auto& n : names) cur += n == "Cur.";
  return cur >= 2 && crypto_cells::has(names, "Type") && crypto_cells::has(names, "Exchange");
}

std::optional<double> number(std::string_view text) {
  const auto s = crypto_cells::trim_quotes(compat::text::strip_view(text));
  std::string t;
  t.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') continue;
    if (s.substr(i, 2) == "\u00A0") {
      ++i;
      continue;
    }
    t += s[i];
  }
  if (t.empty()) return std::nullopt;
  const auto comma = t.rfind(','), point = t.rfind('.');
  std::string u;
  u.reserve(t.size());
  if (comma != std::string::npos && point != std::string::npos) {
    const bool comma_decimal = comma > point;
    for (char c : t)
      if (c == ',') {
        if (comma_decimal) u += '.';
      } else if (c == '.') {
        if (!comma_decimal) u += '.';
      } else {
        u += c;
      }
  } else {
    for (char c : t) u += c == ',' ? '.' : c;
  }
  return compat::numbers::parse_decimal(u);
}

std::optional<Date> day(std::string_view text) {
  const auto s = crypto_cells::trim_quotes(compat::text::strip_view(text));
  if (s.empty()) return std::nullopt;
  const auto head = compat::text::prefix(s, 10);
  // "YYYY-MM-DD" cannot be read as a day-first date, so it needs no layout matching.
  if (head.size() == 10 && head[4] == '-' && head[7] == '-') return compat::dates::parse_iso_date(head);
  if (auto dt = compat::dates::strptime(head, "%d.%m.%Y")) return dt->date();
  if (auto dt = compat::dates::strptime(head, "%Y-%m-%d")) return dt->date();
  return std::nullopt;
}

std::vector<Transaction> parse_cointracking(std::string_view text, std::string_view label) {
  const auto body = parsers::open_source(text);
  crypto_cells::Table table(body, delimiter(compat::csv::first_line(body)));
  const Columns c = columns(table.names());
  const auto strip = [](std::string_view s) { return compat::text::strip_view(s); };

  std::vector<Transaction> out;
  std::int64_t bad_dates = 0;
  crypto_cells::Tally unknown;

  compat::csv::Row row;
  while (table.next(row)) {
    bool blank = true;
    for (const auto& v : row)
      if (!strip(v).empty()) {
        blank = false;
        break;
      }
    if (blank) continue;
    const auto type_cell = strip(cell(row, c.type));
    const std::string type = type_cell.empty() ? std::string("(blank)") : std::string(type_cell);
    const auto d = day(cell(row, c.date));
    if (!d) {
      ++bad_dates;
      continue;
    }
    const Set set = set_of(crypto_cells::lower(type));
    if (set == Set::none) {
      ++unknown[type];
      continue;
    }
    json prov = json::object();
    if (const auto ex = strip(cell(row, c.exchange)); !ex.empty()) prov["exchange"] = std::string(ex);
    const auto buy = number(cell(row, c.buy)), sell = number(cell(row, c.sell)), fee = number(cell(row, c.fee));
    const std::string buy_cur = crypto_cells::upper(strip(cell(row, c.buy_cur)));
    const std::string sell_cur = crypto_cells::upper(strip(cell(row, c.sell_cur)));
    const std::string fee_cur = crypto_cells::upper(strip(cell(row, c.fee_cur)));

    const auto coin = [&](const std::string& code, double qty, std::optional<double> price,
                          std::optional<std::string> ccy, std::optional<double> amount, json raw) {
      Transaction t;
      t.date = *d;
      t.source = std::string(label);
      t.broker = std::string(BROKER);
      t.kind = "trade";
      t.instrument_key = parsers::xc_key(code, *d, "");
      t.name = code;
      t.quantity = qty;
      t.amount = amount;
      t.currency = std::move(ccy);
      t.price = price;
      t.raw = std::move(raw);
      out.push_back(std::move(t));
    };
    const auto cash = [&](double amount, const std::string& ccy, json raw) {
      Transaction t;
      t.date = *d;
      t.source = std::string(label);
      t.broker = std::string(BROKER);
      t.kind = "cash";
      t.name = ccy;
      t.amount = amount;
      t.currency = ccy;
      t.raw = std::move(raw);
      out.push_back(std::move(t));
    };

    if (set == Set::trade) {
      if (!buy || *buy == 0.0 || !sell || *sell == 0.0 || buy_cur.empty() || sell_cur.empty()) {
        ++unknown[type];
        continue;
      }
      const std::string* codes[2] = {&buy_cur, &sell_cur};
      const double amounts[2] = {*buy, -*sell};
      const int rb = rank(buy_cur), rs = rank(sell_cur);
      if (rb != rs) {
        const int base = rs < rb ? 0 : 1;
        const int quote = 1 - base;
        const std::string& qc = *codes[quote];
        const double b = amounts[base], q = amounts[quote];
        std::optional<double> price = std::abs(q / b);
        if (!std::isfinite(*price)) price.reset();  // beyond the range of numbers: no price
        coin(*codes[base], b, price, fiat(qc) ? qc : std::string("USD"), q, prov);
        if (fiat(qc)) cash(q, qc, prov);
        else coin(qc, q, 1.0, std::string("USD"), -q, prov);
      } else {
        for (int leg = 0; leg < 2; ++leg) {
          if (fiat(*codes[leg])) {
            cash(amounts[leg], *codes[leg], prov);
          } else {
            json raw = prov;
            raw["qAsset"] = *codes[1 - leg];
            raw["qQty"] = amounts[1 - leg];
            coin(*codes[leg], amounts[leg], {}, {}, {}, std::move(raw));
          }
        }
      }
    } else if (set == Set::income || set == Set::in) {
      json raw = prov;
      if (set == Set::income) raw["reward"] = true;
      if (buy && *buy != 0.0 && !buy_cur.empty()) {
        if (fiat(buy_cur)) cash(*buy, buy_cur, std::move(raw));
        else coin(buy_cur, *buy, {}, {}, {}, std::move(raw));
      }
    } else if (sell && *sell != 0.0 && !sell_cur.empty()) {
      if (fiat(sell_cur)) cash(-*sell, sell_cur, prov);
      else coin(sell_cur, -*sell, {}, {}, {}, prov);
    }

    if (fee && *fee != 0.0 && !fee_cur.empty()) {
      const double f = std::abs(*fee);
      json raw = prov;
      if (fiat(fee_cur)) {
        raw["feeAmt"] = f;
        raw["feeCcy"] = fee_cur;
        cash(-f, fee_cur, std::move(raw));
      } else {
        raw["fee"] = true;
        if (stable_usd(fee_cur)) {
          raw["feeAmt"] = f;
          raw["feeCcy"] = "USD";
        }
        coin(fee_cur, -f, {}, {}, {}, std::move(raw));
      }
    }
  }

  if (out.empty() && bad_dates > 0)
    row_cells::refuse(bad_dates,
                      " rows had a readable date \u2014 CoinTracking writes them as DD.MM.YYYY or YYYY-MM-DD; "
                      "in Enter Coins \u2192 Export set the date format to one of those (a slashed US date cannot "
                      "be told from a European one) and export again");
  parsers::sort_by_date(out);
  // Opening records go in first: the skip counts then sit on the very first record, which may be one.
  out = parsers::with_opening_balances(std::move(out), label, BROKER);
  json skips = json::object();
  if (bad_dates > 0) skips["dates"] = bad_dates;
  if (!unknown.empty()) skips["types"] = crypto_cells::tally_json(unknown);
  row_cells::attach_skips(out, std::move(skips));
  return out;
}

}  // namespace app::formats::cointracking
