#include "app/formats/avanza.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/common.hpp"

namespace app::formats::avanza {

namespace {

using nlohmann::ordered_json;
using row_cells::KeyIndex;
using row_cells::trim;
using row_cells::trim_quotes;

constexpr std::string_view BROKER = "avanza";
constexpr std::string_view FEE_PREFIX = "courtage";
constexpr std::string_view DEFAULT_CCY = "SEK";

constexpr std::array<std::string_view, 1> DATE_COLS{"datum"};
constexpr std::array<std::string_view, 1> ACCOUNT_COLS{"konto"};
constexpr std::array<std::string_view, 2> TYPE_COLS{"typ av transaktion", "transaktionstyp"};
constexpr std::array<std::string_view, 4> NAME_COLS{"värdepapper/beskrivning", "vardepapper/beskrivning",
                                                    "värdepapper", "beskrivning"};
constexpr std::array<std::string_view, 1> QTY_COLS{"antal"};
constexpr std::array<std::string_view, 1> PRICE_COLS{"kurs"};
constexpr std::array<std::string_view, 1> AMOUNT_COLS{"belopp"};
constexpr std::array<std::string_view, 2> CCY_COLS{"transaktionsvaluta", "valuta"};
constexpr std::array<std::string_view, 1> FX_COLS{"valutakurs"};
constexpr std::array<std::string_view, 1> INSTR_CCY_COLS{"instrumentvaluta"};
constexpr std::array<std::string_view, 1> RESULT_COLS{"resultat"};
constexpr std::array<std::string_view, 1> ISIN_COLS{"isin"};

struct Signed {
  std::string_view word;
  double sign;
};
struct Flow {
  std::string_view word;
  std::string_view flow;
  double sign;
};

// Every word with "ä" or "ö" also stands written with "a" and "o".
constexpr std::array<Signed, 4> TRADE_TYPES{{{"köp", 1.0}, {"kop", 1.0}, {"sälj", -1.0}, {"salj", -1.0}}};
constexpr std::array<std::string_view, 1> DIVIDEND_TYPES{"utdelning"};
constexpr std::array<std::string_view, 2> TAX_TYPES{"utländsk källskatt", "utlandsk kallskatt"};
constexpr std::array<Flow, 3> CASH_TYPES{
    {{"insättning", "deposit", 1.0}, {"insattning", "deposit", 1.0}, {"uttag", "withdrawal", -1.0}}};
constexpr std::array<std::string_view, 2> INCOME_TYPES{"ränta", "ranta"};
constexpr std::array<std::string_view, 2> CHARGE_TYPES{"preliminärskatt", "preliminarskatt"};
constexpr std::array<std::string_view, 2> OTHER_TYPES{"övrigt", "ovrigt"};

constexpr std::string_view OTHER_WORD = "Övrigt";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view key) {
  for (auto w : words)
    if (w == key) return true;
  return false;
}

const compat::regex::Regex& fee_ccy_re() {
  static const compat::regex::Regex re(R"(\(\s*([A-Za-z]{3})\s*\))");
  return re;
}

// day.month.year: one or two digits each for day and month, four for the year, nothing after.
std::optional<parsers::Date> dotted_day(std::string_view s) {
  int part[3] = {0, 0, 0};
  std::size_t digits[3] = {0, 0, 0};
  std::size_t k = 0;
  for (char c : s) {
    if (c == '.') {
      if (++k > 2) return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (++digits[k] > 4) return std::nullopt;
      part[k] = part[k] * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
  }
  if (k != 2 || digits[0] < 1 || digits[0] > 2 || digits[1] < 1 || digits[1] > 2 || digits[2] != 4)
    return std::nullopt;
  using namespace std::chrono;
  const parsers::Date d{year{part[2]}, month{static_cast<unsigned>(part[1])}, day{static_cast<unsigned>(part[0])}};
  if (!d.ok() || part[2] < 1) return std::nullopt;
  return d;
}


}  // namespace

namespace detail {

std::optional<double> num(std::optional<std::string_view> value) {
  const std::string_view v = value.value_or(std::string_view{});
  // Avanza groups digits with spaces or no-break spaces; they go wherever they stand.
  std::string s;
  s.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == ' ') continue;
    if (v.compare(i, 2, "\xC2\xA0") == 0) {
      ++i;
      continue;
    }
    s.push_back(v[i]);
  }
  return row_cells::comma_or_point(s);
}

