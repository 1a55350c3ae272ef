#include "app/formats/directa.hpp"

#include <algorithm>
#include <cmath>

#include "app/compat/dates.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/numbers.hpp"

namespace app::formats::directa {

namespace {

constexpr std::string_view HEADER_MARKERS[] = {"data operazione", "tipo operazione"};
constexpr std::size_t MAX_PREAMBLE = 60;

struct TradeType {
  std::string_view key;
  double sign;
};
constexpr TradeType TRADE_TYPES[] = {{"acquisto", 1.0}, {"vendita", -1.0}};
constexpr std::string_view DIVIDEND_TYPES[] = {
    "dividendo", "rit dividendo",  "ritenuta dividendo", "cedola", "cedola obb", "rit cedola obb",
    "coupon certif", "provento", "provento etf", "rit provento etf",
};
struct CashType {
  std::string_view key;
  std::string_view tag;
};
constexpr CashType CASH_TYPES[] = {
    {"conferimento con bonifico", "transfer"}, {"ritenuta su plusvalenza", "fee"}, {"conferimento", "transfer"},
    {"bonifico", "transfer"},                  {"prelevamento", "transfer"},       {"prelievo", "transfer"},
    {"giroconto", "transfer"},                 {"commissioni", "fee"},            {"spese", "fee"},
    {"bollo", "fee"},                          {"imposta di bollo", "fee"},       {"canone", "fee"},
    {"interessi", "income"},
};

constexpr std::string_view NO_TABLE =
    "this Directa export has no movements table \u2014 the file should carry a 'Data operazione,Data valuta,Tipo "
    "operazione,\u2026' row below its account header. Export it again from Directa (Portafoglio > Movimenti > "
    "Esporta) without editing it";
constexpr std::string_view REFUSAL =
    " movements in this Directa export could be read \u2014 export it again from Directa unedited (Portafoglio > "
    "Movimenti > Esporta); a spreadsheet re-save can change both the dates and the decimal separator";

bool ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "conto", optional blank, ":", optional blank, then something (folded text has single blanks
// and no blank at its ends).
bool is_banner_cell(std::string_view folded) {
  if (!folded.starts_with("conto")) return false;
  std::size_t i = 5;
  if (i < folded.size() && folded[i] == ' ') ++i;
  if (i >= folded.size() || folded[i] != ':') return false;
  ++i;
  if (i < folded.size() && folded[i] == ' ') ++i;
  return i < folded.size();
}

std::vector<std::string> folded(const compat::csv::Row& row) {
  std::vector<std::string> out;
  out.reserve(row.size());
  for (const auto& c : row) out.push_back(fold(c));
  return out;
}

// Reads up to the header row; false when none stands among the first MAX_PREAMBLE rows.
bool find_header(compat::csv::Reader& reader, std::vector<std::string>& header) {
  compat::csv::Row row;
  for (std::size_t n = 0; n < MAX_PREAMBLE && next_capped(reader, row); ++n) {
    auto names = folded(row);
    if (has(names, HEADER_MARKERS[0]) && has(names, HEADER_MARKERS[1])) {
      header = std::move(names);
      return true;
    }
  }
  return false;
}

template <class T, std::size_t N>
const T* lookup(const T (&table)[N], std::string_view key) {
  for (const auto& e : table)
    if (e.key == key) return &e;
  return nullptr;
}

}  // namespace

Directa::Directa() {
  id = "directa";
  label = "Directa";
  platform_label = "Directa SIM";
  docs_anchor = "";
  parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
    return parse_directa(text, label);
  };
}

bool Directa::detect(std::string_view first_line) const {
  const auto cells = header_fields(first_line);
  if (cells.size() >= 8 && is_banner_cell(fold(cells[0])) &&
      std::all_of(cells.begin() + 1, cells.end(),
                  [](const std::string& c) { return compat::text::strip_view(c).empty(); }))
    return true;
  const auto names = folded(cells);
  return has(names, "data operazione") && has(names, "tipo operazione") && has(names, "importo euro");
}

void register_formats(Registry& into) { into.register_format<Directa>(); }

std::string fold(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '.', ' ');
  if (ascii(s)) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    // Decomposing and then dropping every combining mark gives the same starters wherever the text
    // is cut, since reordering only moves marks. Cutting it into short pieces keeps the reordering
    // of a long run of marks (quadratic inside the normaliser) from costing more than a constant
    // per character.
    const auto cps = compat::text::to_u32(s);
    std::u32string kept;
    kept.reserve(cps.size());
    constexpr std::size_t PIECE = 64;
    for (std::size_t at = 0; at < cps.size(); at += PIECE) {
      const auto piece = compat::text::nfkd(compat::text::to_utf8(std::u32string_view(cps).substr(at, PIECE)));
      for (char32_t c : compat::text::to_u32(piece))
        if (compat::text::combining(c) == 0) kept += c;
    }
    s = compat::text::casefold(compat::text::to_utf8(kept));
  }
  std::string out;
  for (const auto& word : compat::text::split(s)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

Table table(std::string_view text, char delim) {
  compat::csv::Reader reader(text, compat::csv::Dialect{.delimiter = delim});
  Table t;
  if (!find_header(reader, t.header)) return {};
  compat::csv::Row row;
  while (next_capped(reader, row)) t.body.push_back(row);
  return t;
}

std::optional<double> it_float(std::string_view cell) { return parsers::last_mark_float(cell); }

std::optional<parsers::Date> it_date(std::string_view cell) {
  const auto text = compat::text::strip(compat::text::strip_view(cell), "\"");
  if (text.empty()) return std::nullopt;
  for (const char* layout : {"%d-%m-%Y", "%Y-%m-%d", "%d/%m/%Y", "%d.%m.%Y"})
    if (auto dt = compat::dates::strptime(text, layout)) return dt->date();
  return std::nullopt;
}

std::vector<Transaction> parse_directa(std::string_view text, std::string_view label) {
  text = parsers::open_source(text);
  // The first line decides the delimiter: in an export with its banner, that is the banner row.
  compat::csv::Reader reader(text, compat::csv::Dialect{.delimiter = delimiter(compat::csv::first_line(text))});
  std::vector<std::string> header;
  if (!find_header(reader, header)) throw std::invalid_argument(std::string(NO_TABLE));
  const Columns cols(header);
  const auto count = header.size();

  std::vector<Transaction> out;
  Skips skips;
  std::size_t seen = 0;
  compat::csv::Row row;
  while (next_capped(reader, row)) {
    // Only the cells a header name reaches are read.
    if (row.size() > count) row.resize(count);
    if (cols.blank(row)) continue;
    ++seen;
    const auto cell = [&](std::string_view name) { return cols.cell(row, name); };
    const auto type_text = cell("tipo operazione");
    const auto type_key = fold(type_text);
    const auto day = it_date(cell("data operazione"));
    if (!day) {
      ++skips.dates;
      continue;
    }
    const double quantity = std::fabs(it_float(cell("quantita")).value_or(0.0));
    const auto isin = parsers::strip_upper(cell("isin"));
    const auto ticker = cell("ticker");
    const std::string instrument = !isin.empty() ? isin : std::string(ticker);
    const auto description = cell("descrizione");
    const auto euro = it_float(cell("importo euro"));
    const auto foreign = it_float(cell("importo divisa"));
    auto currency = parsers::strip_upper(cell("divisa"));
    if (currency.empty()) currency = "EUR";

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = "directa";
    t.name = !description.empty() ? std::string(description) : !ticker.empty() ? std::string(ticker) : isin;
    auto& raw = t.raw;
    raw["directaType"] = type_text;
    const std::pair<const char*, std::string_view> copied[] = {
        {"valueDate", cell("data valuta")},
        {"protocol", cell("protocollo")},
        {"orderRef", cell("riferimento ordine")},
        {"ticker", ticker},
    };
    for (const auto& [k, v] : copied)
      if (!v.empty()) raw[k] = v;
    if (currency != "EUR" && foreign && *foreign != 0.0) {
      t.amount = foreign;
      t.currency = currency;
      t.amount_eur = euro;
    } else {
      t.amount = euro;
      t.amount_eur = euro;
      t.currency = "EUR";
      if (currency != "EUR") raw["fileCurrency"] = currency;
    }

    if (const auto* trade = lookup(TRADE_TYPES, type_key)) {
      if (instrument.empty()) {
        ++skips.instrument;
        continue;
      }
      if (quantity == 0.0 || !t.amount) {
        ++skips.units;
        continue;
      }
      // Tiny quantities can carry a price past the range of numbers.
      const double price = std::fabs(*t.amount) / quantity;
      if (!std::isfinite(price)) {
        ++skips.units;
        continue;
      }
      t.kind = "trade";
      t.instrument_key = instrument;
      t.quantity = trade->sign * quantity;
      t.price = price;
      raw["priceDerived"] = true;
    } else if (std::find(std::begin(DIVIDEND_TYPES), std::end(DIVIDEND_TYPES), type_key) !=
               std::end(DIVIDEND_TYPES)) {
      if (instrument.empty()) {
        ++skips.instrument;
        continue;
      }
      if (!t.amount) {
        skips.type(type_text);
        continue;
      }
      t.kind = "dividend";
      t.instrument_key = instrument;
      if (type_key.starts_with("rit ") || type_key.starts_with("ritenuta")) raw["withholding"] = true;
    } else if (const auto* cash = lookup(CASH_TYPES, type_key)) {
      if (!t.amount) {
        skips.type(type_text);
        continue;
      }
      t.kind = "cash";
      t.name = type_text;
      if (cash->tag == "transfer")
        raw["transfer"] = *t.amount > 0.0 ? "deposit" : "withdrawal";
      else
        raw[std::string(cash->tag)] = true;
    } else {
      skips.type(type_text);
      continue;
    }
    out.push_back(std::move(t));
  }
  return finish(std::move(out), seen, skips, REFUSAL);
}

}  // namespace app::formats::directa
