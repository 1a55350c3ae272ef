#include "app/formats/delta.hpp"

#include <algorithm>
#include <cmath>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/common.hpp"

namespace app::formats::delta {

namespace {

using crypto_cells::cell;
using json = nlohmann::ordered_json;

bool in(std::initializer_list<std::string_view> set, std::string_view code) {
  for (auto c : set)
    if (c == code) return true;
  return false;
}

bool fiat(std::string_view c) {
  return in({"AED", "AUD", "BGN", "BRL", "CAD", "CHF", "CNY", "CZK", "DKK", "EUR", "GBP", "HKD",
             "HRK", "HUF", "IDR", "ILS", "INR", "JPY", "KRW", "MXN", "MYR", "NOK", "NZD", "PHP",
             "PLN", "RON", "RUB", "SAR", "SEK", "SGD", "THB", "TRY", "TWD", "UAH", "USD", "ZAR"},
            c);
}
bool stable_usd(std::string_view c) { return in({"BUSD", "DAI", "FDUSD", "PYUSD", "TUSD", "USDC", "USDS", "USDT"}, c); }

constexpr std::string_view EARNED[] = {"dividend", "staking", "mining", "interest", "reward",
                                       "airdrop",  "earn",    "fork",   "cashback", "rebate"};

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::string asset_class(std::string_view code, std::string_view declared) {
  const std::string dec = crypto_cells::upper(compat::text::strip_view(declared));
  if (dec == "FIAT") return "FIAT";
  if (dec.empty()) return fiat(code) ? "FIAT" : "CRYPTO";
  if (dec == "CRYPTO") return "CRYPTO";
  return "STOCK";
}

std::optional<std::pair<std::string, std::string>> split_code_name(std::string_view text) {
  const auto i = text.find('(');
  const auto j = text.rfind(')');
  if (i == std::string_view::npos || j == std::string_view::npos || j < i) return std::nullopt;
  if (!compat::text::strip_view(text.substr(j + 1)).empty()) return std::nullopt;
  const auto code = compat::text::strip_view(text.substr(0, i));
  if (code.empty() || code.find(')') != std::string_view::npos) return std::nullopt;
  for (char32_t c : compat::text::to_u32(code))
    if (compat::text::is_space(c)) return std::nullopt;
  const auto inner = text.substr(i + 1, j - i - 1);
  const auto name = compat::text::strip_view(inner);
  if (!name.empty()) {
    if (name.find('\n') != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(code), std::string(name));
  }
  auto rest = inner;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  // The name is then the last character alone.
  const auto u = compat::text::to_u32(rest);
  return std::make_pair(std::string(code), compat::text::to_utf8(std::u32string_view(u).substr(u.size() - 1)));
}

struct Delta : CsvFormat {
  Delta() {
    id = "delta";
    label = "Delta";
    parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
      return parse_delta(text, label);
    };
  }
  bool detect(std::string_view line) const override { return delta::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Delta>(); }

bool detect(std::string_view first_line) {
  const auto names = header_fields(first_line);
  return crypto_cells::has(names, "Way") && crypto_cells::has(names, "Base type") &&
         crypto_cells::has(names, "Base amount");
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
  // Thousands commas: after a digit, before exactly three digits that end the text or a non-digit
  // run. A lone "0" before the comma is no group of its own: "0,123" is a fraction.
  std::string u;
  u.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == ',' && i > 0 && digit(t[i - 1]) && i + 3 < t.size() && digit(t[i + 1]) && digit(t[i + 2]) && digit(t[i + 3]) && (i + 4 == t.size() || !digit(t[i + 4]))) {
      const bool lone_zero = t[i - 1] == '0' && (i == 1 || !digit(t[i - 2]));
      if (!lone_zero) continue;
    }
    u += t[i];
  }
  if (auto v = compat::numbers::parse_decimal(u)) return v;
  if (std::count(u.begin(), u.end(), ',') == 1) {
    u[u.find(',')] = '.';
    return compat::numbers::parse_decimal(u);
  }
  return std::nullopt;
}

std::pair<std::string, std::string> code_name(std::string_view cell_text) {
  const auto s = crypto_cells::trim_quotes(compat::text::strip_view(cell_text));
  if (s.empty()) return {};
  if (auto split = split_code_name(s)) return {crypto_cells::upper(split->first), std::move(split->second)};
  return {crypto_cells::upper(s), std::string(s)};
}

