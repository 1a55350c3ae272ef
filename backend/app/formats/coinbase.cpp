#include "app/formats/coinbase.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/opening.hpp"

namespace app::formats::coinbase {

namespace {

using crypto_cells::cell;
using json = nlohmann::ordered_json;

constexpr std::string_view BROKER = "coinbase";
constexpr std::string_view TOTAL = "Total (inclusive of fees and/or spread)";

bool in(std::initializer_list<std::string_view> set, std::string_view code) {
  for (auto c : set)
    if (c == code) return true;
  return false;
}

bool fiat(std::string_view c) { return in({"AUD", "CAD", "CHF", "EUR", "GBP", "JPY", "SGD", "USD"}, c); }
bool stable_usd(std::string_view c) { return in({"DAI", "PYUSD", "USDC", "USDT"}, c); }

std::string_view alias(std::string_view name) {
  if (name == "Spot Price Currency") return "Price Currency";
  if (name == "Spot Price at Transaction") return "Price at Transaction";
  if (name == "Total (inclusive of fees)") return TOTAL;
  if (name == "Fees") return "Fees and/or Spread";
  return name;
}

enum class Kind { none, buy, sell, convert, in, out, income };

Kind kind_of(std::string_view folded) {
  static const std::pair<std::string_view, Kind> KINDS[] = {
      {"buy", Kind::buy},
      {"advanced trade buy", Kind::buy},
      {"advance trade buy", Kind::buy},
      {"pro buy", Kind::buy},
      {"sell", Kind::sell},
      {"advanced trade sell", Kind::sell},
      {"advance trade sell", Kind::sell},
      {"pro sell", Kind::sell},
      {"convert", Kind::convert},
      {"send", Kind::out},
      {"receive", Kind::in},
      {"withdrawal", Kind::out},
      {"deposit", Kind::in},
      {"exchange withdrawal", Kind::out},
      {"exchange deposit", Kind::in},
      {"pro withdrawal", Kind::out},
      {"pro deposit", Kind::in},
      {"staking income", Kind::income},
      {"rewards income", Kind::income},
      {"reward income", Kind::income},
      {"inflation reward", Kind::income},
      {"learning reward", Kind::income},
      {"coinbase earn", Kind::income},
      {"interest", Kind::income},
  };
  for (const auto& [word, kind] : KINDS)
    if (word == folded) return kind;
  return Kind::none;
}

const compat::regex::Regex& converted_re() {
  static const compat::regex::Regex re(
      R"(Converted\s+([\d.,]+)\s+([A-Za-z0-9.\-]+)\s+to\s+([\d.,]+)\s+([A-Za-z0-9.\-]+))",
      compat::regex::IGNORECASE);
  return re;
}

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether the "e" at `i` of `s` starts an exponent: after a digit or point, before digits.
bool exponent_at(std::string_view s, std::size_t i) noexcept {
  if (i == 0 || !(digit(s[i - 1]) || s[i - 1] == '.')) return false;
  std::size_t j = i + 1;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  return j < s.size() && digit(s[j]);
}

struct Cols {
  std::optional<std::size_t> id, stamp, type, asset, qty, price_ccy, price, subtotal, total, fees, notes;
};

struct Coinbase : CsvFormat {
  Coinbase() {
    id = "coinbase";
    label = "Coinbase";
    parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
      return parse_coinbase(text, label);
    };
  }
  bool detect(std::string_view line) const override { return coinbase::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Coinbase>(); }

bool detect(std::string_view first_line) {
  if (delimiter(first_line) != ',') return false;
  const auto names = header_fields(first_line);
  return crypto_cells::has(names, "Transaction Type") && crypto_cells::has(names, "Quantity Transacted");
}

std::optional<double> money(std::string_view text) {
  const auto s = compat::text::strip_view(text);
  std::string mant, exp;
  bool in_exp = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_exp) {
      // The exponent is its sign and digits only; what follows it is dropped like any symbol.
      if (digit(c) || ((c == '+' || c == '-') && exp.empty())) {
        exp += c;
        continue;
      }
      if (c == '.' || c == ',' || c == '-' || c == 'e' || c == 'E') return std::nullopt;
      continue;
    }
    if (digit(c) || c == '.' || c == ',' || c == '-') {
      mant += c;
    } else if ((c == 'e' || c == 'E') && exponent_at(s, i)) {
      in_exp = true;
    }
  }
  if (mant.empty()) return std::nullopt;
  const auto comma = mant.rfind(','), point = mant.rfind('.');
  if (comma != std::string::npos && point != std::string::npos) {
    const char decimal = comma > point ? ',' : '.';
    std::string t;
    for (char c : mant)
      if (c == decimal) t += '.';
      else if (c != ',' && c != '.') t += c;
    mant = std::move(t);
  } else if (comma != std::string::npos) {
    bool groups = true;
    std::size_t start = mant.find(',');
    const std::string_view first = std::string_view(mant).substr(0, start);
    // A lone leading zero is no thousands group: "0,123" is a decimal fraction.
    if (first.find_first_not_of('-') != std::string_view::npos && first.substr(first.find_first_not_of('-')) == "0")
      groups = false;
    while (groups && start != std::string::npos) {
      const auto next = mant.find(',', start + 1);
      const auto len = (next == std::string::npos ? mant.size() : next) - start - 1;
      if (len != 3) groups = false;
      start = next;
    }
    std::string t;
    for (char c : mant)
      if (c != ',') t += c;
      else if (!groups) t += '.';
    mant = std::move(t);
  }
  // Only a leading "-" signs the number; parse_decimal would also take a "+".
  if (mant.empty() || mant.front() == '+') return std::nullopt;
  if (!exp.empty()) mant += "e" + exp;
  return compat::numbers::parse_decimal(mant);
}

