#include "app/formats/traderepublic.hpp"

#include <cmath>
#include <string>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/numbers.hpp"

namespace app::formats::traderepublic {

namespace {

constexpr std::string_view DATE_COLS[] = {"datum", "date"};
constexpr std::string_view TYPE_COLS[] = {"transactietype", "transaction type", "transaktionstyp", "type", "typ"};
constexpr std::string_view VALUE_COLS[] = {"waarde (netto)", "waarde", "value", "wert", "betrag"};
constexpr std::string_view NOTE_COLS[] = {"opmerking", "note", "notiz", "beschreibung"};
constexpr std::string_view QTY_COLS[] = {"aantal", "shares", "anzahl", "st\u00fcck", "quantity"};
constexpr std::string_view FEE_COLS[] = {"kosten", "fees", "fee", "geb\u00fchren"};
constexpr std::string_view TAX_COLS[] = {"belasting", "taxes", "tax", "steuern"};
constexpr std::string_view ISIN_COL[] = {"isin"};

struct TradeType {
  std::string_view key;
  double sign;
};
constexpr TradeType TRADE_TYPES[] = {{"aankoop", 1.0}, {"buy", 1.0},  {"kauf", 1.0},
                                     {"verkoop", -1.0}, {"sell", -1.0}, {"verkauf", -1.0}};
constexpr std::string_view DIVIDEND_TYPES[] = {"dividende", "dividend"};
struct CashType {
  std::string_view key;
  std::string_view flow;
  double sign;
};
constexpr CashType CASH_TYPES[] = {
    {"storting", "deposit", 1.0},       {"deposit", "deposit", 1.0},       {"einzahlung", "deposit", 1.0},
    {"onttrekking", "withdrawal", -1.0}, {"withdrawal", "withdrawal", -1.0}, {"removal", "withdrawal", -1.0},
    {"auszahlung", "withdrawal", -1.0}, {"rente", "interest", 1.0},        {"interest", "interest", 1.0},
    {"zinsen", "interest", 1.0},
};

constexpr std::string_view REFUSAL =
    " rows in this Trade Republic export could be read \u2014 export it again with pytr unedited; a spreadsheet "
    "re-save can change both the dates and the decimal separator";

template <class T, std::size_t N>
const T* lookup(const T (&table)[N], std::string_view key) {
  for (const auto& e : table)
    if (e.key == key) return &e;
  return nullptr;
}

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view key) {
  for (auto n : names)
    if (n == key) return true;
  return false;
}

}  // namespace

TradeRepublic::TradeRepublic() {
  id = "traderepublic";
  label = "Trade Republic";
  docs_anchor = "";
  parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
    return parse_traderepublic(text, label);
  };
}

bool TradeRepublic::detect(std::string_view first_line) const {
  if (delimiter(first_line) != ';') return false;
  bool isin = false, type = false, value = false, note = false;
  for (const auto& f : header_fields(first_line)) {
    const auto name = casefold_text(f);
    isin = isin || name == "isin";
    type = type || listed(TYPE_COLS, name);
    value = value || listed(VALUE_COLS, name);
    note = note || listed(NOTE_COLS, name);
  }
  return isin && type && value && note;
}

void register_formats(Registry& into) { into.register_format<TradeRepublic>(); }

std::optional<double> num(std::string_view cell) { return parsers::last_mark_float(cell); }

std::optional<parsers::Date> date(std::string_view cell) {
  const auto text = compat::text::strip(compat::text::strip_view(cell), "\"");
  if (text.empty()) return std::nullopt;
  const auto head = compat::text::prefix(text, 10);
  if (auto d = compat::dates::parse_iso_date(head)) return d;
  if (auto d = compat::dates::parse_iso_basic_date(head)) return d;
  if (auto d = compat::dates::parse_iso_week_date(head)) return d;
  if (auto dt = compat::dates::strptime(head, "%d.%m.%Y")) return dt->date();
  return std::nullopt;
}

std::vector<Transaction> parse_traderepublic(std::string_view text, std::string_view label) {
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
    const auto date_cell = cols.pick(row, DATE_COLS);
    const auto day = date(date_cell);
    if (!day) {
      ++skips.dates;
      continue;
    }
    const auto key = casefold_text(type_text);
    const auto value_cell = num(cols.pick(row, VALUE_COLS));
    const auto shares_cell = num(cols.pick(row, QTY_COLS));
    const double value = value_cell.value_or(0.0);
    const double shares = std::fabs(shares_cell.value_or(0.0));
    const double fee = std::fabs(num(cols.pick(row, FEE_COLS)).value_or(0.0));
    const double tax = std::fabs(num(cols.pick(row, TAX_COLS)).value_or(0.0));
    const auto isin = parsers::strip_upper(cols.pick(row, ISIN_COL));
    const auto note = cols.pick(row, NOTE_COLS);

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = "traderepublic";
    t.currency = "EUR";
    t.raw["trType"] = type_text;
    if (compat::text::length(date_cell) > 10) t.raw["timestamp"] = date_cell;
    if (tax != 0.0) t.raw["tax"] = tax;
    if (fee != 0.0) t.fee_eur = -fee;

    if (const auto* trade = lookup(TRADE_TYPES, key)) {
      if (isin.empty()) {
        ++skips.instrument;
        continue;
      }
      const double gross = std::fabs(value) - trade->sign * (fee + tax);
      // A trade needs both its shares and its value: either alone would book a free buy or cash
      // moved for nothing.
      if (!value_cell || !shares_cell || shares == 0.0 || !std::isfinite(gross)) {
        ++skips.units;
        continue;
      }
      t.kind = "trade";
      t.quantity = trade->sign * shares;
      t.amount = -trade->sign * std::fabs(value);
      if (gross > 0.0) {
        const double price = gross / shares;
        if (!std::isfinite(price)) {
          ++skips.units;
          continue;
        }
        t.price = price;
      }
      if (fee != 0.0 || tax != 0.0) t.raw["grossAmount"] = compat::numbers::round(gross, 8);
      t.instrument_key = isin;
      t.name = note.empty() ? isin : std::string(note);
    } else if (listed(DIVIDEND_TYPES, key)) {
      if (isin.empty()) {
        ++skips.instrument;
        continue;
      }
      t.kind = "dividend";
      t.amount = std::fabs(value);
      if (shares != 0.0) t.raw["shares"] = shares;
      t.instrument_key = isin;
      t.name = note.empty() ? isin : std::string(note);
    } else if (const auto* cash = lookup(CASH_TYPES, key)) {
      t.kind = "cash";
      t.name = "EUR";
      if (cash->flow == "interest") {
        // Interest keeps the file's sign: a negative rate is money the account paid, not earned.
        t.amount = value;
        t.raw["income"] = true;
      } else {
        t.amount = cash->sign * std::fabs(value);
        t.raw["transfer"] = cash->flow;
      }
    } else {
      skips.type(type_text);
      continue;
    }
    out.push_back(std::move(t));
  }
  return finish(std::move(out), seen, skips, REFUSAL);
}

}  // namespace app::formats::traderepublic
