#include "app/formats/saxo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/numbers.hpp"

namespace app::formats::saxo {

namespace {

using nlohmann::ordered_json;
using row_cells::KeyIndex;
using row_cells::trim;
using row_cells::trim_quotes;

constexpr std::string_view BROKER = "saxo";

constexpr std::array<std::string_view, 5> TRADE_TYPES{"trade", "handel", "transaktion", "transactie",
                                                      "transaction"};
constexpr std::array<std::string_view, 4> CORPORATE_TYPES{"corporate actions", "corporate action",
                                                          "bedrijfsactie", "kapitalmassnahme"};
constexpr std::array<std::string_view, 6> CASH_TYPES{"cash",     "cash amount",    "cash transfer",
                                                     "kasbedrag", "kasoverboeking", "contanti"};

struct Side {
  std::string_view word;
  double sign;
};
constexpr std::array<Side, 16> SIDES{{{"buy", 1.0},
                                      {"sell", -1.0},
                                      {"bought", 1.0},
                                      {"sold", -1.0},
                                      {"koop", 1.0},
                                      {"verkoop", -1.0},
                                      {"gekocht", 1.0},
                                      {"verkocht", -1.0},
                                      {"kauf", 1.0},
                                      {"verkauf", -1.0},
                                      {"achat", 1.0},
                                      {"vente", -1.0},
                                      {"compra", 1.0},
                                      {"vendita", -1.0},
                                      {"kob", 1.0},
                                      {"salg", -1.0}}};

struct CashEvent {
  std::string_view event;
  std::string_view transfer;
  double sign;
};
constexpr std::array<CashEvent, 8> CASH_EVENTS{{{"deposit", "deposit", 1.0},
                                                {"storting", "deposit", 1.0},
                                                {"einzahlung", "deposit", 1.0},
                                                {"transfer in", "deposit", 1.0},
                                                {"withdrawal", "withdrawal", -1.0},
                                                {"opname", "withdrawal", -1.0},
                                                {"auszahlung", "withdrawal", -1.0},
                                                {"transfer out", "withdrawal", -1.0}}};

constexpr std::array<std::string_view, 6> FEE_EVENTS{"fee", "commission", "kosten", "gebuhr", "geb\xC3\xBChr",
                                                     "frais"};
constexpr std::array<std::string_view, 5> INCOME_EVENTS{"interest", "rente", "zinsen", "int\xC3\xA9r\xC3\xAAt",
                                                        "interet"};
constexpr std::array<std::string_view, 4> DIVIDEND_EVENTS{"dividend", "dividende", "dividendo", "utdelning"};

struct Month {
  std::string_view word;
  std::string_view english;
};
constexpr std::array<Month, 22> MONTHS{{{"mrt", "Mar"},  {"mar", "Mar"},  {"m\xC3\xA4r", "Mar"}, {"maa", "Mar"},
                                        {"mei", "May"},  {"mai", "May"},  {"mag", "May"},         {"okt", "Oct"},
                                        {"ott", "Oct"},  {"dez", "Dec"},  {"dic", "Dec"},         {"gen", "Jan"},
                                        {"ene", "Jan"},  {"fev", "Feb"},  {"f\xC3\xA9v", "Feb"},  {"avr", "Apr"},
                                        {"abr", "Apr"},  {"giu", "Jun"},  {"lug", "Jul"},         {"ago", "Aug"},
                                        {"set", "Sep"},  {"sept", "Sep"}}};

constexpr std::array<std::string_view, 5> DATE_LAYOUTS{"%d-%b-%Y", "%d-%m-%Y", "%Y-%m-%d", "%d/%m/%Y", "%d.%m.%Y"};

// Cells copied into raw when filled, in this order.
struct Copied {
  std::string_view key;
  std::string_view column;
};
constexpr std::array<Copied, 5> COPIED{{{"valueDate", "value date"},
                                        {"exchange", "exchange description"},
                                        {"symbol", "instrument symbol"},
                                        {"orderId", "order id"},
                                        {"clientId", "client id"}}};

// Side word, quantity, "@", price, an optional three-letter price currency, then anything on the
// same line. The runs are possessive: giving characters back could never let the line match.
const compat::regex::Regex& trade_event_re() {
  static const compat::regex::Regex re(
      R"(^\s*+([^\W\d_]++)\s++([\d.,]++)\s*+@\s*+([\d.,]++)(?:\s++([A-Za-z]{3}))?\s*+(.*)$)");
  return re;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view key) {
  return std::find(words.begin(), words.end(), key) != words.end();
}

template <std::size_t N>
bool holds_any(const std::array<std::string_view, N>& words, std::string_view text) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

std::string clean(std::string_view name) { return row_cells::lower(trim_quotes(trim(name))); }

std::string with_english_month(std::string_view s) {
  const auto a = s.find('-');
  if (a == std::string_view::npos) return std::string(s);
  const auto b = s.find('-', a + 1);
  if (b == std::string_view::npos || s.find('-', b + 1) != std::string_view::npos) return std::string(s);
  const auto middle = s.substr(a + 1, b - a - 1);
  if (middle.empty() || !compat::text::isalpha(compat::text::prefix(middle, 1))) return std::string(s);
  const std::string key = row_cells::lower(middle);
  for (const auto& m : MONTHS)
    if (m.word == key) return std::string(s.substr(0, a + 1)) + std::string(m.english) + std::string(s.substr(b));
  return std::string(s);
}

}  // namespace

namespace detail {

std::optional<double> sx_float(std::optional<std::string_view> value) {
  const auto s = trim(trim_quotes(trim(value.value_or(std::string_view{}))));
  if (s.empty()) return std::nullopt;
  std::string t(s);
  const auto dot = t.rfind('.');
  const auto comma = t.rfind(',');
  if (dot != std::string::npos && comma != std::string::npos) {
    const char decimal = dot > comma ? '.' : ',';
    std::erase(t, decimal == '.' ? ',' : '.');
    std::replace(t.begin(), t.end(), decimal, '.');
  } else if (comma != std::string::npos) {
    std::replace(t.begin(), t.end(), ',', '.');
  }
  // Exponents read; not-a-number, infinities and overflow do not.
  return compat::numbers::parse_decimal(t);
}

std::optional<parsers::Date> row_date(std::optional<std::string_view> text) {
  const auto s = trim_quotes(trim(text.value_or(std::string_view{})));
  if (s.empty()) return std::nullopt;
  const std::string written = with_english_month(s);
  for (auto layout : DATE_LAYOUTS)
    if (auto dt = compat::dates::strptime(written, layout)) return dt->date();
  return std::nullopt;
}

std::optional<TradeEvent> event_trade(std::string_view event, std::optional<double> amount) {
  const auto m = trade_event_re().match(event);
  if (!m) return std::nullopt;
  const std::string side = row_cells::lower(m->group(1));
  const Side* found = nullptr;
  for (const auto& s : SIDES)
    if (s.word == side) found = &s;
  if (found == nullptr) return std::nullopt;
  const auto qty_text = m->group(2);
  const auto price_text = m->group(3);
  auto qty = parsers::mixed_float(qty_text);
  auto price = parsers::mixed_float(price_text);
  // "1,000" may be a thousand or one: the row's amount tells which, when the other figure is sure.
  std::optional<double> q = qty.as_optional();
  std::optional<double> p = price.as_optional();
  const std::optional<double> total =
      amount && std::isfinite(*amount) ? std::optional<double>(std::fabs(*amount)) : std::nullopt;
  if (qty.is_ambiguous() && p && *p != 0.0 && total) q = parsers::resolve_ambiguous(qty_text, *total / *p);
  if (price.is_ambiguous() && q && *q != 0.0 && total) p = parsers::resolve_ambiguous(price_text, *total / *q);
  if (!q || *q == 0.0 || !p) return std::nullopt;
  std::string ccy = m->matched(4) ? row_cells::upper(m->group(4)) : std::string{};
  return TradeEvent{found->sign, std::fabs(*q), *p, std::move(ccy)};
}

}  // namespace detail

bool detect(std::string_view first_line) {
  const auto names = header_fields(first_line);
  const auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  return has("Instrument Symbol") && has("Exchange Description") && has("Instrument ISIN");
}

std::vector<Transaction> parse_saxo(std::string_view text, std::string_view label) {
  const auto source = parsers::open_source(text);
  compat::csv::Dialect dialect;
  dialect.delimiter = delimiter(compat::csv::first_line(source));
  compat::csv::DictReader reader(source, dialect);

  std::vector<Transaction> out;
  row_cells::Tally unknown_types, unknown_events;
  long seen_rows = 0, bad_dates = 0, no_units = 0, no_instrument = 0;
  KeyIndex at;
  bool indexed = false;
  compat::csv::KeyedRow row;
  while (parsers::next_capped(reader, row)) {
    if (!indexed) {
      at = KeyIndex(row.keys(), &clean);
      indexed = true;
    }
    // Cells beyond the header count as data, though no column reads them.
    if (!row_cells::filled(row) && !row.rest()) continue;
    ++seen_rows;
    const auto type_text = at.cell(row, "type");
    const std::string type_key = row_cells::lower(type_text);
    const auto event_text = at.cell(row, "event");
    const std::string event_key = row_cells::lower(event_text);
    const auto trade_date = at.cell(row, "trade date");
    const auto day = detail::row_date(trade_date.empty() ? at.cell(row, "value date") : trade_date);
    if (!day) {
      ++bad_dates;
      continue;
    }
    std::optional<double> amount = detail::sx_float(at.cell(row, "amount"));
    const auto ccy_cell = at.cell(row, "instrument currency");
    std::optional<std::string> currency;
    if (!ccy_cell.empty()) currency = row_cells::upper(ccy_cell);
    const auto isin = at.cell(row, "instrument isin");
    const auto symbol = at.cell(row, "instrument symbol");
    const auto colon = symbol.find(':');
    const auto ticker = symbol.substr(0, colon);
    const auto venue = colon == std::string_view::npos ? std::string_view{} : symbol.substr(colon + 1);
    std::string key(isin.empty() ? ticker : isin);
    const auto instrument = at.cell(row, "instrument");
    std::string name(!instrument.empty() ? instrument : !ticker.empty() ? ticker : symbol);

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = std::string(BROKER);
    auto& raw = t.raw;
    raw["saxoType"] = type_text;
    raw["saxoEvent"] = event_text;
    for (const auto& c : COPIED)
      if (auto v = at.cell(row, c.column); !v.empty()) raw[std::string(c.key)] = v;
    if (auto rate = detail::sx_float(at.cell(row, "conversion rate")); rate && *rate != 1.0)
      raw["conversionRate"] = *rate;
    if (!venue.empty()) raw["venue"] = venue;

    if (among(TRADE_TYPES, type_key)) {
      const auto trade = detail::event_trade(event_text, amount);
      if (!trade) {
        ++no_units;
        continue;
      }
      if (key.empty()) {
        ++no_instrument;
        continue;
      }
      const double gross = -trade->sign * trade->quantity * trade->price;
      // Finite figures can still multiply past the range of numbers.
      if (!std::isfinite(gross)) {
        ++no_units;
        continue;
      }
      t.kind = "trade";
      t.quantity = trade->sign * trade->quantity;
      t.price = trade->price;
      if (!amount) {
        amount = gross;
        raw["amountDerived"] = true;
      } else {
        raw["grossAmount"] = compat::numbers::round(gross, 10);
      }
      if (!trade->currency.empty() && currency != trade->currency) {
        raw["priceCurrency"] = trade->currency;
        if (!currency) currency = trade->currency;
      }
    } else if (among(CORPORATE_TYPES, type_key)) {
      if (!holds_any(DIVIDEND_EVENTS, event_key)) {
        unknown_events.add(event_text);
        continue;
      }
      if (key.empty()) {
        ++no_instrument;
        continue;
      }
      if (!amount) {
        unknown_events.add(event_text);
        continue;
      }
      t.kind = "dividend";
    } else if (among(CASH_TYPES, type_key)) {
      if (!amount) {
        unknown_events.add(event_text);
        continue;
      }
      t.kind = "cash";
      key.clear();
      name = std::string(event_text);
      const CashEvent* move = nullptr;
      for (const auto& c : CASH_EVENTS)
        if (c.event == event_key) move = &c;
      if (move != nullptr) {
        raw["transfer"] = move->transfer;
        amount = move->sign * std::fabs(*amount);
      } else if (holds_any(FEE_EVENTS, event_key)) {
        raw["fee"] = true;
        amount = -std::fabs(*amount);
      } else if (holds_any(INCOME_EVENTS, event_key)) {
        raw["income"] = true;
      } else {
        raw["cashEvent"] = event_text;
      }
    } else {
      unknown_types.add(type_text);
      continue;
    }
    t.instrument_key = std::move(key);
    t.name = std::move(name);
    t.amount = amount;
    t.currency = currency;
    if (currency == "EUR") t.amount_eur = amount;
    out.push_back(std::move(t));
  }

  auto skips = ordered_json::object();
  if (bad_dates) skips["dates"] = bad_dates;
  if (!unknown_types.empty()) skips["types"] = unknown_types.json();
  if (!unknown_events.empty()) skips["events"] = unknown_events.json();
  if (no_units) skips["units"] = no_units;
  if (no_instrument) skips["instrument"] = no_instrument;
  return finish_records(std::move(out), seen_rows, std::move(skips),
                        " rows in this Saxo export could be read \xE2\x80\x94 export it again from Saxo unedited "
                        "(Account > Historic Reports > Transactions); a spreadsheet re-save can change both the dates "
                        "and the decimal separator");
}

namespace {

std::vector<Transaction> read(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_saxo(text, label);
}

struct Saxo : CsvFormat {
  Saxo() {
    id = "saxo";
    label = "Saxo";
    platform_label = "Saxo Bank";
    docs_anchor = "";
    parser = &read;
  }
  bool detect(std::string_view line) const override { return saxo::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Saxo>(); }

}  // namespace app::formats::saxo
