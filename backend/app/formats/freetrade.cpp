#include "app/formats/freetrade.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"

namespace app::formats::freetrade {

namespace {

using parsers::Date;

constexpr std::string_view ADVICE =
    "Freetrade export could be read \u2014 export it again from the Freetrade app (Account -> Activity -> Export) "
    "unedited; a spreadsheet re-save can change both the timestamps and the column names";

struct CashType {
  std::string_view type;
  std::string_view marker;
  double sign;
};
constexpr std::array<CashType, 3> CASH_TYPES{{
    {"TOP_UP", "deposit", 1.0},
    {"WITHDRAWAL", "withdrawal", -1.0},
    {"INTEREST_FROM_CASH", "income", 1.0},
}};

// A row by trimmed header name; of two names that trim alike the later column stands.
class Cells {
 public:
  void bind(const compat::csv::KeyedRow& row) {
    if (at_.empty() && !row.keys().empty()) {
      for (std::size_t i = 0; i < row.keys().size(); ++i) at_[std::string(compat::text::strip_view(row.keys()[i]))] = i;
      for (const auto& [name, i] : at_) winners_.push_back(i);
    }
    row_ = &row;
  }
  // The trimmed cell; empty when the column or the cell is missing.
  std::string_view get(std::string_view name) const {
    const auto it = at_.find(std::string(name));
    if (it == at_.end()) return {};
    const auto& v = row_->values()[it->second];
    return v ? compat::text::strip_view(*v) : std::string_view{};
  }
  bool blank() const {
    for (auto i : winners_)
      if (const auto& v = row_->values()[i]; v && !compat::text::strip_view(*v).empty()) return false;
    return true;
  }

