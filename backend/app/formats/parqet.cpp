#include "app/formats/parqet.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/numbers.hpp"

namespace app::formats::parqet {

namespace {

struct TradeType {
  std::string_view key;
  double sign;
};
constexpr TradeType TRADE_TYPES[] = {{"buy", 1.0}, {"kauf", 1.0}, {"sell", -1.0}, {"verkauf", -1.0}};
constexpr std::string_view DIVIDEND_TYPES[] = {"dividend", "dividende"};
struct CashType {
  std::string_view key;
  std::string_view flow;
  double sign;
};
constexpr CashType CASH_TYPES[] = {
    {"deposit", "deposit", 1.0},       {"einzahlung", "deposit", 1.0},    {"einlage", "deposit", 1.0},
    {"withdrawal", "withdrawal", -1.0}, {"auszahlung", "withdrawal", -1.0}, {"entnahme", "withdrawal", -1.0},
    {"interest", "interest", 1.0},     {"zinsen", "interest", 1.0},
};

constexpr std::string_view REFUSAL =
    " rows in this Parqet export could be read \u2014 export it again from Parqet unedited; a spreadsheet re-save "
    "can change both the dates and the decimal separator";

template <class T, std::size_t N>
const T* lookup(const T (&table)[N], std::string_view key) {
  for (const auto& e : table)
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace

Parqet::Parqet() {
  id = "parqet";
  label = "Parqet";
  docs_anchor = "";
  parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
    return parse_parqet(text, label);
  };
}

bool Parqet::detect(std::string_view first_line) const {
  if (delimiter(first_line) != ';') return false;
  bool gains = false, period = false, holding = false;
  for (const auto& f : header_fields(first_line)) {
    gains = gains || f == "realizedgains";
    period = period || f == "avgholdingperiod";
    holding = holding || f == "holdingname";
  }
  return gains && period && holding;
}

void register_formats(Registry& into) { into.register_format<Parqet>(); }

std::optional<double> de_float(std::string_view cell) { return parsers::last_mark_float(cell); }

std::optional<parsers::Date> row_date(std::string_view date_cell, std::string_view datetime_cell) {
  if (auto dt = compat::dates::strptime(compat::text::strip_view(date_cell), "%d.%m.%Y")) return dt->date();
  const auto head = compat::text::strip_view(compat::text::prefix(datetime_cell, 10));
  if (auto dt = compat::dates::strptime(head, "%Y-%m-%d")) return dt->date();
  return std::nullopt;
}

std::vector<Transaction> parse_parqet(std::string_view text, std::string_view label) {
  compat::csv::Reader reader(parsers::open_source(text), compat::csv::Dialect{.delimiter = ';'});
  compat::csv::Row row;
  if (!next_capped(reader, row)) return {};
  const auto cols = Columns::of_header(row, lower_name);
  const auto cell = [&](std::string_view name) { return cols.cell(row, name); };

  std::vector<Transaction> out;
  Skips skips;
  std::size_t seen = 0;
  while (next_capped(reader, row)) {
    if (cols.blank(row)) continue;
    ++seen;
    const auto type_text = cell("type");
    const auto key = lower_text(type_text);
    const auto day = row_date(cell("date"), cell("datetime"));
    if (!day) {
      ++skips.dates;
      continue;
    }
    const auto amount_cell = de_float(cell("amount"));
    const auto shares_cell = de_float(cell("shares"));
    const double amount = amount_cell.value_or(0.0);
    const double tax = de_float(cell("tax")).value_or(0.0);
    const double fee = de_float(cell("fee")).value_or(0.0);
    const double shares = shares_cell.value_or(0.0);
    const auto price = de_float(cell("price"));
    const auto currency_cell = cell("currency");
    const std::optional<std::string> currency =
        currency_cell.empty() ? std::nullopt : std::optional(parsers::strip_upper(currency_cell));
    const bool eur = currency == "EUR";
    const auto identifier = cell("identifier");
    std::string name(cell("holdingname"));
    if (name.empty()) name = cell("holdingnickname");
    if (name.empty()) name = identifier;
    const auto asset_type = cell("assettype");
    const std::string instrument = lower_text(asset_type).find("crypto") != std::string::npos
                                       ? parsers::xc_key(identifier, *day, cell("exchange"))
                                       : std::string(identifier);

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = "parqet";
    t.name = std::move(name);
    t.currency = currency;
    auto& raw = t.raw;
    raw["parqetType"] = type_text;
    const std::pair<const char*, std::string_view> copied[] = {
        {"parqetBroker", cell("broker")}, {"wkn", cell("wkn")},           {"exchange", cell("exchange")},
        {"assetType", asset_type},        {"utcDatetime", cell("datetime")}, {"originalCurrency", cell("originalcurrency")},
    };
    for (const auto& [k, v] : copied)
      if (!v.empty()) raw[k] = v;
    if (amount != 0.0) raw["grossAmount"] = amount;
    if (tax != 0.0) raw["tax"] = tax;
    if (auto gains = de_float(cell("realizedgains"))) raw["realizedGains"] = *gains;
    if (auto period = de_float(cell("avgholdingperiod")); period && *period != 0.0) raw["avgHoldingPeriod"] = *period;
    if (auto rate = de_float(cell("fxrate")); rate && *rate != 0.0) raw["fxRate"] = *rate;
    if (fee != 0.0) {
      if (eur) {
        t.fee_eur = -std::fabs(fee);
      } else {
        raw["feeAmt"] = std::fabs(fee);
        raw["feeCcy"] = currency.value_or("EUR");
      }
    }

    double booked = 0.0;
    if (const auto* trade = lookup(TRADE_TYPES, key)) {
      if (instrument.empty()) {
        ++skips.instrument;
        continue;
      }
      booked = trade->sign > 0 ? -(amount + fee + tax) : amount - fee - tax;
      // A trade needs both its amount and its shares: either alone would book a free buy or cash
      // moved for nothing.
      if (!amount_cell || !shares_cell || shares == 0.0 || !std::isfinite(booked)) {
        ++skips.units;
        continue;
      }
      t.kind = "trade";
      t.instrument_key = instrument;
      t.quantity = trade->sign * std::fabs(shares);
      t.price = price;
    } else if (std::find(std::begin(DIVIDEND_TYPES), std::end(DIVIDEND_TYPES), key) != std::end(DIVIDEND_TYPES)) {
      if (instrument.empty()) {
        ++skips.instrument;
        continue;
      }
      booked = amount - tax - fee;
      if (!std::isfinite(booked)) {
        ++skips.units;
        continue;
      }
      t.kind = "dividend";
      t.instrument_key = instrument;
      if (price) raw["perShare"] = *price;
      if (shares != 0.0) raw["shares"] = shares;
    } else if (const auto* cash = lookup(CASH_TYPES, key)) {
      t.kind = "cash";
      if (cash->flow == "interest") {
        // Interest keeps the file's sign: a negative rate is money the account paid, not earned.
        booked = amount;
        raw["income"] = true;
      } else {
        booked = cash->sign * std::fabs(amount);
        raw["transfer"] = cash->flow;
      }
    } else {
      skips.type(type_text);
      continue;
    }
    t.amount = booked;
    if (eur) t.amount_eur = booked;
    out.push_back(std::move(t));
  }
  return finish(std::move(out), seen, skips, REFUSAL);
}

}  // namespace app::formats::parqet
