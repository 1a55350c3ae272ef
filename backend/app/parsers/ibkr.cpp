#include "app/parsers/ibkr.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "app/compat/csv.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

namespace app::parsers {

namespace {

constexpr std::string_view EQUITY[] = {"STK", "ETF", "FUND"};
constexpr std::string_view TRADE_DATES[] = {"TradeDate", "Date/Time", "DateTime", "ReportDate", "SettleDate"};
constexpr std::string_view CASH_DATES[] = {"Date/Time",        "DateTime", "ReportDate", "SettleDate",
                                           "SettleDateTarget", "PayDate",  "Date"};

const compat::regex::Regex& desc_ticker_re() {
  static const compat::regex::Regex r(R"(^\s*([^\s(]+)\s*\()");
  return r;
}

std::string_view strip_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Surrounding white space, then surrounding double quotes, removed.
std::string_view trimmed(std::string_view s) noexcept { return strip_quotes(compat::text::strip_view(s)); }

struct Section {
  bool trades = false;
  std::vector<std::string> header;
  std::unordered_map<std::string, std::size_t, compat::csv::NameHash, std::equal_to<>> column;  // name -> last column
  std::vector<compat::csv::Row> rows;

  bool has(std::string_view name) const { return column.find(name) != column.end(); }
  std::string_view cell(const compat::csv::Row& row, std::string_view name) const {
    const auto it = column.find(name);
    return it == column.end() ? std::string_view{} : std::string_view(row[it->second]);
  }
  // The first of the columns whose trimmed cell is not empty.
  std::string_view first(const compat::csv::Row& row, std::initializer_list<std::string_view> names) const {
    for (auto n : names)
      if (auto v = trimmed(cell(row, n)); !v.empty()) return v;
    return {};
  }
  std::string level(const compat::csv::Row& row) const { return strip_upper(cell(row, "LevelOfDetail")); }
};

// "trades" when a cell is exactly "Buy/Sell"; "cash" when the cells name "Type" and "Amount".
std::optional<bool> section_kind(const std::vector<std::string>& cells) {
  auto named = [&](std::string_view n) { return std::find(cells.begin(), cells.end(), n) != cells.end(); };
  if (named("Buy/Sell")) return true;
  if (named("Type") && named("Amount")) return false;
  return std::nullopt;
}

template <std::size_t N>
std::optional<Date> first_date(const Section& s, const compat::csv::Row& row, const std::string_view (&names)[N]) {
  for (auto n : names)
    if (auto d = ibkr_date(s.cell(row, n))) return d;
  return std::nullopt;
}

}  // namespace

const compat::regex::Regex& ibkr_per_share_re() {
  static const compat::regex::Regex r(R"(DIVIDEND\s+([A-Z]{3})\s+([0-9]+(?:\.[0-9]+)?)\s+PER\s+SHARE)",
                                      compat::regex::IGNORECASE);
  return r;
}

std::optional<Date> ibkr_date(std::optional<std::string_view> value) {
  // A date-time keeps its date: the text before a ";" (compact form) or a plain space.
  auto s = trimmed(value.value_or(std::string_view{}));
  if (const auto cut = s.find_first_of("; "); cut != std::string_view::npos) s = s.substr(0, cut);
  s = compat::text::strip_view(s);
  if (s.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, std::size_t> LAYOUTS[] = {
      {"%Y%m%d", 8}, {"%Y-%m-%d", 10}, {"%Y/%m/%d", 10}};
  for (const auto& [layout, width] : LAYOUTS)
    if (auto dt = compat::dates::strptime(compat::text::prefix(s, width), layout)) return dt->date();
  return std::nullopt;
}

std::optional<double> ibkr_float(std::optional<std::string_view> value) {
  std::string s(trimmed(value.value_or(std::string_view{})));
  std::erase(s, ',');
  if (s.empty()) return std::nullopt;
  const auto v = compat::numbers::parse_float(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::vector<Transaction> parse_ibkr(std::string_view text, std::string_view label) {
  long bad_dates = 0, bad_rows = 0, no_instrument = 0, stray = 0;
  std::map<std::string, long> classes;  // ordered by class name, as the tally is shown

  // Cut the file into its tables.
  std::vector<Section> sections;
  {
    compat::csv::Reader reader(open_source(text));
    compat::csv::Row row;
    std::vector<std::string> cleaned;
    while (next_capped(reader, row)) {
      if (std::all_of(row.begin(), row.end(), [](const std::string& c) { return compat::text::strip_view(c).empty(); }))
        continue;
      cleaned.clear();
      for (const auto& c : row) cleaned.emplace_back(compat::text::strip_view(trimmed(c)));
      if (const auto kind = section_kind(cleaned)) {
        Section s;
        s.trades = *kind;
        s.header = cleaned;
        for (std::size_t i = 0; i < cleaned.size(); ++i) s.column[cleaned[i]] = i;
        sections.push_back(std::move(s));
        continue;
      }
      if (sections.empty() || row.size() != sections.back().header.size()) {
        ++stray;
        continue;
      }
      sections.back().rows.push_back(std::move(row));
      row = {};
    }
  }

  // A query with a cash table carries the account's cash movements, so its trades move that cash
  // too; a trades-only query says nothing of the cash and leaves it alone.
  const bool holds_cash = std::any_of(sections.begin(), sections.end(), [](const Section& s) { return !s.trades; });
  std::vector<Transaction> out;
  for (const auto& s : sections) {
    if (s.trades) {
      // Executions when the table has them; otherwise everything but the closed lots.
      const bool executions = std::any_of(s.rows.begin(), s.rows.end(),
                                          [&](const compat::csv::Row& r) { return s.level(r) == "EXECUTION"; });
      const bool class_column = s.has("AssetClass") || s.has("AssetCategory");
      for (const auto& row : s.rows) {
        const std::string level = s.level(row);
        if (executions ? level != "EXECUTION" : level == "CLOSED_LOT") continue;
        if (class_column) {
          const std::string cls = strip_upper(s.first(row, {"AssetClass", "AssetCategory"}));
          if (std::find(std::begin(EQUITY), std::end(EQUITY), cls) == std::end(EQUITY)) {
            ++classes[cls.empty() ? "(blank)" : cls];
            continue;
          }
        } else if (!compat::text::strip_view(s.cell(row, "Strike")).empty() ||
                   !compat::text::strip_view(s.cell(row, "Expiry")).empty() ||
                   !compat::text::strip_view(s.cell(row, "Put/Call")).empty()) {
          ++classes["(option)"];
          continue;
        }
        const std::string side = strip_upper(s.cell(row, "Buy/Sell"));
        const auto qty = ibkr_float(s.cell(row, "Quantity"));
        const auto price = ibkr_float(s.first(row, {"TradePrice", "Price"}));
        if (!qty || !price || *qty == 0.0) {
          ++bad_rows;
          continue;
        }
        const double signed_qty =
            side.starts_with("BUY") ? std::fabs(*qty) : side.starts_with("SELL") ? -std::fabs(*qty) : *qty;
        const auto day = first_date(s, row, TRADE_DATES);
        if (!day) {
          ++bad_dates;
          continue;
        }
        const auto ccy_cell = s.first(row, {"CurrencyPrimary", "Currency"});
        const std::optional<std::string> ccy = ccy_cell.empty() ? std::nullopt : std::optional(std::string(ccy_cell));
        const auto isin = trimmed(s.cell(row, "ISIN"));
        const auto symbol = trimmed(s.cell(row, "Symbol"));
        const auto key = !isin.empty() ? isin : symbol;
        if (key.empty()) {
          ++no_instrument;
          continue;
        }
        const double commission = ibkr_float(s.first(row, {"IBCommission", "Commission"})).value_or(0.0);
        const auto comm_cell = s.first(row, {"IBCommissionCurrency", "CommissionCurrency"});
        const std::optional<std::string> comm_ccy = !comm_cell.empty() ? std::optional(std::string(comm_cell)) : ccy;

        const double q = std::fabs(signed_qty);
        double cash = signed_qty > 0 ? -(q * *price) : q * *price;
        if (commission != 0.0 && comm_ccy == ccy) cash += commission;
        const auto desc = trimmed(s.cell(row, "Description"));

        Transaction t;
        t.date = *day;
        t.source = std::string(label);
        t.broker = "ibkr";
        t.kind = "trade";
        t.instrument_key = std::string(key);
        t.name = std::string(!desc.empty() ? desc : symbol);
        t.quantity = signed_qty;
        t.amount = cash;
        t.currency = ccy;
        t.price = price;
        if (commission != 0.0 && comm_ccy == "EUR") t.fee_eur = commission;
        if (commission != 0.0 && comm_ccy && !comm_ccy->empty()) {
          t.raw["feeAmt"] = -commission;
          t.raw["feeCcy"] = *comm_ccy;
        }
        if (holds_cash) t.raw["movesCash"] = true;
        out.push_back(std::move(t));
      }
      continue;
    }

    for (const auto& row : s.rows) {
      if (strip_upper(s.cell(row, "LevelOfDetail")) == "SUMMARY") continue;
      std::string type;
      for (const auto& word : compat::text::split(s.cell(row, "Type"))) {
        if (!type.empty()) type += ' ';
        type += word;
      }
      const std::string low = compat::text::lower(type);
      const auto day = first_date(s, row, CASH_DATES);
      if (!day) {
        ++bad_dates;
        continue;
      }
      const auto amount = ibkr_float(s.cell(row, "Amount"));
      const auto ccy = s.first(row, {"CurrencyPrimary", "Currency"});
      if (!amount || ccy.empty()) {
        ++bad_rows;
        continue;
      }
      const auto isin = trimmed(s.cell(row, "ISIN"));
      const auto symbol = trimmed(s.cell(row, "Symbol"));
      const auto desc = trimmed(s.cell(row, "Description"));
      const auto asset = !isin.empty() ? isin : symbol;

      Transaction t;
      t.date = *day;
      t.source = std::string(label);
      t.broker = "ibkr";
      t.kind = "cash";
      t.amount = amount;
      t.currency = std::string(ccy);
      if (!type.empty()) t.raw["ibkrType"] = type;
      if (!desc.empty()) t.raw["note"] = std::string(desc);
      auto per_share = [&](const char* ccy_key, const char* amount_key) {
        if (auto m = ibkr_per_share_re().search(desc)) {
          t.raw[ccy_key] = compat::text::upper(m->group(1));
          t.raw[amount_key] = compat::numbers::parse_decimal(m->group(2)).value_or(0.0);
        }
      };
      auto has = [&](std::string_view w) { return low.find(w) != std::string::npos; };
      if (has("withholding")) {
        // Tax kept back from a payment, not a fee: booked against the instrument's dividends, so
        // that dividends read as the cash received, as every other statement books them.
        if (!asset.empty()) t.kind = "dividend";
        t.raw["tax"] = true;
        per_share("whtCurrency", "whtRate");
      } else if (has("dividend") || has("in lieu")) {
        if (!asset.empty()) t.kind = "dividend";
        per_share("perShareCurrency", "perShare");
      } else if (has("interest")) {
      } else if (has("deposit") || has("withdraw")) {
        t.raw["transfer"] = *amount >= 0 ? "deposit" : "withdrawal";
      } else if (has("fee") || has("commission")) {
        t.raw["fee"] = true;
      }
      std::string ticker(symbol);
      if (ticker.empty() && !desc.empty())
        if (auto m = desc_ticker_re().match(desc)) ticker = std::string(m->group(1));
      if (t.kind == "dividend") {
        t.instrument_key = std::string(asset);
        t.name = !ticker.empty() ? ticker : std::string(asset);
      } else {
        t.name = !ticker.empty() ? ticker : std::string(ccy);
      }
      out.push_back(std::move(t));
    }
  }

  if (out.empty() && bad_dates > 0)
    throw std::invalid_argument("none of the " + std::to_string(bad_dates) +
                                " dated rows had a readable date \u2014 open the Flex query's Delivery Configuration "
                                "and set Date Format to yyyyMMdd (or yyyy-MM-dd), then export it again");
  sort_by_date(out);
  if (!out.empty() && (bad_dates || bad_rows || no_instrument || stray || !classes.empty())) {
    nlohmann::ordered_json skips = nlohmann::ordered_json::object();
    if (bad_dates) skips["dates"] = bad_dates;
    if (bad_rows) skips["rows"] = bad_rows;
    if (no_instrument) skips["instrument"] = no_instrument;
    if (!classes.empty()) {
      auto& tally = skips["assetClass"] = nlohmann::ordered_json::object();
      for (const auto& [cls, n] : classes) tally[cls] = n;
    }
    if (stray) skips["lines"] = stray;
    out.front().raw["importSkips"] = std::move(skips);
  }
  return out;
}

std::vector<Transaction> read_ibkr(std::string_view text, std::string_view label, const ParserOptions&) {
  return claimed(parse_ibkr(text, label), "IBKR");
}

}  // namespace app::parsers