 private:
  std::unordered_map<std::string, std::size_t> at_;
  std::vector<std::size_t> winners_;
  const compat::csv::KeyedRow* row_ = nullptr;
};

std::optional<std::string> upper_or_none(std::string_view cell) {
  if (cell.empty()) return std::nullopt;
  return parsers::strip_upper(cell);
}

}  // namespace

std::optional<double> ft_float(std::optional<std::string_view> cell) {
  std::string s(unquote(cell.value_or(std::string_view{})));
  if (s.empty()) return std::nullopt;
  std::erase(s, ',');
  return compat::numbers::parse_decimal(s);
}

std::optional<Date> timestamp_day(std::string_view cell) {
  return parsers::day_of_prefix(compat::text::strip_view(cell));
}

bool detect_freetrade(std::string_view header_line) {
  if (delimiter(header_line) != ',') return false;
  const auto fields = header_fields(header_line);
  const auto has = [&](std::string_view n) { return std::find(fields.begin(), fields.end(), n) != fields.end(); };
  return has("Account Currency") && has("Price per Share in Account Currency") && has("Dividend Ex Date");
}

std::vector<Transaction> parse_freetrade(std::string_view text, std::string_view label) {
  compat::csv::DictReader reader(parsers::open_source(text));
  compat::csv::KeyedRow row;
  Cells cells;

  std::vector<Transaction> txs;
  std::map<std::string, std::size_t> unknown;
  std::size_t seen_rows = 0, documents = 0, bad_dates = 0, no_direction = 0, no_instrument = 0, no_units = 0,
              bad_numbers = 0;

  while (parsers::next_capped(reader, row)) {
    cells.bind(row);
    if (cells.blank()) continue;
    ++seen_rows;

    const std::string type_text(cells.get("Type"));
    const std::string type_key = parsers::strip_upper(type_text);
    if (type_key == "MONTHLY_STATEMENT") {
      ++documents;
      continue;
    }
    const bool trade = type_key == "ORDER" || type_key == "FREESHARE_ORDER";
    const bool free_share = type_key == "FREESHARE_ORDER";
    const bool dividend = type_key == "DIVIDEND" || type_key == "PROPERTY";
    const auto cash = std::find_if(CASH_TYPES.begin(), CASH_TYPES.end(),
                                   [&](const CashType& c) { return c.type == type_key; });
    if (!trade && !dividend && cash == CASH_TYPES.end()) {
      tally_text(unknown, type_text);
      continue;
    }
    const auto date = timestamp_day(cells.get("Timestamp"));
    if (!date) {
      ++bad_dates;
      continue;
    }

    const auto currency = upper_or_none(cells.get("Account Currency"));
    const auto instr_ccy = upper_or_none(cells.get("Instrument Currency"));
    const auto total_read = ft_float(cells.get("Total Amount"));
    const double total = total_read.value_or(0.0);
    const auto quantity_read = ft_float(cells.get("Quantity"));
    const double quantity = quantity_read.value_or(0.0);
    auto price = ft_float(cells.get("Price per Share in Account Currency"));
    const auto instr_price = ft_float(cells.get("Price per Share"));
    if (!price && instr_ccy && instr_ccy == currency) price = instr_price;
    const double stamp = ft_float(cells.get("Stamp Duty")).value_or(0.0);
    const double fx_fee = ft_float(cells.get("FX Fee Amount")).value_or(0.0);
    const std::string isin(cells.get("ISIN"));
    const std::string ticker(cells.get("Ticker"));
    std::string key = !isin.empty() ? isin : ticker;
    std::string name(cells.get("Title"));
    if (name.empty()) name = !ticker.empty() ? ticker : key;
    const double costs = std::fabs(stamp) + std::fabs(fx_fee);
    if (!std::isfinite(costs)) {
      // Two finite fee cells whose sum leaves the numbers: no fee can be booked for the row.
      ++bad_numbers;
      continue;
    }

    auto raw = nlohmann::ordered_json::object();
    raw["freetradeType"] = type_text;
    for (auto [column, k] : {std::pair{"Order ID", "orderId"}, {"Order Type", "orderType"}, {"Venue", "venue"},
                             {"Ticker", "ticker"}, {"Timestamp", "timestamp"}})
      if (auto v = cells.get(column); !v.empty()) raw[k] = v;
    if (instr_ccy && instr_ccy != currency) {
      raw["instrumentCcy"] = *instr_ccy;
      if (instr_price) raw["instrumentPrice"] = *instr_price;
      if (auto v = ft_float(cells.get("Total Shares Amount")); v && *v != 0.0) raw["instrumentAmount"] = *v;
    }
    for (auto [column, k] : {std::pair{"FX Rate", "fxRate"}, {"Base FX Rate", "baseFxRate"}, {"FX Fee (BPS)", "fxFeeBps"}})
      if (auto v = ft_float(cells.get(column)); v && *v != 0.0) raw[k] = *v;
    if (stamp != 0.0) raw["stampDuty"] = std::fabs(stamp);
    if (fx_fee != 0.0) raw["fxFeeAmt"] = std::fabs(fx_fee);
    std::optional<double> fee_eur;
    if (costs != 0.0 && currency == "EUR") {
      fee_eur = -costs;
    } else if (costs != 0.0) {
      raw["feeAmt"] = costs;
      raw["feeCcy"] = currency.value_or("GBP");
    }

    Transaction t;
    t.date = *date;
    t.source = std::string(label);
    t.broker = "freetrade";
    t.name = name;
    t.currency = currency;
    t.fee_eur = fee_eur;
    if (trade) {
      if (key.empty()) {
        ++no_instrument;
        continue;
      }
      const auto side = parsers::strip_upper(cells.get("Buy / Sell"));
      double sign = 0.0;
      if (side.starts_with("BUY")) {
        sign = 1.0;
      } else if (side.starts_with("SELL")) {
        sign = -1.0;
      } else {
        ++no_direction;
        continue;
      }
      // An order without units, or a paid order without a total, would move cash for no shares
      // or shares for no cash.
      if (!quantity_read || quantity == 0.0 || (!free_share && !total_read)) {
        ++no_units;
        continue;
      }
      t.kind = "trade";
      t.instrument_key = key;
      t.quantity = sign * std::fabs(quantity);
      if (free_share) {
        raw["reward"] = "freeshare";
        if (total != 0.0) raw["awardValue"] = std::fabs(total);
        t.amount = 0.0;
      } else {
        t.amount = sign > 0 ? -std::fabs(total) : std::fabs(total);
        t.price = price;
      }
    } else if (dividend) {
      if (key.empty()) {
        ++no_instrument;
        continue;
      }
      t.kind = "dividend";
      t.instrument_key = key;
      t.amount = std::fabs(total);
      if (quantity != 0.0) raw["shares"] = quantity;
      if (auto v = ft_float(cells.get("Dividend Amount Per Share"))) raw["perShare"] = *v;
      if (auto v = cells.get("Dividend Ex Date"); !v.empty()) raw["exDate"] = v;
      if (auto v = cells.get("Dividend Pay Date"); !v.empty()) raw["payDate"] = v;
      bool withheld = false;
      for (auto [column, k] : {std::pair{"Dividend Eligible Quantity", "eligibleQty"},
                               {"Dividend Gross Distribution Amount", "grossDistribution"},
                               {"Dividend Net Distribution Amount", "netDistribution"},
                               {"Dividend Withheld Tax Percentage", "withheldTaxPct"},
                               {"Dividend Withheld Tax Amount", "withheldTax"}}) {
        if (auto v = ft_float(cells.get(column)); v && *v != 0.0) {
          raw[k] = *v;
          withheld |= std::string_view(k) == "withheldTax";
        }
      }
      if (withheld) {
        const auto ccy = instr_ccy ? instr_ccy : currency;
        raw["withheldTaxCcy"] = ccy ? nlohmann::ordered_json(*ccy) : nlohmann::ordered_json(nullptr);
      }
    } else {
      t.kind = "cash";
      t.amount = cash->sign * std::fabs(total);
      if (cash->marker == "income") {
        raw["income"] = true;
      } else {
        raw["transfer"] = cash->marker;
      }
    }
    if (currency == "EUR") t.amount_eur = t.amount;
    t.raw = std::move(raw);
    txs.push_back(std::move(t));
  }

  SkipRecord skips;
  skips.count("dates", bad_dates)
      .tally("types", unknown)
      .count("documents", documents)
      .count("direction", no_direction)
      .count("instrument", no_instrument)
      .count("units", no_units)
      .count("numbers", bad_numbers);
  return finish_statement(std::move(txs), seen_rows, ADVICE, skips);
}

namespace {

std::vector<Transaction> read_freetrade(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_freetrade(text, label);
}

struct Freetrade : CsvFormat {
  Freetrade() {
    id = "freetrade";
    label = "Freetrade";
    parser = &read_freetrade;
  }
  bool detect(std::string_view line) const override { return detect_freetrade(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Freetrade>(); }

}  // namespace app::formats::freetrade
