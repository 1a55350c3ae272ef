#include "app/formats/revolut_crypto.hpp"

#include <cmath>

#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/common.hpp"

namespace app::formats::revolut_crypto {

namespace {

using crypto_cells::cell;
using json = nlohmann::ordered_json;

bool letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const compat::regex::Regex& date_re() {
  static const compat::regex::Regex re(R"((?<![A-Za-z])([A-Za-z]{3,}+)\.?\s+([0-9]{1,2})\s*,\s*([0-9]{4}))");
  return re;
}

int month_of(std::string_view word) {
  static constexpr std::string_view MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string m = crypto_cells::lower(word.substr(0, 3));
  for (int i = 0; i < 12; ++i)
    if (MONTHS[i] == m) return i + 1;
  return 0;
}

std::optional<Date> make_day(int y, int m, int d) {
  const Date day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                 std::chrono::day{static_cast<unsigned>(d)}};
  if (y < 1 || !day.ok()) return std::nullopt;
  return day;
}

int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// White-space runs become one space.
std::string collapse(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char32_t c : compat::text::to_u32(compat::text::strip_view(s))) {
    if (compat::text::is_space(c)) {
      gap = true;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    compat::text::append_utf8(out, c);
  }
  return out;
}

struct RevolutCrypto : CsvFormat {
  RevolutCrypto() {
    id = "revolut-crypto";
    label = "Revolut";
    platform = "revolut";
    platform_label = "Revolut";
    docs_anchor = "revolut";
    parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
      return parse_revolut_crypto(text, label);
    };
  }
  bool detect(std::string_view line) const override { return revolut_crypto::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<RevolutCrypto>(); }

bool detect(std::string_view first_line) {
  if (delimiter(first_line) != ',') return false;
  const auto names = header_fields(first_line);
  for (auto n : {"Symbol", "Type", "Quantity", "Price", "Value", "Fees", "Date"})
    if (!crypto_cells::has(names, n)) return false;
  return true;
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
  const bool negative = t.front() == '-';
  const auto body = t.find_first_not_of("+-");
  if (body == std::string::npos) return std::nullopt;
  t.erase(0, body);
  const auto comma = t.rfind(','), point = t.rfind('.');
  if (comma != std::string::npos && point != std::string::npos) {
    const std::size_t mark = std::max(comma, point);
    std::string u;
    for (std::size_t i = 0; i < mark; ++i)
      if (t[i] != ',' && t[i] != '.') u += t[i];
    u += '.';
    u += t.substr(mark + 1);
    t = std::move(u);
  } else if (comma != std::string::npos) {
    const std::string head = t.substr(0, comma), tail = t.substr(comma + 1);
    std::string joined;
    for (char c : head)
      if (c != ',') joined += c;
    if (tail.size() == 3 && !head.empty() && head.front() != '0') t = joined + tail;
    else t = joined + "." + tail;
  }
  // A sign left inside (after the leading run) makes no number, as "5-" does.
  if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
  auto v = compat::numbers::parse_float(t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return negative ? -*v : *v;
}

std::pair<std::optional<double>, std::optional<std::string>> money(std::string_view text) {
  std::string s(crypto_cells::trim_quotes(compat::text::strip_view(text)));
  if (s.empty()) return {};
  static const std::pair<std::string_view, std::string_view> SYMBOLS[] = {
      {"\u20AC", "EUR"}, {"$", "USD"}, {"\u00A3", "GBP"}, {"\u00A5", "JPY"}, {"\u20A3", "CHF"}};
  std::optional<std::string> ccy;
  for (const auto& [symbol, code] : SYMBOLS) {
    if (s.find(symbol) == std::string::npos) continue;
    std::string rest;
    for (std::size_t at = 0;;) {
      const auto hit = s.find(symbol, at);
      rest += s.substr(at, hit - at);
      if (hit == std::string::npos) break;
      at = hit + symbol.size();
    }
    s = std::move(rest);
    ccy = std::string(code);
    break;
  }
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (!letter(s[i]) || !letter(s[i + 1])) continue;
    std::size_t n = 2;
    while (n < 5 && i + n < s.size() && letter(s[i + n])) ++n;
    if (!ccy) ccy = crypto_cells::upper(std::string_view(s).substr(i, n));
    s.erase(i, n);
    break;
  }
  return {number(s), ccy};
}

std::optional<Date> read_date(std::string_view text) {
  const auto s = crypto_cells::trim_quotes(compat::text::strip_view(text));
  if (auto m = date_re().search(s)) {
    const int month = month_of(m->group(1));
    if (month == 0) return std::nullopt;
    return make_day(digits(m->group(3)), month, digits(m->group(2)));
  }
  if (s.size() < 10) return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  return make_day(digits(s.substr(0, 4)), digits(s.substr(5, 2)), digits(s.substr(8, 2)));
}

std::vector<Transaction> parse_revolut_crypto(std::string_view text, std::string_view label) {
  crypto_cells::Table table(parsers::open_source(text), ',');
  const auto col = [&](std::string_view n) { return table.column(n); };
  const auto c_symbol = col("Symbol"), c_type = col("Type"), c_date = col("Date"), c_qty = col("Quantity"),
             c_price = col("Price"), c_value = col("Value"), c_fees = col("Fees");

  std::vector<Transaction> out;
  std::int64_t bad_dates = 0, bad_rows = 0;
  crypto_cells::Tally unknown;

  compat::csv::Row row;
  while (table.next(row)) {
    const std::string coin = crypto_cells::upper(compat::text::strip_view(cell(row, c_symbol)));
    const std::string rtype = crypto_cells::lower(collapse(cell(row, c_type)));
    if (coin.empty() && rtype.empty()) continue;
    const auto d = read_date(cell(row, c_date));
    if (!d) {
      ++bad_dates;
      continue;
    }
    if (rtype == "stake" || rtype == "unstake" || rtype == "staking" || rtype == "unstaking") continue;
    const auto qty = number(cell(row, c_qty));
    if (coin.empty() || !qty) {
      ++bad_rows;
      continue;
    }
    const auto [price, price_ccy] = money(cell(row, c_price));
    const auto [value, value_ccy] = money(cell(row, c_value));
    const auto [fees, fee_ccy] = money(cell(row, c_fees));
    const std::optional<std::string> ccy = value_ccy ? value_ccy : price_ccy ? price_ccy : fee_ccy;
    const double fee = fees.value_or(0.0);
    const double q = std::abs(*qty);

    Transaction t;
    t.date = *d;
    t.source = std::string(label);
    t.broker = "revolut";
    t.kind = "trade";
    t.instrument_key = parsers::xc_key(coin, *d, "revolut");
    t.name = coin;
    json raw = json::object();
    if (rtype == "buy" || rtype == "sell") {
      const bool buy = rtype == "buy";
      t.quantity = buy ? q : -q;
      // Without a Value the cost is quantity times price; with neither the coin moves alone.
      std::optional<double> worth = value;
      if (!worth && price && std::isfinite(q * *price)) worth = q * *price;
      if (worth) {
        const double v = *worth;
        const double amount = buy ? -(v + fee) : v - fee;
        if (!std::isfinite(amount)) {
          ++bad_rows;
          continue;
        }
        t.amount = amount;
        t.currency = ccy;
        t.price = price;
      }
    } else if (rtype == "send" || rtype == "withdraw" || rtype == "withdrawal") {
      t.quantity = -q;
      raw["transfer"] = "withdrawal";
    } else if (rtype == "receive" || rtype == "deposit") {
      t.quantity = q;
      raw["transfer"] = "deposit";
    } else if (rtype.find("reward") != std::string::npos) {
      t.quantity = q;
      raw["reward"] = true;
    } else {
      ++unknown[rtype.empty() ? std::string("(blank)") : rtype];
      continue;
    }
    if (fee != 0.0) {
      const std::optional<std::string> fccy = fee_ccy ? fee_ccy : t.currency;
      raw["feeAmt"] = std::abs(fee);
      raw["feeCcy"] = fccy ? json(*fccy) : json(nullptr);
      if (fccy && *fccy == "EUR") t.fee_eur = -std::abs(fee);
    }
    t.raw = std::move(raw);
    out.push_back(std::move(t));
  }

  json skips = json::object();
  if (bad_dates > 0) skips["dates"] = bad_dates;
  if (bad_rows > 0) skips["rows"] = bad_rows;
  if (!unknown.empty()) skips["types"] = crypto_cells::tally_json(unknown);
  return finish_records(std::move(out), bad_dates, std::move(skips),
                        " dated rows had a readable date \u2014 Revolut writes them as \"May 5, 2020, "
                        "10:10:57 PM\"; re-export the crypto statement without editing it");
}

}  // namespace app::formats::revolut_crypto
