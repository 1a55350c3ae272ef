#include "app/formats/rabobank.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/common.hpp"

namespace app::formats::rabobank {

namespace {

using nlohmann::ordered_json;
using row_cells::KeyIndex;
using row_cells::trim;
using row_cells::trim_quotes;

constexpr std::string_view BROKER = "rabobank";

constexpr std::array<std::string_view, 1> TYPE_COLS{"type mutatie"};
constexpr std::array<std::string_view, 1> DATE_COLS{"datum"};
constexpr std::array<std::string_view, 1> QTY_COLS{"volume"};
constexpr std::array<std::string_view, 1> PRICE_COLS{"koers"};
constexpr std::array<std::string_view, 1> VALUE_COLS{"waarde"};
constexpr std::array<std::string_view, 1> AMOUNT_COLS{"bedrag"};
constexpr std::array<std::string_view, 2> COST_COLS{"valuta kosten \xE2\x82\xAC", "valuta kosten"};
constexpr std::array<std::string_view, 1> ISIN_COLS{"isin code"};
constexpr std::array<std::string_view, 1> NAME_COLS{"naam"};
constexpr std::array<std::string_view, 1> MUT_CCY_COLS{"valuta mutatie"};
constexpr std::array<std::string_view, 1> PRICE_CCY_COLS{"valuta koers"};
constexpr std::array<std::string_view, 1> TIME_COLS{"tijd"};
constexpr std::array<std::string_view, 1> VENUE_COLS{"beurs"};

struct Word {
  std::string_view word;
  double sign;
};
constexpr std::array<Word, 2> TRADE_WORDS{{{"koop", 1.0}, {"verkoop", -1.0}}};
constexpr std::array<std::string_view, 3> DIVIDEND_TYPES{"contant dividend", "contante dividend", "dividend"};

struct CashType {
  std::string_view type;
  std::string_view marker;
  std::optional<double> fixed;  // nothing: the sign of the amount decides
};
const std::array<CashType, 6> CASH_TYPES{{{"storting / opname", "transfer", std::nullopt},
                                          {"storting", "transfer", 1.0},
                                          {"opname", "transfer", -1.0},
                                          {"tarieven en services", "fee", -1.0},
                                          {"rente beleggersrekening", "income", 1.0},
                                          {"rente", "income", 1.0}}};

}  // namespace

namespace detail {

std::optional<parsers::Date> date(std::optional<std::string_view> value) {
  const auto s = trim_quotes(trim(value.value_or(std::string_view{})));
  if (s.empty()) return std::nullopt;
  const auto dt = compat::dates::strptime(compat::text::prefix(s, 10), "%d-%m-%Y");
  if (!dt) return std::nullopt;
  return dt->date();
}

std::optional<double> num(std::optional<std::string_view> value) {
  return row_cells::comma_or_point(value.value_or(std::string_view{}));
}

std::optional<double> trade_sign(std::string_view type_key) {
  if (type_key.empty()) return std::nullopt;
  const auto first = type_key.substr(0, type_key.find(' '));
  for (const auto& w : TRADE_WORDS)
    if (w.word == first) return w.sign;
  return std::nullopt;
}

}  // namespace detail

bool detect(std::string_view first_line) {
  if (delimiter(first_line) != ';') return false;
  std::vector<std::string> names;
  for (const auto& f : header_fields(first_line)) names.push_back(row_cells::fold(f));
  const auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  return has("portefeuille") && has("type mutatie") && has("isin code");
}

std::vector<Transaction> parse_rabobank(std::string_view text, std::string_view label) {
  using detail::num;
  compat::csv::Dialect dialect;
  dialect.delimiter = ';';
  compat::csv::DictReader reader(parsers::open_source(text), dialect);

  std::vector<Transaction> out;
  Skips skips;
  std::size_t seen_rows = 0;
  KeyIndex at;
  bool indexed = false;
  compat::csv::KeyedRow row;
  while (parsers::next_capped(reader, row)) {
    if (!indexed) {
      at = KeyIndex(row.keys(), &row_cells::clean_name);
      indexed = true;
    }
    if (!row_cells::filled(row)) continue;
    ++seen_rows;
    const auto type_text = at.pick(row, TYPE_COLS);
    const std::string type_key = row_cells::fold(type_text);
    const auto day = detail::date(at.pick(row, DATE_COLS));
    if (!day) {
      ++skips.dates;
      continue;
    }
    const auto volume = num(at.pick(row, QTY_COLS));
    const auto koers = num(at.pick(row, PRICE_COLS));
    const auto value = num(at.pick(row, VALUE_COLS));
    const auto bedrag = num(at.pick(row, AMOUNT_COLS));
    const double cost = num(at.pick(row, COST_COLS)).value_or(0.0);
    const std::string isin = row_cells::upper(at.pick(row, ISIN_COLS));
    const auto name = at.pick(row, NAME_COLS);
    const auto mut_cell = at.pick(row, MUT_CCY_COLS);
    const std::string mut_ccy = mut_cell.empty() ? std::string("EUR") : row_cells::upper(mut_cell);
    const auto price_cell = at.pick(row, PRICE_CCY_COLS);
    const std::string price_ccy = price_cell.empty() ? mut_ccy : row_cells::upper(price_cell);

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = std::string(BROKER);
    auto& raw = t.raw;
    raw["trType"] = type_text;
    if (auto v = at.pick(row, TIME_COLS); !v.empty()) raw["time"] = v;
    if (auto v = at.pick(row, VENUE_COLS); !v.empty()) raw["venue"] = v;
    if (cost != 0.0) t.fee_eur = -std::fabs(cost);
    const auto sign = detail::trade_sign(type_key);
    const CashType* cash = nullptr;
    for (const auto& c : CASH_TYPES)
      if (c.type == type_key) cash = &c;

    if (sign) {
      if (isin.empty()) {
        ++skips.instrument;
        continue;
      }
      // Units or cash that do not read make no trade: booking them as zero would invent one.
      if (!volume || !bedrag) {
        ++skips.units;
        continue;
      }
      t.kind = "trade";
      t.instrument_key = isin;
      t.name = name.empty() ? isin : std::string(name);
      t.quantity = *sign * std::fabs(*volume);
      t.amount = -*sign * std::fabs(*bedrag);
      t.price = koers;
      if (value) raw["grossValue"] = *value;
      raw["movesCash"] = true;
    } else if (std::find(DIVIDEND_TYPES.begin(), DIVIDEND_TYPES.end(), type_key) != DIVIDEND_TYPES.end()) {
      if (isin.empty()) {
        ++skips.instrument;
        continue;
      }
      if (!bedrag) {
        ++skips.value;
        continue;
      }
      t.kind = "dividend";
      t.instrument_key = isin;
      t.name = name.empty() ? isin : std::string(name);
      t.amount = std::fabs(*bedrag);
      if (koers) raw["perShare"] = *koers;
      if (volume && *volume != 0.0) raw["shares"] = std::fabs(*volume);
      if (value) {
        raw["grossValue"] = *value;
        // The gross value less the net amount booked is the tax withheld at source.
        double tax = std::fabs(*value) - std::fabs(*bedrag);
        if (std::isfinite(tax)) tax = compat::numbers::round(tax, 8);
        if (tax > 0.0 && std::isfinite(tax)) raw["tax"] = tax;
      }
    } else if (cash != nullptr) {
      if (!bedrag) {
        ++skips.value;
        continue;
      }
      t.kind = "cash";
      t.name = mut_ccy;
      const double sign_of = cash->fixed ? *cash->fixed : (*bedrag < 0.0 ? -1.0 : 1.0);
      t.amount = std::fabs(*bedrag) * sign_of;
      if (cash->marker == "transfer")
        raw["transfer"] = *t.amount >= 0.0 ? "deposit" : "withdrawal";
      else
        raw[std::string(cash->marker)] = true;
    } else {
      skips.type(type_text);
      continue;
    }

    if (mut_ccy == "EUR") {
      t.amount_eur = t.amount;
      t.currency = price_ccy;
    } else {
      t.currency = mut_ccy;
    }
    if (price_ccy != *t.currency) raw["priceCcy"] = price_ccy;
    out.push_back(std::move(t));
  }

  return finish(std::move(out), seen_rows, skips,
                " rows in this Rabobank export could be read \xE2\x80\x94 download it again from Beleggen "
                "\xE2\x80\xBA Transacties unedited; a spreadsheet re-save can change both the dates and the "
                "decimal separator");
}

namespace {

std::vector<Transaction> read(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_rabobank(text, label);
}

struct Rabobank : CsvFormat {
  Rabobank() {
    id = "rabobank";
    label = "Rabobank";
    docs_anchor = "";
    parser = &read;
  }
  bool detect(std::string_view line) const override { return rabobank::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Rabobank>(); }

}  // namespace app::formats::rabobank