std::string glyph_currency(std::initializer_list<std::string_view> cells) {
  static const std::pair<std::string_view, std::string_view> GLYPHS[] = {
      {"\u20AC", "EUR"}, {"\u00A3", "GBP"}, {"\u00A5", "JPY"}, {"\u20B9", "INR"}, {"\u20A9", "KRW"}};
  for (auto c : cells) {
    std::size_t best = std::string_view::npos;
    std::string_view code;
    for (const auto& [glyph, ccy] : GLYPHS)
      if (auto at = c.find(glyph); at < best) {
        best = at;
        code = ccy;
      }
    if (!code.empty()) return std::string(code);
  }
  return {};
}

std::vector<Transaction> parse_coinbase(std::string_view text, std::string_view label) {
  crypto_cells::Table table(parsers::open_source(text), ',');
  // Names are matched trimmed and under their usual spelling; the rightmost of equal names wins.
  const auto col = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto& names = table.names();
    for (std::size_t i = names.size(); i-- > 0;) {
      const auto n = compat::text::strip_view(names[i]);
      if (!n.empty() && alias(n) == name) return i;
    }
    return std::nullopt;
  };
  Cols c{col("ID"),       col("Timestamp"),           col("Transaction Type"), col("Asset"),
         col("Quantity Transacted"), col("Price Currency"), col("Price at Transaction"), col("Subtotal"),
         col(TOTAL),      col("Fees and/or Spread"),  col("Notes")};
  const auto strip = [](std::string_view s) { return compat::text::strip_view(s); };

  std::vector<Transaction> out;
  std::int64_t bad_dates = 0;
  crypto_cells::Tally unknown;

  compat::csv::Row row;
  while (table.next(row)) {
    const auto type_word = strip(cell(row, c.type));
    const auto stamp = strip(cell(row, c.stamp));
    const std::string asset = crypto_cells::upper(strip(cell(row, c.asset)));
    if (type_word.empty() && stamp.empty()) continue;
    const auto day = compat::dates::parse_iso_date(compat::text::prefix(stamp, 10));
    if (!day) {
      ++bad_dates;
      continue;
    }
    const Kind kind = kind_of(crypto_cells::fold(type_word));
    if (kind == Kind::none || asset.empty()) {
      ++unknown[type_word.empty() ? std::string("(blank)") : std::string(type_word)];
      continue;
    }
    const auto note = strip(cell(row, c.notes));
    std::string ccy = crypto_cells::upper(strip(cell(row, c.price_ccy)));
    const std::string symbol = glyph_currency({cell(row, c.total), cell(row, c.price), cell(row, c.subtotal)});
    json raw = json::object();
    raw["id"] = std::string(strip(cell(row, c.id)));
    raw["type"] = std::string(type_word);
    if (!note.empty()) raw["note"] = std::string(note);
    if (ccy.empty()) ccy = symbol;
    else if (!symbol.empty() && symbol != ccy) raw["symbolCurrency"] = symbol;

    const double q = std::abs(money(cell(row, c.qty)).value_or(0.0));
    const auto price = money(cell(row, c.price));
    std::optional<double> total = money(cell(row, c.total));
    if (!total) total = money(cell(row, c.subtotal));
    if (total) total = std::abs(*total);
    const double fee = std::abs(money(cell(row, c.fees)).value_or(0.0));

    const auto trade = [&](std::string_view code, double qty, std::optional<double> p, std::optional<double> amount,
                           std::optional<std::string> currency, double f, json r) {
      Transaction t;
      t.date = *day;
      t.source = std::string(label);
      t.broker = std::string(BROKER);
      t.kind = "trade";
      t.instrument_key = parsers::xc_key(code, *day, BROKER);
      t.name = std::string(code);
      t.quantity = qty;
      if (f != 0.0) {
        if (currency && *currency == "EUR") {
          t.fee_eur = -f;
        } else {
          r["feeAmt"] = f;
          r["feeCcy"] = currency ? json(*currency) : json(nullptr);
        }
      }
      if (amount) {
        r["movesCash"] = true;
        t.amount = amount;
        t.currency = std::move(currency);
        t.price = p;
      }
      t.raw = std::move(r);
      out.push_back(std::move(t));
    };
    const auto negate = [](std::optional<double> v) { return v ? std::optional<double>(-*v) : std::nullopt; };

    switch (kind) {
      case Kind::buy:
        trade(asset, q, price, negate(total), ccy, fee, std::move(raw));
        break;
      case Kind::sell:
        trade(asset, -q, price, total, ccy, fee, std::move(raw));
        break;
      case Kind::income:
        raw["reward"] = true;
        trade(asset, q, {}, {}, {}, 0.0, std::move(raw));
        break;
      case Kind::in:
      case Kind::out: {
        const double sign = kind == Kind::in ? 1.0 : -1.0;
        raw["transfer"] = kind == Kind::in ? "deposit" : "withdrawal";
        if (fiat(asset)) {
          Transaction t;
          t.date = *day;
          t.source = std::string(label);
          t.broker = std::string(BROKER);
          t.kind = "cash";
          t.name = asset;
          t.amount = sign * total.value_or(q);
          t.currency = asset;
          t.raw = std::move(raw);
          out.push_back(std::move(t));
        } else {
          trade(asset, sign * q, {}, {}, {}, 0.0, std::move(raw));
        }
        break;
      }
      case Kind::convert: {
        raw["transfer"] = "convert";
        std::optional<double> got;
        std::string gave_for;
        if (auto m = converted_re().search(note)) {
          got = money(m->group(3));
          gave_for = crypto_cells::upper(m->group(4));
        }
        if (!got || gave_for.empty()) {
          ++unknown[std::string(type_word) + " (unreadable note)"];
          trade(asset, -q, {}, {}, {}, 0.0, std::move(raw));
        } else if (fiat(gave_for)) {
          trade(asset, -q, price, total, ccy, fee, std::move(raw));
        } else if (stable_usd(gave_for)) {
          const double r = *got;
          std::optional<double> unit;
          // A price beyond the range of numbers is no price.
          if (q != 0.0 && std::isfinite(r / q)) unit = r / q;
          trade(asset, -q, unit, r, "USD", fee, raw);
          trade(gave_for, r, 1.0, -r, "USD", 0.0, std::move(raw));
        } else {
          json first = raw, second = std::move(raw);
          first["qAsset"] = gave_for;
          first["qQty"] = *got;
          second["qAsset"] = asset;
          second["qQty"] = -q;
          trade(asset, -q, {}, {}, {}, 0.0, std::move(first));
          trade(gave_for, *got, {}, {}, {}, 0.0, std::move(second));
        }
        break;
      }
      case Kind::none:
        break;
    }
  }

  // The counts go on the earliest parsed record, before opening records are added ahead of it.
  json skips = json::object();
  if (bad_dates > 0) skips["dates"] = bad_dates;
  if (!unknown.empty()) skips["types"] = crypto_cells::tally_json(unknown);
  return parsers::with_opening_balances(
      finish_records(std::move(out), bad_dates, std::move(skips),
                     " dated rows had a readable date \u2014 Coinbase writes them as YYYY-MM-DD HH:mm:ss "
                     "UTC; download the transaction history report again without editing it"),
      label, BROKER);
}

}  // namespace app::formats::coinbase
