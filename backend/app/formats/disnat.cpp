#include "app/formats/disnat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"

namespace app::formats::disnat {

namespace {

using parsers::Date;

constexpr std::string_view ADVICE =
    "Disnat export could be read \u2014 export it again from Disnat unedited (Comptes > Op\u00e9rations > Exporter); "
    "a spreadsheet re-save can change both the dates and the decimal separator";

enum Col : std::size_t {
  TRADE_DATE, SETTLE_DATE, TYPE, CLASS, SYMBOL, DESC, MARKET, QTY, PRICE, PRICE_CCY, COMMISSION, AMOUNT, ACCOUNT_CCY,
  NCOLS
};
constexpr std::array<std::string_view, NCOLS> COLUMN_NAMES{
    "date de transaction", "date de reglement", "type de transaction", "classe d'actif", "symbole",
    "description",         "marche",            "quantite",            "prix",           "devise du prix",
    "commission payee",    "montant de l'operation", "devise du compte"};
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

struct TradeType {
  std::string_view type;
  double sign;
};
constexpr std::array<TradeType, 2> TRADE_TYPES{{{"achat", 1.0}, {"vente", -1.0}}};
constexpr std::array<std::string_view, 4> DIVIDEND_WORDS{"dividende", "distribution", "revenu de placement",
                                                         "interet sur obligation"};
constexpr std::array<std::string_view, 7> FEE_WORDS{"frais", "taxe", "tps", "tvq", "commission", "honoraires",
                                                    "penalite"};
constexpr std::array<std::string_view, 2> INCOME_WORDS{"interet", "interets"};
constexpr std::array<std::string_view, 10> TRANSFER_WORDS{"transfert", "cotisation", "contribution", "retrait",
                                                          "depot",     "subvention", "incitatif",    "prime",
                                                          "virement",  "encaissement"};

template <std::size_t N>
bool has(const std::array<std::string_view, N>& words, std::string_view haystack) {
  for (auto w : words)
    if (haystack.find(w) != std::string_view::npos) return true;
  return false;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

struct Columns {
  std::array<std::size_t, NCOLS> at;
  std::vector<std::size_t> winners;
};

Columns columns_of(const std::vector<std::string>& keys) {
  Columns c;
  c.at.fill(NONE);
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < keys.size(); ++i) last[fold(keys[i])] = i;
  for (const auto& [name, i] : last) {
    c.winners.push_back(i);
    for (std::size_t k = 0; k < NCOLS; ++k)
      if (COLUMN_NAMES[k] == name) c.at[k] = i;
  }
  return c;
}

std::optional<std::string_view> value(const compat::csv::KeyedRow& row, const Columns& c, Col col) {
  if (c.at[col] == NONE) return std::nullopt;
  const auto& v = row.values()[c.at[col]];
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

void erase_all(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

std::string fold(std::optional<std::string_view> text) {
  const auto s = text.value_or(std::string_view{});
  if (is_ascii(s)) {
    std::string lowered(s);
    for (auto& ch : lowered)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return join_words(compat::text::split(lowered));
  }
  std::u32string kept;
  for (char32_t c : compat::text::to_u32(compat::text::nfkd(s)))
    if (compat::text::combining(c) == 0) kept += c;
  return join_words(compat::text::split(compat::text::casefold(compat::text::to_utf8(kept))));
}

std::string clean_cell(std::optional<std::string_view> cell) {
  const auto s = unquote(cell.value_or(std::string_view{}));
  if (s == "-") return {};
  return std::string(s);
}

std::optional<double> ca_float(std::optional<std::string_view> cell) {
  std::string s = clean_cell(cell);
  erase_all(s, " ");
  erase_all(s, "\u00A0");
  erase_all(s, "\u202F");
  if (s.empty()) return std::nullopt;
  const auto comma = s.rfind(',');
  const auto point = s.rfind('.');
  if (comma != std::string::npos && point != std::string::npos) {
    const char dec = comma > point ? ',' : '.';
    std::erase(s, dec == ',' ? '.' : ',');
    std::replace(s.begin(), s.end(), dec, '.');
  } else if (comma != std::string::npos) {
    std::replace(s.begin(), s.end(), ',', '.');
  }
  return compat::numbers::parse_decimal(s);
}

std::optional<Date> ca_date(std::optional<std::string_view> cell) {
  const auto s = clean_cell(cell);
  if (s.empty()) return std::nullopt;
  const auto head = compat::text::prefix(s, 10);
  for (std::string_view layout : {"%Y-%m-%d", "%d/%m/%Y", "%Y/%m/%d"})
    if (auto dt = compat::dates::strptime(head, layout)) return dt->date();
  return std::nullopt;
}

std::optional<std::string> currency(std::optional<std::string_view> cell) {
  auto code = compat::text::upper(clean_cell(cell));
  if (code == "CAN") return "CAD";
  if (code == "USA") return "USD";
  if (code.empty()) return std::nullopt;
  return code;
}

std::string symbol_key(std::string_view symbol) {
  auto key = compat::text::upper(compat::text::strip_view(symbol));
  if (key.size() > 2 && key.ends_with("-C")) key.resize(key.size() - 2);
  return key;
}

bool detect_disnat(std::string_view header_line) {
  if (delimiter(header_line) != ',') return false;
  bool trade_date = false, type = false, account_ccy = false;
  for (const auto& f : header_fields(header_line)) {
    const auto name = fold(f);
    trade_date |= name == "date de transaction";
    type |= name == "type de transaction";
    account_ccy |= name == "devise du compte";
  }
  return trade_date && type && account_ccy;
}

std::vector<Transaction> parse_disnat(std::string_view text, std::string_view label) {
  const auto source = parsers::open_source(text);
  compat::csv::Dialect dialect;
  dialect.delimiter = delimiter(compat::csv::first_line(source));
  compat::csv::DictReader reader(source, dialect);
  compat::csv::KeyedRow row;
  std::optional<Columns> cols;

  std::vector<Transaction> txs;
  std::map<std::string, std::size_t> unknown;
  std::size_t seen_rows = 0, bad_dates = 0, no_instrument = 0, no_units = 0;

  while (parsers::next_capped(reader, row)) {
    if (!cols) cols = columns_of(row.keys());
    const auto& c = *cols;
    bool blank = true;
    for (auto i : c.winners)
      if (const auto& v = row.values()[i]; v && !clean_cell(*v).empty()) blank = false;
    if (blank) continue;
    ++seen_rows;

    const auto type_text = clean_cell(value(row, c, TYPE));
    const auto type_key = fold(type_text);
    const auto desc = clean_cell(value(row, c, DESC));
    const auto trade_date = ca_date(value(row, c, TRADE_DATE));
    const auto settle_date = ca_date(value(row, c, SETTLE_DATE));
    const auto date = trade_date ? trade_date : settle_date;
    if (!date) {
      ++bad_dates;
      continue;
    }
    const auto symbol = clean_cell(value(row, c, SYMBOL));
    auto key = symbol_key(symbol);
    const auto qty = ca_float(value(row, c, QTY));
    const auto price = ca_float(value(row, c, PRICE));
    const auto amount = ca_float(value(row, c, AMOUNT));
    const auto commission = ca_float(value(row, c, COMMISSION));
    const auto ccy = currency(value(row, c, ACCOUNT_CCY));
    const auto price_ccy = currency(value(row, c, PRICE_CCY));

    auto raw = nlohmann::ordered_json::object();
    raw["disnatType"] = type_text;
    if (settle_date) raw["settlementDate"] = compat::dates::isoformat(*settle_date);
    if (!trade_date) raw["dateFallback"] = true;
    if (!symbol.empty()) raw["symbol"] = symbol;
    if (auto s = clean_cell(value(row, c, CLASS)); !s.empty()) raw["assetClass"] = s;
    if (auto s = clean_cell(value(row, c, MARKET)); !s.empty()) raw["market"] = s;
    if (commission && *commission != 0.0) {
      raw["commission"] = *commission;
      raw["commissionCurrency"] = ccy ? nlohmann::ordered_json(*ccy) : nlohmann::ordered_json(nullptr);
    }
    if (price_ccy && price_ccy != ccy) raw["priceCurrency"] = *price_ccy;

    Transaction t;
    t.date = *date;
    t.source = std::string(label);
    t.broker = "disnat";
    const auto trade = std::find_if(TRADE_TYPES.begin(), TRADE_TYPES.end(),
                                    [&](const TradeType& tt) { return tt.type == type_key; });
    if (trade != TRADE_TYPES.end()) {
      if (key.empty()) {
        ++no_instrument;
        continue;
      }
      if (!qty || *qty == 0.0 || !amount) {
        ++no_units;
        continue;
      }
      t.kind = "trade";
      t.quantity = trade->sign * std::fabs(*qty);
      t.price = price;
      if ((*qty < 0.0 && trade->sign > 0.0) || (*qty > 0.0 && trade->sign < 0.0)) raw["quantitySign"] = *qty;
    } else if (has(DIVIDEND_WORDS, type_key)) {
      if (key.empty()) {
        ++no_instrument;
        continue;
      }
      if (!amount) {
        tally_text(unknown, type_text);
        continue;
      }
      t.kind = "dividend";
      if (qty && *qty != 0.0) raw["shares"] = *qty;
    } else {
      if (!amount) {
        tally_text(unknown, type_text);
        continue;
      }
      t.kind = "cash";
      key.clear();
      const auto words = type_key + " " + fold(desc);
      if (has(FEE_WORDS, words)) {
        raw["fee"] = true;
      } else if (has(INCOME_WORDS, words)) {
        raw["income"] = true;
      } else if (has(TRANSFER_WORDS, words)) {
        raw["transfer"] = *amount > 0.0 ? "deposit" : "withdrawal";
      } else {
        raw["cashType"] = type_text;
      }
    }
    t.instrument_key = key;
    t.name = !desc.empty() ? desc : !symbol.empty() ? symbol : type_text;
    if (ccy == "EUR") t.amount_eur = amount;
    t.amount = amount;
    t.currency = ccy;
    t.raw = std::move(raw);
    txs.push_back(std::move(t));
  }

  SkipRecord skips;
  skips.count("dates", bad_dates).tally("types", unknown).count("instrument", no_instrument).count("units", no_units);
  return finish_statement(std::move(txs), seen_rows, ADVICE, skips);
}

namespace {

std::vector<Transaction> read_disnat(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_disnat(text, label);
}

struct Disnat : CsvFormat {
  Disnat() {
    id = "disnat";
    label = "Disnat";
    platform_label = "Disnat (Desjardins)";
    parser = &read_disnat;
  }
  bool detect(std::string_view line) const override { return detect_disnat(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Disnat>(); }

}  // namespace app::formats::disnat
