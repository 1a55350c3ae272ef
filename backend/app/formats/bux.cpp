#include "app/formats/bux.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/common.hpp"

namespace app::formats::bux {

namespace {

using nlohmann::ordered_json;
using row_cells::trim;
using row_cells::trim_quotes;

constexpr std::string_view BROKER = "bux";

constexpr std::string_view TIME_COL = "transaction time (cet)";
constexpr std::string_view CATEGORY_COL = "transaction category";
constexpr std::string_view TYPE_COL = "transaction type";
constexpr std::string_view TRANSFER_COL = "transfer type";
constexpr std::string_view AMOUNT_COL = "transaction amount";
constexpr std::string_view CURRENCY_COL = "transaction currency";
constexpr std::string_view BALANCE_COL = "cash balance amount";
constexpr std::string_view ASSET_ID_COL = "asset id";
constexpr std::string_view ASSET_NAME_COL = "asset name";
constexpr std::string_view QTY_COL = "asset quantity";
constexpr std::string_view PRICE_COL = "asset price";
constexpr std::string_view ASSET_CCY_COL = "asset currency";
constexpr std::string_view PAIR_COL = "currency pair";
constexpr std::string_view RATE_COL = "exchange rate";
constexpr std::string_view PNL_COL = "profit and loss amount";
constexpr std::string_view PNL_CCY_COL = "profit and loss currency";
constexpr std::string_view DIV_CCY_COL = "dividend currency";
constexpr std::string_view DIV_GROSS_COL = "dividend gross amount";
constexpr std::string_view DIV_NET_COL = "dividend net amount";
constexpr std::string_view DIV_TAX_COL = "dividend tax amount";
constexpr std::string_view DESC_COL = "transaction description";

struct Word {
  std::string_view word;
  double sign;
};
// Searched in this order inside the folded transaction type: the first found gives the direction.
constexpr std::array<Word, 2> TRADE_WORDS{{{"buy", 1.0}, {"sell", -1.0}}};
constexpr std::array<Word, 2> CORPORATE_MOVES{{{"asset_redeem", -1.0}, {"asset_deposit", 1.0}}};

struct CashCategory {
  std::string_view category;
  std::string_view flag;
  std::string_view detail;  // empty: the flag is set to true
};
constexpr std::array<CashCategory, 5> CASH_CATEGORIES{{{"deposits", "transfer", "deposit"},
                                                       {"withdrawals", "transfer", "withdrawal"},
                                                       {"fees", "fee", ""},
                                                       {"interest", "income", ""},
                                                       {"others", "reward", ""}}};

const compat::regex::Regex& ccy_re() {
  static const compat::regex::Regex re("^[A-Za-z]{3,5}$");
  return re;
}

bool blank(std::string_view cell) { return trim(cell).empty(); }

// Columns of a cleaned header: the later of two equal names is the one read.
class Columns {
 public:
  explicit Columns(const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) at_[names[i]] = i;
  }
  std::string_view cell(const std::vector<std::string>& row, std::string_view name) const {
    const auto it = at_.find(name);
    return it == at_.end() ? std::string_view{} : trim(row[it->second]);
  }

 private:
  std::unordered_map<std::string, std::size_t, compat::csv::NameHash, std::equal_to<>> at_;
};

std::size_t first_index(const std::vector<std::string>& columns, std::string_view name) {
  return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), name) - columns.begin());
}

}  // namespace

