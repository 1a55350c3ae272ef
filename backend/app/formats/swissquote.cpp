#include "app/formats/swissquote.hpp"

#include <cmath>
#include <string>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/numbers.hpp"

namespace app::formats::swissquote {

namespace {

constexpr std::string_view DATE_COLS[] = {"date"};
constexpr std::string_view ORDER_COLS[] = {"order #", "order no", "order number"};
constexpr std::string_view TYPE_COLS[] = {"transaction"};
constexpr std::string_view SYMBOL_COLS[] = {"symbol"};
constexpr std::string_view NAME_COLS[] = {"name"};
constexpr std::string_view QTY_COLS[] = {"quantity"};
constexpr std::string_view PRICE_COLS[] = {"unit price"};
constexpr std::string_view COST_COLS[] = {"costs"};
constexpr std::string_view ACCRUED_COLS[] = {"accrued interest"};
constexpr std::string_view NET_COLS[] = {"net amount"};
constexpr std::string_view BALANCE_COLS[] = {"balance"};
constexpr std::string_view CCY_COLS[] = {"currency"};
constexpr std::string_view ISIN_COL[] = {"isin"};
constexpr std::string_view NO_ORDER = "00000000";

enum class Kind { trade, dividend, fee, income, cash, forex };
struct Type {
  std::string_view key;
  Kind kind;
  double sign;            // trades: of the quantity
  std::string_view flag;  // cash and forex: the raw value
};
constexpr Type TYPES[] = {
    {"buy", Kind::trade, 1.0, ""},
    {"sell", Kind::trade, -1.0, ""},
    {"dividend", Kind::dividend, 0.0, ""},
    {"dividends", Kind::dividend, 0.0, ""},
    {"fee", Kind::fee, 0.0, ""},
    {"fees", Kind::fee, 0.0, ""},
    {"custody fee", Kind::fee, 0.0, ""},
    {"custody fees", Kind::fee, 0.0, ""},
    {"interest", Kind::income, 0.0, ""},
    {"interests", Kind::income, 0.0, ""},
    {"credit", Kind::cash, 0.0, "deposit"},
    {"debit", Kind::cash, 0.0, "withdrawal"},
    {"forex credit", Kind::forex, 0.0, "credit"},
    {"forex debit", Kind::forex, 0.0, "debit"},
};

constexpr std::string_view REFUSAL =
    " rows in this Swissquote export could be read \u2014 download the transactions again from Swissquote "
    "unedited; a spreadsheet re-save can change both the dates and the decimal separator";

const Type* lookup(std::string_view key) {
  for (const auto& t : TYPES)
    if (t.key == key) return &t;
  return nullptr;
}

// A cost in euro is the record's fee; in another currency it travels in raw with its currency;
// without a currency it cannot be booked.
std::optional<double> stamp_cost(nlohmann::ordered_json& raw, double cost, const std::string& ccy) {
  if (cost == 0.0) return std::nullopt;
  if (ccy == "EUR") return -cost;
  if (!ccy.empty()) {
    raw["feeAmt"] = cost;
    raw["feeCcy"] = ccy;
  }
  return std::nullopt;
}

std::string first_of(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!t.empty()) return std::string(t);
  return {};
}

}  // namespace

Swissquote::Swissquote() {
  id = "swissquote";
  label = "Swissquote";
  docs_anchor = "";
  parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
    return parse_swissquote(text, label);
  };
}

bool Swissquote::detect(std::string_view first_line) const {
  if (delimiter(first_line) != ';') return false;
  bool isin = false, type = false, net = false;
  for (const auto& f : header_fields(first_line)) {
    const auto name = casefold_text(f);
    isin = isin || name == "isin";
    type = type || name == TYPE_COLS[0];
    net = net || name == NET_COLS[0];
  }
  return isin && type && net;
}

void register_formats(Registry& into) { into.register_format<Swissquote>(); }

std::optional<double> num(std::string_view cell) {
  std::string text;
  text.reserve(cell.size());
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    if (c == '\'' || c == ' ') continue;
    if (cell.compare(i, 2, "\u00A0") == 0) {
      ++i;
      continue;
    }
    if (cell.compare(i, 3, "\u202F") == 0) {
      i += 2;
      continue;
    }
    text += c;
  }
  // An English export writes "1,234.50": with both marks, the later one is the decimal mark.
  return parsers::last_mark_float(text);
}