std::optional<parsers::Date> date(std::optional<std::string_view> value) {
  const auto s = trim_quotes(trim(value.value_or(std::string_view{})));
  if (s.empty()) return std::nullopt;
  const auto head = compat::text::prefix(s, 10);
  if (auto d = compat::dates::parse_iso8601_day(head)) return d;
  return dotted_day(head);
}

std::pair<std::string, std::string> fee_column(const std::optional<std::vector<std::string>>& fieldnames) {
  if (fieldnames)
    for (const auto& name : *fieldnames) {
      auto cleaned = row_cells::clean_name(name);
      if (!cleaned.starts_with(FEE_PREFIX)) continue;
      std::string ccy(DEFAULT_CCY);
      if (auto m = fee_ccy_re().search(cleaned)) ccy = row_cells::upper(m->group(1));
      return {std::move(cleaned), std::move(ccy)};
    }
  return {std::string{}, std::string(DEFAULT_CCY)};
}

std::optional<double> stamp_fee(ordered_json& raw, std::optional<double> fee, std::string_view ccy) {
  if (!fee || *fee == 0.0) return std::nullopt;
  if (ccy == "EUR") return -std::fabs(*fee);
  raw["feeAmt"] = std::fabs(*fee);
  raw["feeCcy"] = ccy;
  return std::nullopt;
}

std::optional<double> share_price(ordered_json& raw, std::optional<double> kurs, std::optional<double> fx,
                                  std::string_view ccy, std::string_view instr_ccy, double amount, double fee,
                                  std::string_view fee_ccy, double sign, std::optional<double> qty) {
  if (!qty || *qty == 0.0) return std::nullopt;
  if (kurs) {
    if (instr_ccy.empty() || ccy.empty() || instr_ccy == ccy) return kurs;
    raw["unitPrice"] = *kurs;
    raw["instrumentCurrency"] = instr_ccy;
    if (fx && *fx != 0.0) {
      raw["fxRate"] = *fx;
      const double price = *kurs * *fx;
      // Two finite cells can still multiply past the range of numbers.
      if (!std::isfinite(price)) return std::nullopt;
      return price;
    }
  }
  if (fee != 0.0 && fee_ccy != ccy) return std::nullopt;
  const double gross = std::fabs(amount) - sign * fee;
  if (!(gross > 0.0)) return std::nullopt;
  const double price = gross / *qty;
  if (!std::isfinite(price)) return std::nullopt;
  return price;
}

std::optional<Other> other_row(ordered_json& raw, std::string_view isin, std::optional<double> signed_qty,
                               std::optional<double> value, std::string_view desc) {
  if (!isin.empty() && signed_qty && *signed_qty != 0.0 && (!value || *value == 0.0)) {
    raw["corporateAction"] = desc.empty() ? OTHER_WORD : desc;
    return Other{"trade", *signed_qty, 0.0, std::nullopt, std::string(isin),
                 std::string(desc.empty() ? isin : desc)};
  }
  if (!value) return std::nullopt;
  if (!desc.empty()) raw["note"] = desc;
  return Other{"cash", 0.0, *value, std::nullopt, std::string{}, std::string(desc.empty() ? OTHER_WORD : desc)};
}

}  // namespace detail

bool detect(std::string_view first_line) {
  if (delimiter(first_line) != ';') return false;
  std::vector<std::string> names;
  for (const auto& f : header_fields(first_line)) names.push_back(row_cells::fold(f));
  const auto has = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  const auto any = [&](const auto& table) {
    for (auto n : table)
      if (has(n)) return true;
    return false;
  };
  return has("isin") && any(TYPE_COLS) && any(AMOUNT_COLS) && any(QTY_COLS);
}