namespace detail {

std::string normalise(std::string_view name) {
  auto s = trim_quotes(trim(name));
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (s.starts_with(BOM)) s.remove_prefix(BOM.size());
  return row_cells::fold(s);
}

std::optional<std::vector<std::string>> repair_shift(const std::vector<std::string>& values,
                                                     const std::vector<std::string>& columns) {
  const std::size_t start = first_index(columns, AMOUNT_COL);
  const std::size_t ccy_at = first_index(columns, CURRENCY_COL);
  if (start == columns.size() || ccy_at == columns.size()) return std::nullopt;
  if (values.size() != columns.size() || ccy_at != start + 1) return std::nullopt;
  if (!blank(values[start]) || !num(values[ccy_at])) return std::nullopt;
  if (ccy_at + 1 >= values.size() || !is_currency(values[ccy_at + 1])) return std::nullopt;
  if (!blank(values.back())) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    if (i != start) out.push_back(values[i]);
  out.emplace_back();
  return out;
}

std::optional<double> num(std::optional<std::string_view> value) {
  const auto s = trim(trim_quotes(trim(value.value_or(std::string_view{}))));
  if (s.empty()) return std::nullopt;
  // The export writes plain numbers; the words for not-a-number and infinity are no amounts.
  const auto v = compat::numbers::parse_float(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

bool is_currency(std::optional<std::string_view> value) {
  const auto s = trim(value.value_or(std::string_view{}));
  return ccy_re().fullmatch(s).has_value();
}

std::optional<parsers::Date> date(std::optional<std::string_view> value) {
  const auto s = trim_quotes(trim(value.value_or(std::string_view{})));
  if (s.empty()) return std::nullopt;
  return compat::dates::parse_iso8601_day(compat::text::prefix(s, 10));
}

}  // namespace detail

bool detect(std::string_view first_line) {
  if (delimiter(first_line) != ',') return false;
  std::vector<std::string> names;
  for (const auto& f : header_fields(first_line)) names.push_back(row_cells::fold(f));
  const auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  return has(BALANCE_COL) && has(ASSET_ID_COL) && has(CATEGORY_COL);
}

std::vector<Transaction> parse_bux(std::string_view text, std::string_view label) {
  using detail::num;
  std::vector<Transaction> out;
  compat::csv::Reader reader(parsers::open_source(text));
  std::vector<std::string> row;
  if (!parsers::next_capped(reader, row) || row.empty()) return out;
  std::vector<std::string> columns;
  columns.reserve(row.size());
  for (const auto& name : row) columns.push_back(detail::normalise(name));
  const Columns at(columns);

  long seen_rows = 0, bad_dates = 0, no_direction = 0, no_instrument = 0, bad_currency = 0, no_units = 0,
       no_value = 0, repaired = 0;
  row_cells::Tally unknown;
  while (parsers::next_capped(reader, row)) {
    if (std::all_of(row.begin(), row.end(), blank)) continue;
    ++seen_rows;
    if (auto fixed = detail::repair_shift(row, columns)) {
      row = std::move(*fixed);
      ++repaired;
    }
    row.resize(columns.size());

    const auto category = at.cell(row, CATEGORY_COL);
    const std::string category_key = row_cells::fold(category);
    const auto type_text = at.cell(row, TYPE_COL);
    const std::string type_key = row_cells::fold(type_text);
    const auto transfer_text = at.cell(row, TRANSFER_COL);
    const std::string transfer_key = row_cells::fold(transfer_text);
    const auto time_cell = at.cell(row, TIME_COL);
    const auto day = detail::date(time_cell);
    if (!day) {
      ++bad_dates;
      continue;
    }
    const auto amount_val = num(at.cell(row, AMOUNT_COL));
    const std::string txn_ccy = row_cells::upper(at.cell(row, CURRENCY_COL));
    if (!txn_ccy.empty() && !detail::is_currency(txn_ccy)) {
      ++bad_currency;
      continue;
    }
    const std::string asset_id = row_cells::upper(at.cell(row, ASSET_ID_COL));
    const auto asset_name = at.cell(row, ASSET_NAME_COL);
    const auto qty = num(at.cell(row, QTY_COL));
    const auto asset_price = num(at.cell(row, PRICE_COL));
    const std::string asset_ccy = row_cells::upper(at.cell(row, ASSET_CCY_COL));

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = std::string(BROKER);
    auto& raw = t.raw;
    raw["trCategory"] = category;
    raw["trType"] = type_text;
    if (compat::text::length(time_cell) > 10) raw["timestamp"] = time_cell;
    if (!transfer_text.empty()) raw["transferType"] = transfer_text;
    if (auto v = num(at.cell(row, BALANCE_COL))) raw["cashBalance"] = *v;
    if (auto v = num(at.cell(row, RATE_COL)); v && *v != 0.0) raw["fxRate"] = *v;
    if (auto v = at.cell(row, PAIR_COL); !v.empty()) raw["fxPair"] = v;
    if (auto v = num(at.cell(row, PNL_COL))) {
      raw["pnl"] = *v;
      if (auto c = at.cell(row, PNL_CCY_COL); !c.empty()) raw["pnlCcy"] = row_cells::upper(c);
    }
    if (auto v = at.cell(row, DESC_COL); !v.empty()) raw["description"] = v;
    const std::string security_name(asset_name.empty() ? std::string_view(asset_id) : asset_name);

    const CashCategory* cash = nullptr;
    for (const auto& c : CASH_CATEGORIES)
      if (c.category == category_key) cash = &c;

    if (category_key == "trades") {
      const Word* dir = nullptr;
      for (const auto& w : TRADE_WORDS)
        if (dir == nullptr && type_key.find(w.word) != std::string::npos) dir = &w;
      if (dir == nullptr) {
        ++no_direction;
        continue;
      }
      if (asset_id.empty()) {
        ++no_instrument;
        continue;
      }
      // A trade whose share count or cash does not read is no trade at all, not one of zero.
      if (!qty || !amount_val) {
        ++no_units;
        continue;
      }
      t.kind = "trade";
      t.instrument_key = asset_id;
      t.name = security_name;
      t.quantity = dir->sign * std::fabs(*qty);
      t.amount = -dir->sign * std::fabs(*amount_val);
      t.price = asset_price;
      raw["movesCash"] = true;
    } else if (category_key == "dividends") {
      if (asset_id.empty()) {
        ++no_instrument;
        continue;
      }
      const auto net = num(at.cell(row, DIV_NET_COL));
      double amount = 0.0;
      if (amount_val) {
        amount = std::fabs(*amount_val);
      } else if (net && *net != 0.0) {
        amount = std::fabs(*net);
      } else {
        ++no_value;
        continue;
      }
      t.kind = "dividend";
      t.instrument_key = asset_id;
      t.name = security_name;
      t.amount = amount;
      if (auto g = num(at.cell(row, DIV_GROSS_COL))) raw["grossAmount"] = std::fabs(*g);
      if (auto x = num(at.cell(row, DIV_TAX_COL)); x && *x != 0.0) raw["tax"] = std::fabs(*x);
      if (auto c = at.cell(row, DIV_CCY_COL); !c.empty()) raw["dividendCcy"] = row_cells::upper(c);
    } else if (category_key == "corporate_actions") {
      const Word* move = nullptr;
      for (const auto& w : CORPORATE_MOVES)
        if (w.word == transfer_key) move = &w;
      if (move == nullptr) {
        ++no_direction;
        continue;
      }
      if (asset_id.empty()) {
        ++no_instrument;
        continue;
      }
      t.kind = "trade";
      t.instrument_key = asset_id;
      t.name = security_name;
      t.quantity = move->sign * std::fabs(qty.value_or(0.0));
      const std::string desc_key = row_cells::fold(at.cell(row, DESC_COL));
      raw["corporateAction"] = desc_key.find("split") != std::string::npos ? "STOCK SPLIT" : "CORPORATE ACTION";
      if (amount_val) raw["actionValue"] = std::fabs(*amount_val);
      if (asset_price) raw["actionPrice"] = *asset_price;
    } else if (cash != nullptr) {
      // A deposit or fee whose amount does not read moved no known sum: not a movement of zero.
      if (!amount_val) {
        ++no_value;
        continue;
      }
      t.kind = "cash";
      t.name = txn_ccy.empty() ? std::string("EUR") : txn_ccy;
      t.amount = *amount_val;
      if (cash->detail.empty())
        raw[std::string(cash->flag)] = true;
      else
        raw[std::string(cash->flag)] = cash->detail;
      if (!asset_id.empty()) raw["assetId"] = asset_id;
    } else {
      unknown.add(category);
      continue;
    }

    if (txn_ccy == "EUR") {
      t.amount_eur = t.amount;
      t.currency = asset_ccy.empty() ? std::string("EUR") : asset_ccy;
      // The amount is in euros even where the row is kept in the asset's currency.
      if (t.amount && t.currency != "EUR") raw["cashCcy"] = "EUR";
    } else if (!txn_ccy.empty()) {
      t.currency = txn_ccy;
    } else if (!asset_ccy.empty()) {
      t.currency = asset_ccy;
    }
    if (!asset_ccy.empty() && t.currency != asset_ccy) raw["priceCcy"] = asset_ccy;
    out.push_back(std::move(t));
  }

  auto skips = ordered_json::object();
  if (bad_dates) skips["dates"] = bad_dates;
  if (!unknown.empty()) skips["categories"] = unknown.json();
  if (no_direction) skips["direction"] = no_direction;
  if (no_instrument) skips["instrument"] = no_instrument;
  if (bad_currency) skips["currency"] = bad_currency;
  if (no_units) skips["units"] = no_units;
  if (no_value) skips["value"] = no_value;
  if (repaired) skips["columnShift"] = repaired;
  return finish_records(std::move(out), seen_rows, std::move(skips),
                        " rows in this BUX export could be read \xE2\x80\x94 export it again from the app "
                        "(Profile \xE2\x80\xBA Statements) unedited");
}

namespace {

std::vector<Transaction> read(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_bux(text, label);
}

struct Bux : CsvFormat {
  Bux() {
    id = "bux";
    label = "BUX";
    docs_anchor = "";
    parser = &read;
  }
  bool detect(std::string_view line) const override { return bux::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Bux>(); }

}  // namespace app::formats::bux