std::optional<parsers::Date> date(std::string_view cell) {
  const auto text = compat::text::strip(compat::text::strip_view(cell), "\"");
  if (text.empty()) return std::nullopt;
  const auto head = compat::text::prefix(text, 10);
  if (auto dt = compat::dates::strptime(head, "%d-%m-%Y")) return dt->date();
  if (auto d = compat::dates::parse_iso_date(head)) return d;
  return compat::dates::parse_iso_basic_date(head);
}

std::vector<Transaction> parse_swissquote(std::string_view text, std::string_view label) {
  compat::csv::Reader reader(parsers::open_source(text), compat::csv::Dialect{.delimiter = ';'});
  compat::csv::Row row;
  if (!next_capped(reader, row)) return {};
  const auto cols = Columns::of_header(row, casefold_name);

  std::vector<Transaction> out;
  Skips skips;
  std::size_t seen = 0;
  while (next_capped(reader, row)) {
    if (cols.blank(row)) continue;
    ++seen;
    const auto type_text = cols.pick(row, TYPE_COLS);
    const auto date_text = cols.pick(row, DATE_COLS);
    const auto day = date(date_text);
    if (!day) {
      ++skips.dates;
      continue;
    }
    const auto key = casefold_text(type_text);
    const auto quantity_cell = num(cols.pick(row, QTY_COLS));
    const double quantity = std::fabs(quantity_cell.value_or(0.0));
    const auto unit_price = num(cols.pick(row, PRICE_COLS));
    const double cost = std::fabs(num(cols.pick(row, COST_COLS)).value_or(0.0));
    const double accrued = num(cols.pick(row, ACCRUED_COLS)).value_or(0.0);
    const auto net = num(cols.pick(row, NET_COLS));
    const auto ccy = parsers::strip_upper(cols.pick(row, CCY_COLS));
    const auto isin = parsers::strip_upper(cols.pick(row, ISIN_COL));
    const auto symbol = cols.pick(row, SYMBOL_COLS);
    const auto product = cols.pick(row, NAME_COLS);
    const auto order = cols.pick(row, ORDER_COLS);

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = "swissquote";
    if (!ccy.empty()) t.currency = ccy;
    t.raw["trType"] = type_text;
    if (compat::text::length(date_text) > 10) t.raw["timestamp"] = date_text;
    if (!order.empty() && order != NO_ORDER) t.raw["orderId"] = order;
    if (auto balance = num(cols.pick(row, BALANCE_COLS))) t.raw["balance"] = *balance;
    if (accrued != 0.0) t.raw["accruedInterest"] = accrued;
    if (!net) {
      ++skips.value;
      continue;
    }
    const Type* type = lookup(key);
    if (type == nullptr) {
      skips.type(type_text);
      continue;
    }
    if (type->kind == Kind::trade || type->kind == Kind::dividend) {
      t.instrument_key = isin.empty() ? parsers::strip_upper(symbol) : isin;
      if (t.instrument_key.empty()) {
        ++skips.instrument;
        continue;
      }
      t.name = first_of({product, symbol, t.instrument_key});
    }
    switch (type->kind) {
      case Kind::trade:
        // A trade of no units would move cash for nothing.
        if (quantity == 0.0) {
          ++skips.units;
          continue;
        }
        t.kind = "trade";
        t.quantity = quantity * type->sign;
        t.price = unit_price;
        t.amount = *net;
        t.fee_eur = stamp_cost(t.raw, cost, ccy);
        break;
      case Kind::dividend:
        t.kind = "dividend";
        t.amount = std::fabs(*net);
        t.fee_eur = stamp_cost(t.raw, cost, ccy);
        break;
      case Kind::fee:
        t.kind = "cash";
        t.name = first_of({product, type_text});
        t.amount = -std::fabs(*net);
        t.raw["fee"] = true;
        break;
      case Kind::income:
        t.kind = "cash";
        t.name = first_of({product, ccy, type_text});
        t.amount = *net;
        t.raw["income"] = true;
        t.fee_eur = stamp_cost(t.raw, cost, ccy);
        break;
      case Kind::cash:
        t.kind = "cash";
        t.name = first_of({product, ccy, type_text});
        t.amount = *net;
        t.raw["transfer"] = type->flag;
        t.fee_eur = stamp_cost(t.raw, cost, ccy);
        break;
      case Kind::forex:
        t.kind = "cash";
        t.name = first_of({ccy, type_text});
        t.amount = *net;
        t.raw["forex"] = type->flag;
        t.fee_eur = stamp_cost(t.raw, cost, ccy);
        break;
    }
    out.push_back(std::move(t));
  }
  return finish(std::move(out), seen, skips, REFUSAL);
}

}  // namespace app::formats::swissquote
