#include "app/parsers/binance_trades.hpp"

#include <algorithm>

#include "app/compat/csv.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/opening.hpp"

namespace app::parsers {

namespace {

bool is_stable(std::string_view code) { return in_set(STABLE_USD, code) || code == "BUSD" || code == "DAI"; }

// Length in bytes of the white space at the start of `s` (Unicode white space, as \s matches).
std::size_t space_run(std::string_view s) {
  std::size_t stripped = compat::text::lstrip_view(s).size();
  return s.size() - stripped;
}

std::string without_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ',') out += c;
  return out;
}

}  // namespace

bool detect_binance(std::string_view header_line) {
  return header_line.find("Pair") != std::string_view::npos &&
         header_line.find("Executed") != std::string_view::npos;
}

std::pair<std::optional<double>, std::string> qty_asset(std::string_view cell) {
  const auto s = compat::text::strip_view(cell);
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == ',')) ++i;
  if (i == 0) return {std::nullopt, {}};
  const auto number = s.substr(0, i);
  auto rest = s.substr(i);
  rest.remove_prefix(space_run(rest));
  for (char c : rest)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {std::nullopt, {}};
  auto v = compat::numbers::parse_decimal(without_commas(number));
  if (!v) return {std::nullopt, {}};
  return {*v, std::string(rest)};
}

std::vector<Transaction> parse_binance(std::string_view text, std::string_view label) {
  compat::csv::DictReader reader(open_source(text));
  compat::csv::KeyedRow row;
  std::vector<Transaction> out;
  // Rows that hold data but do not read are tallied for the refusal of a file that yields
  // nothing: the first such row says what was not understood.
  std::size_t data_rows = 0;
  std::string first_miss;
  const auto miss = [&](std::string why) {
    if (first_miss.empty()) first_miss = std::move(why);
  };
  while (next_capped(reader, row)) {
    if (!holds_data(row)) continue;
    ++data_rows;
    // Exports name the time column "Date(UTC)"; some tools write a "Time" column instead.
    auto time = compat::text::strip_view(row.get("Time"));
    if (time.empty()) time = compat::text::strip_view(row.get("Date(UTC)"));
    if (time.empty()) {
      miss("it has no time");
      continue;
    }
    const auto day = day_of_stamp(time);
    if (!day) {
      miss("its time " + quoted_cell(time) + " is not a date and time such as 2025-11-11 13:06:16");
      continue;
    }
    const auto [base_qty, base] = qty_asset(row.get("Executed"));
    const auto [quote_qty, quote] = qty_asset(row.get("Amount"));
    const auto [fee_qty, fee_asset] = qty_asset(row.get("Fee"));
    const std::string side = strip_upper(row.get("Side"));
    std::optional<double> price = compat::numbers::parse_decimal(without_commas(row.get("Price")));
    if (price && *price == 0.0) price.reset();
    if (!base_qty || !quote_qty || (side != "BUY" && side != "SELL")) {
      if (!base_qty) miss("its Executed " + quoted_cell(row.get("Executed")) + " is not a quantity and asset such as 0.5BTC");
      else if (!quote_qty) miss("its Amount " + quoted_cell(row.get("Amount")) + " is not a quantity and asset such as 10000USDT");
      else miss("its Side " + quoted_cell(row.get("Side")) + " is neither BUY nor SELL");
      continue;
    }

    const double sign = side == "BUY" ? 1.0 : -1.0;
    const bool quote_stable = is_stable(quote);
    std::optional<std::string> quote_ccy;
    if (quote_stable) quote_ccy = "USD";
    else if (in_set(BINANCE_FIAT, quote)) quote_ccy = quote;

    auto record = [&](std::string kind) {
      Transaction t;
      t.date = *day;
      t.source = std::string(label);
      t.broker = "binance";
      t.kind = std::move(kind);
      return t;
    };
    auto cash = [&](const std::string& ccy, double amount) {
      Transaction t = record("cash");
      t.name = ccy;
      t.amount = amount;
      t.currency = ccy;
      return t;
    };
    auto leg = [&](const std::string& asset, double qty, std::optional<double> price_,
                   std::optional<std::string> ccy, std::optional<double> amount) {
      Transaction t = record("trade");
      t.instrument_key = xc_key(asset, *day, "binance");
      t.name = asset;
      t.quantity = qty;
      t.amount = amount;
      t.currency = std::move(ccy);
      t.price = price_;
      return t;
    };

    if (in_set(BINANCE_FIAT, base)) {
      out.push_back(cash(base, sign * *base_qty));
    } else if (quote_ccy) {
      out.push_back(leg(base, sign * *base_qty, price, quote_ccy, -sign * *quote_qty));
    } else {
      auto t = leg(base, sign * *base_qty, std::nullopt, std::nullopt, std::nullopt);
      t.raw = {{"qAsset", quote}, {"qQty", -sign * *quote_qty}};
      out.push_back(std::move(t));
    }

    if (in_set(BINANCE_FIAT, quote)) {
      out.push_back(cash(quote, -sign * *quote_qty));
    } else if (quote_stable) {
      out.push_back(leg(quote, -sign * *quote_qty, 1.0, std::string("USD"), sign * *quote_qty));
    } else {
      auto t = leg(quote, -sign * *quote_qty, std::nullopt, std::nullopt, std::nullopt);
      t.raw = {{"qAsset", quote}, {"qQty", sign * *quote_qty}};
      out.push_back(std::move(t));
    }

    if (fee_qty && *fee_qty != 0.0) {
      if (in_set(BINANCE_FIAT, fee_asset)) {
        auto t = cash(fee_asset, -*fee_qty);
        t.raw = {{"feeAmt", *fee_qty}, {"feeCcy", fee_asset}};
        out.push_back(std::move(t));
      } else if (is_stable(fee_asset)) {
        auto t = leg(fee_asset, -*fee_qty, 1.0, std::string("USD"), std::nullopt);
        t.raw = {{"feeAmt", *fee_qty}, {"feeCcy", "USD"}};
        out.push_back(std::move(t));
      } else if (!fee_asset.empty()) {
        out.push_back(leg(fee_asset, -*fee_qty, std::nullopt, std::nullopt, std::nullopt));
      }
    }
  }
  if (out.empty() && data_rows > 0) {
    const auto& names = reader.fieldnames();
    const bool time_column =
        names && std::any_of(names->begin(), names->end(),
                             [](const std::string& n) { return n == "Date(UTC)" || n == "Time"; });
    if (!time_column)
      throw ImportRefused("This Binance trade history has no \"Date(UTC)\" or \"Time\" column, so none of its " +
                          std::to_string(data_rows) + " rows could be read.");
    throw ImportRefused("None of the " + std::to_string(data_rows) +
                        " rows of this Binance trade history could be read; the first: " + first_miss + ".");
  }
  sort_by_date(out);
  return with_opening_balances(std::move(out), label, "binance");
}

std::vector<Transaction> read_binance(std::string_view text, std::string_view label, const ParserOptions&) {
  return claimed(parse_binance(text, label), "Binance");
}

}  // namespace app::parsers