std::vector<Transaction> parse_avanza(std::string_view text, std::string_view label) {
  using detail::num;
  compat::csv::Dialect dialect;
  dialect.delimiter = ';';
  compat::csv::DictReader reader(parsers::open_source(text), dialect);
  const auto [fee_col, fee_ccy] = detail::fee_column(reader.fieldnames());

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
    const auto day = detail::date(at.pick(row, DATE_COLS));
    if (!day) {
      ++skips.dates;
      continue;
    }
    const std::string type_key = row_cells::fold(type_text);
    const auto signed_qty = num(at.pick(row, QTY_COLS));
    const double shares = signed_qty ? std::fabs(*signed_qty) : 0.0;
    const auto kurs = num(at.pick(row, PRICE_COLS));
    const auto amount_cell = num(at.pick(row, AMOUNT_COLS));
    double fee = 0.0;
    if (!fee_col.empty())
      if (auto f = num(at.cell(row, fee_col))) fee = std::fabs(*f);
    const auto fx = num(at.pick(row, FX_COLS));
    const auto ccy_cell = at.pick(row, CCY_COLS);
    const std::string ccy = ccy_cell.empty() ? std::string(DEFAULT_CCY) : row_cells::upper(ccy_cell);
    const std::string instr_ccy = row_cells::upper(at.pick(row, INSTR_CCY_COLS));
    const std::string isin = row_cells::upper(at.pick(row, ISIN_COLS));
    const auto desc = at.pick(row, NAME_COLS);
    const auto account = at.pick(row, ACCOUNT_COLS);
    const auto result = num(at.pick(row, RESULT_COLS));

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = std::string(BROKER);
    t.currency = ccy;
    auto& raw = t.raw;
    raw["trType"] = type_text;
    if (!account.empty()) raw["account"] = account;
    if (result) raw["result"] = *result;
    const std::string security_name(desc.empty() ? std::string_view(isin) : desc);
    const std::string cash_name(desc.empty() ? std::string_view(ccy) : desc);

    const Signed* trade = nullptr;
    for (const auto& s : TRADE_TYPES)
      if (s.word == type_key) trade = &s;
    const Flow* flow = nullptr;
    for (const auto& f : CASH_TYPES)
      if (f.word == type_key) flow = &f;

    if (trade != nullptr) {
      if (isin.empty()) {
        ++skips.instrument;
        continue;
      }
      if (!amount_cell) {
        ++skips.value;
        continue;
      }
      // Cash that changed hands for shares nobody counted is no trade to book.
      if (!signed_qty) {
        ++skips.units;
        continue;
      }
      const double s = trade->sign;
      t.kind = "trade";
      t.instrument_key = isin;
      t.name = security_name;
      t.quantity = s * shares;
      t.amount = -s * std::fabs(*amount_cell);
      t.price = detail::share_price(raw, kurs, fx, ccy, instr_ccy, *t.amount, fee, fee_ccy, s, shares);
    } else if (among(DIVIDEND_TYPES, type_key) || among(TAX_TYPES, type_key)) {
      if (isin.empty()) {
        ++skips.instrument;
        continue;
      }
      if (!amount_cell) {
        ++skips.value;
        continue;
      }
      t.kind = "dividend";
      t.instrument_key = isin;
      t.name = security_name;
      if (among(TAX_TYPES, type_key)) {
        t.amount = -std::fabs(*amount_cell);
        raw["tax"] = std::fabs(*amount_cell);
      } else {
        t.amount = std::fabs(*amount_cell);
      }
      if (kurs) raw["perShare"] = *kurs;
      if (shares != 0.0) raw["shares"] = shares;
    } else if (flow != nullptr) {
      if (!amount_cell) {
        ++skips.value;
        continue;
      }
      t.kind = "cash";
      t.name = cash_name;
      t.amount = flow->sign * std::fabs(*amount_cell);
      raw["transfer"] = flow->flow;
    } else if (among(INCOME_TYPES, type_key) || among(CHARGE_TYPES, type_key)) {
      if (!amount_cell) {
        ++skips.value;
        continue;
      }
      t.kind = "cash";
      t.name = cash_name;
      t.amount = *amount_cell;
      raw[among(INCOME_TYPES, type_key) ? "income" : "charge"] = true;
    } else if (among(OTHER_TYPES, type_key)) {
      auto other = detail::other_row(raw, isin, signed_qty, amount_cell, desc);
      if (!other) {
        ++skips.value;
        continue;
      }
      t.kind = std::move(other->kind);
      t.quantity = other->quantity;
      t.amount = other->amount;
      t.price = other->price;
      t.instrument_key = std::move(other->instrument_key);
      t.name = std::move(other->name);
    } else {
      skips.type(type_text);
      continue;
    }
    t.fee_eur = detail::stamp_fee(raw, fee, fee_ccy);
    out.push_back(std::move(t));
  }

  return finish(std::move(out), seen_rows, skips,
                " rows in this Avanza export could be read \xE2\x80\x94 download Transaktioner again from Avanza "
                "unedited; a spreadsheet re-save can change both the dates and the decimal separator");
}

namespace {

std::vector<Transaction> read(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_avanza(text, label);
}

struct Avanza : CsvFormat {
  Avanza() {
    id = "avanza";
    label = "Avanza";
    docs_anchor = "";
    parser = &read;
  }
  bool detect(std::string_view line) const override { return avanza::detect(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Avanza>(); }

}  // namespace app::formats::avanza