std::optional<Date> day(std::string_view text) {
  const auto head = compat::text::prefix(compat::text::strip_view(text), 10);
  if (head.size() < 8 || !digit(head[0]) || !digit(head[1]) || !digit(head[2]) || !digit(head[3]) || head[4] != '-')
    return std::nullopt;
  // The export's own "YYYY-MM-DD" needs no layout matching.
  if (head.size() == 10 && head[7] == '-') return compat::dates::parse_iso_date(head);
  auto dt = compat::dates::strptime(head, "%Y-%m-%d");
  if (!dt) return std::nullopt;
  return dt->date();
}

std::vector<Transaction> parse_delta(std::string_view text, std::string_view label) {
  const auto body = parsers::open_source(text);
  crypto_cells::Table table(body, delimiter(compat::csv::first_line(body)), crypto_cells::Names::cleaned);
  const auto col = [&](std::string_view n) { return table.column(n); };
  const auto c_way = col("Way"), c_date = col("Date"), c_exchange = col("Exchange"), c_broker = col("Broker"),
             c_base_amount = col("Base amount"), c_base_ccy = col("Base currency (name)"), c_base_type = col("Base type"),
             c_quote_amount = col("Quote amount"), c_quote_ccy = col("Quote currency"), c_fee_amount = col("Fee amount"),
             c_fee_ccy = col("Fee currency (name)"), c_from = col("Sent/Received from"), c_to = col("Sent to");
  const auto strip = [](std::string_view s) { return std::string(compat::text::strip_view(s)); };
  const auto given = [](const std::optional<double>& v) { return v && *v != 0.0; };

  std::vector<Transaction> txs;
  std::int64_t rows = 0, bad_dates = 0, bad_rows = 0;
  crypto_cells::Tally unknown;

  compat::csv::Row row;
  while (table.next(row)) {
    const std::string way = crypto_cells::upper(compat::text::strip_view(cell(row, c_way)));
    if (way.empty()) continue;
    ++rows;
    const auto d = day(cell(row, c_date));
    if (!d) {
      ++bad_dates;
      continue;
    }
    if (!in({"BUY", "SELL", "DEPOSIT", "WITHDRAW", "DIVIDEND"}, way)) {
      ++unknown[way];
      continue;
    }
    const std::string venue = strip(cell(row, c_exchange));
    const std::string broker_col = strip(cell(row, c_broker));
    const auto base_qty = number(cell(row, c_base_amount));
    const auto [base_code, base_name] = code_name(cell(row, c_base_ccy));
    const std::string base_cls = asset_class(base_code, cell(row, c_base_type));
    const auto quote_qty = number(cell(row, c_quote_amount));
    const auto [quote_code, quote_name] = code_name(cell(row, c_quote_ccy));
    const std::string quote_cls = quote_code.empty() ? std::string() : asset_class(quote_code, "");
    const auto fee_qty = number(cell(row, c_fee_amount));
    const auto [fee_code, fee_name] = code_name(cell(row, c_fee_ccy));
    json prov = json::object();
    prov["way"] = way;
    if (!venue.empty()) prov["exchange"] = venue;
    if (!broker_col.empty()) prov["broker"] = broker_col;

    const auto key_of = [&](const std::string& code, const std::string& cls) -> std::string {
      if (cls == "FIAT") return {};
      if (cls == "CRYPTO") return parsers::xc_key(code, *d, venue);
      return code;
    };
    const auto record = [&](std::string kind) {
      Transaction t;
      t.date = *d;
      t.source = std::string(label);
      t.broker = "delta";
      t.kind = std::move(kind);
      return t;
    };
    const auto leg = [&](const std::string& code, const std::string& name, const std::string& cls, double qty,
                         std::optional<double> price = {}, std::optional<std::string> ccy = {},
                         std::optional<double> amount = {}, json own = json::object()) {
      json raw = prov;
      for (auto& [k, v] : own.items()) raw[k] = v;
      if (cls == "FIAT") {
        Transaction t = record("cash");
        t.name = code;
        t.amount = amount;
        t.currency = code;
        t.raw = std::move(raw);
        txs.push_back(std::move(t));
        return;
      }
      Transaction t = record("trade");
      t.instrument_key = key_of(code, cls);
      t.name = name.empty() ? code : name;
      t.quantity = qty;
      t.price = price;
      t.currency = std::move(ccy);
      t.amount = amount;
      t.raw = std::move(raw);
      txs.push_back(std::move(t));
    };

    if (way == "BUY" || way == "SELL") {
      if (!base_qty || base_code.empty()) {
        ++bad_rows;
        continue;
      }
      const double sign = way == "BUY" ? 1.0 : -1.0;
      std::optional<std::string> ccy;
      std::optional<double> cash;
      if (given(quote_qty) && quote_cls == "FIAT") {
        ccy = quote_code;
        cash = -sign * *quote_qty;
      } else if (given(quote_qty) && stable_usd(quote_code)) {
        ccy = "USD";
        cash = -sign * *quote_qty;
      }
      std::optional<double> price;
      if (ccy && given(base_qty)) {
        price = std::abs(*quote_qty / *base_qty);
        if (!std::isfinite(*price)) price.reset();  // beyond the range of numbers: no price
      }
      json base_raw = json::object();
      const bool quoted = given(quote_qty) && !quote_code.empty();
      if (quoted && !ccy) {
        base_raw["qAsset"] = quote_code;
        base_raw["qQty"] = -sign * *quote_qty;
      }
      leg(base_code, base_name, base_cls, sign * *base_qty, price, ccy,
          base_cls == "FIAT" ? std::optional<double>(sign * *base_qty) : cash, std::move(base_raw));
      if (quoted) {
        if (quote_cls == "FIAT") {
          leg(quote_code, quote_name, quote_cls, 0.0, {}, {}, cash);
        } else if (stable_usd(quote_code)) {
          leg(quote_code, quote_name, quote_cls, -sign * *quote_qty, 1.0, std::string("USD"), sign * *quote_qty);
        } else {
          leg(quote_code, quote_name, quote_cls, -sign * *quote_qty, {}, {}, {},
              json::object({{"qAsset", quote_code}, {"qQty", sign * *quote_qty}}));
        }
      }
    } else if (way == "DEPOSIT" || way == "WITHDRAW") {
      if (!base_qty || base_code.empty()) {
        ++bad_rows;
        continue;
      }
      const double sign = way == "DEPOSIT" ? 1.0 : -1.0;
      const std::string whence = strip(cell(row, c_from)), whither = strip(cell(row, c_to));
      json own = json::object();
      if (!whence.empty()) own["from"] = whence;
      if (!whither.empty()) own["to"] = whither;
      bool earned = false;
      if (way == "DEPOSIT") {
        const std::string low = crypto_cells::lower(whence);
        for (auto w : EARNED)
          if (low.find(w) != std::string::npos) earned = true;
      }
      if (earned) own["reward"] = true;
      else own["transfer"] = sign > 0 ? "deposit" : "withdrawal";
      leg(base_code, base_name, base_cls, sign * *base_qty, {}, {},
          base_cls == "FIAT" ? std::optional<double>(sign * *base_qty) : std::nullopt, std::move(own));
    } else {  // DIVIDEND
      if (given(quote_qty) && quote_cls == "FIAT") {
        Transaction t = record("dividend");
        t.instrument_key = key_of(base_code, base_cls);
        t.name = base_name.empty() ? base_code : base_name;
        t.amount = *quote_qty;
        t.currency = quote_code;
        t.raw = prov;
        txs.push_back(std::move(t));
      } else if (given(quote_qty) && !quote_code.empty()) {
        leg(quote_code, quote_name, quote_cls, *quote_qty, {}, {}, {}, json::object({{"reward", true}}));
      }
      if (given(base_qty) && base_cls != "FIAT")
        leg(base_code, base_name, base_cls, *base_qty, {}, {}, {}, json::object({{"reward", true}}));
    }

    if (given(fee_qty) && !fee_code.empty()) {
      const double f = *fee_qty;
      if (asset_class(fee_code, "") == "FIAT") {
        leg(fee_code, fee_name, "FIAT", 0.0, {}, {}, -f,
            json::object({{"fee", true}, {"feeAmt", f}, {"feeCcy", fee_code}}));
      } else if (stable_usd(fee_code)) {
        leg(fee_code, fee_name, "CRYPTO", -f, 1.0, std::string("USD"), {},
            json::object({{"fee", true}, {"feeAmt", f}, {"feeCcy", "USD"}}));
      } else {
        leg(fee_code, fee_name, "CRYPTO", -f, {}, {}, {}, json::object({{"fee", true}}));
      }
    }
  }

  json skips = json::object();
  if (bad_dates > 0) skips["dates"] = bad_dates;
  if (bad_rows > 0) skips["amounts"] = bad_rows;
  if (!unknown.empty()) skips["ways"] = crypto_cells::tally_json(unknown);
  return finish_records(std::move(txs), rows, std::move(skips),
                        " rows in this Delta export could be read \u2014 check it was exported from Delta as "
                        "CSV");
}

}  // namespace app::formats::delta
