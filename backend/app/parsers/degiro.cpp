#include "app/parsers/degiro.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/numbers.hpp"

#include <unicode/uchar.h>

namespace app::parsers {

namespace {

namespace rx = compat::regex;

constexpr std::size_t WIDTH = 12;

// --- Order descriptions ----------------------------------------------------------------------

constexpr std::pair<std::string_view, double> VERBS[] = {
    {"koop", 1.0},     {"verkoop", -1.0}, {"kauf", 1.0},          {"verkauf", -1.0},       {"buy", 1.0},
    {"sell", -1.0},    {"compra", 1.0},   {"venta", -1.0},        {"venda", -1.0},         {"achat", 1.0},
    {"vente", -1.0},   {"acquisto", 1.0}, {"vendita", -1.0},      {"koup\u011b", 1.0},     {"koupe", 1.0},
    {"n\u00e1kup", 1.0}, {"nakup", 1.0},  {"prodej", -1.0},       {"kupno", 1.0},          {"sprzeda\u017c", -1.0},
    {"sprzedaz", -1.0},
};

// The verbs longest first in characters (equal lengths in table order), so that "verkoop" is
// tried before "koop"; then blanks and the quantity. Both runs are possessive: nothing after
// them could match what they took, and backtracking into them would only cost time.
const rx::Regex& head_re() {
  static const rx::Regex r(
      "\\b(?P<verb>acquisto|sprzeda\u017c|sprzedaz|verkoop|verkauf|vendita|compra|prodej|venta|venda|achat|vente|"
      "koup\u011b|koupe|n\u00e1kup|nakup|kupno|koop|kauf|sell|buy)\\s++(?P<qty>\\d[\\d\\s.,\u00a0]*+)",
      rx::IGNORECASE);
  return r;
}

const rx::Regex& ccy_re() {
  static const rx::Regex r(R"([A-Za-z]{3}\b)", rx::IGNORECASE);
  return r;
}

// The code point at byte `i` of valid UTF-8 text and its length; an invalid byte reads as U+FFFD.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (b < 0x80) return {b, 1};
  if (i + n > s.size()) return {0xFFFD, 1};
  char32_t cp = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

bool is_digit(char32_t c) noexcept {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// Characters allowed between the digits of a price.
bool is_price_sep(char32_t c) noexcept { return c == '.' || c == ' ' || c == ',' || c == U'\u00a0'; }

std::size_t skip_space(std::string_view s, std::size_t i) noexcept {
  while (i < s.size()) {
    const auto [c, n] = code_point(s, i);
    if (!compat::text::is_space(c)) break;
    i += n;
  }
  return i;
}

// --- Statement -------------------------------------------------------------------------------

constexpr std::string_view DIV_TAX[] = {
    "dividendbelasting", "dividend tax",     "imp\u00f4ts sur dividende", "impots sur dividende",
    "imposto sobre dividendo", "impuesto sobre dividendo", "retenci\u00f3n", "retencion",
    "da\u0148 z dividendy", "dan z dividendy", "dividendensteuer", "quellensteuer",
    "withholding tax", "witholding tax", "podatek od dywidendy", "ritenuta",
};
constexpr std::string_view DIVIDEND[] = {"dividend", "dividende", "dividendo", "dividenda", "dywidenda", "dividendi"};
constexpr std::string_view FEE[] = {
    "kosten", "fee", "frais", "comiss", "comisi", "commissione", "taxas de terceiros", "parties tierces",
    "geb\u00fchr", "gebuhr", "poplat", "op\u0142at", "oplat", "spese",
};

template <std::size_t N>
bool mentions(std::string_view lower_desc, const std::string_view (&words)[N]) {
  for (auto w : words)
    if (lower_desc.find(w) != std::string_view::npos) return true;
  return false;
}

bool blank(std::string_view s) noexcept { return compat::text::strip_view(s).empty(); }

// A cell that is exactly three ASCII letters once trimmed: a currency on its own.
bool lone_ccy(std::string_view cell) noexcept {
  const auto s = compat::text::strip_view(cell);
  if (s.size() != 3) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::string joined(const compat::csv::Row& row, std::size_t from, std::size_t to) {  // cells [from, to]
  std::string out;
  for (std::size_t i = from; i <= to && i < row.size(); ++i) {
    if (i > from) out += ',';
    out += row[i];
  }
  return out;
}

// Text in front of an order verb, without the punctuation that sets it off ("Spin-off: ").
std::string action_label(std::string_view before) {
  return compat::text::strip(before, " :;.-\u2013\u2014\u00b7\t");
}

std::optional<std::string> upper_or_none(std::string_view cell) {
  if (cell.empty()) return std::nullopt;
  return compat::text::upper(cell);
}

DegiroEnvelopeReader& envelope_reader() {
  static DegiroEnvelopeReader r;
  return r;
}

}  // namespace

// --- Order descriptions ----------------------------------------------------------------------

double degiro_verb_sign(std::string_view lower_verb) {
  for (const auto& [verb, sign] : VERBS)
    if (verb == lower_verb) return sign;
  return 0.0;
}

std::optional<std::pair<std::string, std::string>> degiro_quote(std::string_view desc, std::size_t at) {
  const std::size_t n = desc.size();
  std::size_t i = skip_space(desc, at);
  if (i >= n) return std::nullopt;
  const auto [first_cp, first_len] = code_point(desc, i);
  if (!is_digit(first_cp)) return std::nullopt;
  const std::size_t first = i;
  std::size_t e = i + first_len;
  for (;;) {
    const std::size_t k = skip_space(desc, e);
    if (k < n) {
      const auto [c, len] = code_point(desc, k);
      if (!is_digit(c) && !is_price_sep(c)) {
        // Only a letter can start the currency; anything else ends the price without one.
        auto m = ccy_re().match(desc, k);
        if (!m) return std::nullopt;
        return std::pair{std::string(desc.substr(first, e - first)), std::string(m->group(0))};
      }
    }
    // The blanks skipped from e to k stay inside the price only as spaces or no-break spaces.
    for (std::size_t j = e; j <= k;) {
      if (j >= n) return std::nullopt;
      const auto [c, len] = code_point(desc, j);
      if (!is_digit(c) && !is_price_sep(c)) return std::nullopt;
      j += len;
    }
    e = k + code_point(desc, k).second;
  }
}

std::optional<DegiroFill> degiro_fill(std::string_view desc) {
  constexpr auto NONE = std::string_view::npos;
  std::size_t at = NONE;         // the "@" that serves the heads seen so far
  std::size_t quoted_at = NONE;  // the "@" whose price was read last, and what it gave
  std::optional<std::pair<std::string, std::string>> quote;
  std::optional<DegiroFill> fill;
  head_re().for_each(desc, [&](const rx::Match& m) {
    if (at == NONE || at < m.end()) {
      at = desc.find('@', m.end());
      if (at == NONE) return false;
    }
    // Each "@" is read once however many heads share it.
    if (quoted_at != at) {
      quote = degiro_quote(desc, at + 1);
      quoted_at = at;
    }
    if (!quote) return true;
    fill = DegiroFill{m.start(), std::string(m.group("verb")), std::string(m.group("qty")), quote->first,
                      quote->second};
    return false;
  });
  return fill;
}

// --- Statement rows ----------------------------------------------------------------------------

compat::csv::Row degiro_repair(compat::csv::Row row) {
  const std::size_t n = row.size();
  if (n < 7) return row;
  std::size_t mut = 0, sal = 0, found = 0;
  for (std::size_t i = 5; i + 2 <= n; ++i)
    if (lone_ccy(row[i])) {
      mut = sal;
      sal = i;
      ++found;
    }
  if (found < 2 || mut < 7 || sal <= mut + 1) return row;
  compat::csv::Row out;
  out.reserve(WIDTH);
  for (std::size_t i = 0; i < 5; ++i) out.push_back(row[i]);
  out.push_back(joined(row, 5, mut - 2));
  out.push_back(row[mut - 1]);
  out.push_back(row[mut]);
  out.push_back(joined(row, mut + 1, sal - 1));
  out.push_back(row[sal]);
  out.push_back(sal + 1 <= n - 2 ? joined(row, sal + 1, n - 2) : std::string());
  out.push_back(row[n - 1]);
  return out;
}

DegiroStatementRows degiro_statement_rows(const RowSource& next) {
  DegiroStatementRows result;
  std::vector<compat::csv::Row> lines;
  std::vector<bool> dropped;
  // Characters per cell of the last accepted line, so a growing line is measured once per piece.
  std::array<std::size_t, WIDTH> last_len{};
  compat::csv::Row row;
  while (next(row)) {
    if (row.size() > WIDTH) row = degiro_repair(std::move(row));
    if (row.size() < WIDTH) {
      if (std::any_of(row.begin() + std::min<std::size_t>(1, row.size()), row.end(),
                      [](const std::string& c) { return !blank(c); }))
        ++result.bad_rows;
      continue;
    }
    row.resize(WIDTH);
    if (!blank(row[0])) {
      for (std::size_t i = 0; i < WIDTH; ++i) last_len[i] = compat::text::length(row[i]);
      lines.push_back(std::move(row));
      dropped.push_back(false);
      row = {};
      continue;
    }
    if (lines.empty() || dropped.back() || std::all_of(row.begin(), row.end(), blank)) continue;
    bool over = false;
    for (std::size_t i = 0; i < WIDTH; ++i) {
      last_len[i] += compat::text::length(row[i]);
      over = over || last_len[i] > CELL_MAX;
    }
    if (over) {
      // The whole statement line goes, and its further continuation rows with it.
      lines.back() = {};
      dropped.back() = true;
      skip_long_row();
      continue;
    }
    for (std::size_t i = 0; i < WIDTH; ++i) lines.back()[i] += row[i];
  }
  result.rows.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    for (auto& c : lines[i]) c = std::string(compat::text::strip_view(c));
    result.rows.push_back(std::move(lines[i]));
  }
  return result;
}

// --- Statement -----------------------------------------------------------------------------------

std::vector<Transaction> degiro_statement(const RowSource& next, std::string_view label) {
  auto [rows, bad_rows] = degiro_statement_rows(next);
  std::vector<Transaction> out;
  long seen = 0, bad_dates = 0, bad_numbers = 0;
  for (const auto& row : rows) {
    ++seen;
    const auto when = compat::dates::strptime(row[0], "%d-%m-%Y");
    if (!when) {
      ++bad_dates;
      continue;
    }
    const std::string& product = row[3];
    const std::string& isin = row[4];
    const std::string& desc = row[5];
    const auto ccy = upper_or_none(row[7]);
    const std::string& order_id = row[11];
    const auto amount_read = mixed_float(row[8]);
    if (amount_read.is_ambiguous()) {
      ++bad_numbers;
      continue;
    }
    if (amount_read.is_none()) continue;
    const double amount = amount_read.value();

    nlohmann::ordered_json raw = nlohmann::ordered_json::object();
    raw["degiroDesc"] = desc;
    if (!order_id.empty()) raw["orderId"] = order_id;
    if (!isin.empty()) raw["degiroIsin"] = isin;
    if (const auto fx = mixed_float(row[6]); fx.is_number()) raw["fxRate"] = fx.value();
    const std::string lower = compat::text::lower(desc);

    Transaction t;
    t.date = when->date();
    t.source = std::string(label);
    t.broker = "degiro";
    t.amount = amount;
    t.currency = ccy;
    if (ccy == "EUR") t.amount_eur = amount;

    if (!isin.empty()) {
      if (const auto fill = degiro_fill(desc)) {
        // Digits of any script the order pattern accepted are read by their value.
        const std::string qty_text = ascii_digits(fill->qty);
        const std::string price_text = ascii_digits(fill->price);
        MixedFloat qty = mixed_float(qty_text);
        MixedFloat price = mixed_float(price_text);
        if (price.is_ambiguous() && qty.is_number() && qty.value() != 0.0) {
          const auto settled = resolve_ambiguous(price_text, amount / qty.value());
          price = settled ? MixedFloat::number(*settled) : MixedFloat::none();
        }
        if (qty.is_ambiguous() && price.is_number() && price.value() != 0.0) {
          const auto settled = resolve_ambiguous(qty_text, amount / price.value());
          qty = settled ? MixedFloat::number(*settled) : MixedFloat::none();
        }
        if (!qty.is_number() || !price.is_number()) {
          ++bad_numbers;
          continue;
        }
        const auto [price_ccy, unit_price] = minor_unit(fill->ccy, price.value());
        if (auto label_text = action_label(std::string_view(desc).substr(0, fill->start)); !label_text.empty())
          raw["corporateAction"] = std::move(label_text);
        if (price_ccy != ccy) raw["priceCcy"] = price_ccy;
        raw["movesCash"] = true;
        t.kind = "trade";
        t.instrument_key = isin;
        t.name = !product.empty() ? product : isin;
        t.quantity = degiro_verb_sign(compat::text::lower(fill->verb)) * std::fabs(qty.value());
        if (*unit_price != 0.0) t.price = unit_price;
        t.raw = std::move(raw);
        out.push_back(std::move(t));
        continue;
      }
      const bool tax = mentions(lower, DIV_TAX);
      if (tax || mentions(lower, DIVIDEND)) {
        if (tax) raw["tax"] = true;
        t.kind = "dividend";
        t.instrument_key = isin;
        t.name = !product.empty() ? product : isin;
        t.raw = std::move(raw);
        out.push_back(std::move(t));
        continue;
      }
    }
    t.kind = "cash";
    t.name = !desc.empty() ? desc : !product.empty() ? product : ccy.value_or("");
    if (mentions(lower, FEE)) {
      raw["fee"] = true;
      if (ccy == "EUR") t.fee_eur = amount;
    }
    t.raw = std::move(raw);
    out.push_back(std::move(t));
  }

  if (seen > 0 && out.empty())
    throw std::invalid_argument(
        "none of the " + std::to_string(seen) +
        " dated rows in this DEGIRO account statement could be read \u2014 it is expected to be twelve columns wide "
        "with dd-mm-yyyy dates and a Mutatie/Saldo currency-amount pair; re-export Account.csv from DEGIRO unedited, "
        "because a spreadsheet re-save can unquote its comma decimals");
  sort_by_date(out);
  if (!out.empty() && (bad_dates > 0 || bad_numbers > 0 || bad_rows > 0)) {
    nlohmann::ordered_json skips = nlohmann::ordered_json::object();
    if (bad_dates > 0) skips["dates"] = bad_dates;
    if (bad_numbers > 0) skips["numbers"] = bad_numbers;
    if (bad_rows > 0) skips["rows"] = bad_rows;
    out.front().raw["importSkips"] = std::move(skips);
  }
  return out;
}

// --- Blotter -------------------------------------------------------------------------------------

std::vector<std::pair<Transaction, std::string>> degiro_blotter_pairs(const RowSource& next, std::string_view label) {
  std::vector<std::pair<Transaction, std::string>> out;
  compat::csv::Row row;
  while (next(row)) {
    if (row.size() < 16) continue;
    auto cell = [&](std::size_t i) { return i < row.size() ? compat::text::strip_view(row[i]) : std::string_view{}; };
    const auto day_text = cell(0);
    const auto isin = cell(3);
    if (day_text.empty() || isin.empty()) continue;
    const auto when = compat::dates::strptime(day_text, "%d-%m-%Y");
    if (!when) continue;

    Transaction t;
    t.date = when->date();
    t.source = std::string(label);
    t.broker = "degiro";
    t.kind = "trade";
    t.instrument_key = std::string(isin);
    t.name = std::string(cell(2));
    t.quantity = cz_float(row[6]).value_or(0.0);
    t.price = cz_float(row[7]);
    if (const auto ccy = cell(8); !ccy.empty()) t.currency = std::string(ccy);
    t.amount = cz_float(row[9]);
    const auto eur_total = cz_float(row[15]);
    const auto eur_value = eur_total ? std::nullopt : cz_float(row[11]);
    t.amount_eur = eur_total ? eur_total : eur_value;
    const double fee = cz_float(row[13]).value_or(0.0) + cz_float(row[14]).value_or(0.0);
    if (fee != 0.0) t.fee_eur = fee;
    const std::string_view id16 = cell(16), id17 = cell(17);
    t.raw["degiroBookkeeping"] = row.size() > 16 && cell(1) == "00:00" && cell(5).empty() && id16.empty();
    // The EUR value before fees stood in for the missing total.
    if (eur_value && fee != 0.0) t.raw["eurGross"] = true;
    out.emplace_back(std::move(t), std::string(!id16.empty() ? id16 : id17));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.date < b.first.date; });
  return out;
}

std::vector<Transaction> degiro_blotter(const RowSource& next, std::string_view label) {
  auto pairs = degiro_blotter_pairs(next, label);
  std::vector<Transaction> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.first));
  return out;
}

std::vector<std::pair<Transaction, std::string>> degiro_blotter_orders(std::string_view text, std::string_view label) {
  compat::csv::Reader reader(text);
  compat::csv::Row header;
  if (!next_capped(reader, header)) return {};
  return degiro_blotter_pairs([&](compat::csv::Row& r) { return next_capped(reader, r); }, label);
}

// --- Entry ---------------------------------------------------------------------------------------

bool degiro_statement_shape(const compat::csv::Row& header) {
  if (header.size() != WIDTH) return false;
  auto clean = [&](std::size_t i) {
    std::string_view s = header[i];
    if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    s = compat::text::strip_view(s);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
  };
  return clean(8).empty() && clean(10).empty() && compat::text::upper(clean(4)) == "ISIN" && !clean(5).empty();
}

void set_degiro_envelope_reader(DegiroEnvelopeReader reader) { envelope_reader() = std::move(reader); }

std::vector<Transaction> parse_degiro(std::string_view text, std::string_view label) {
  const auto source = open_source(text);
  if (source.starts_with(DEGIRO_ENVELOPE_MARKER)) {
    const auto& reader = envelope_reader();
    if (!reader) throw std::invalid_argument("DEGIRO account envelopes cannot be read in this version");
    return reader(source, label);
  }
  compat::csv::Reader reader(source);
  const RowSource next = [&](compat::csv::Row& r) { return next_capped(reader, r); };
  compat::csv::Row header;
  if (!next(header)) header.clear();
  if (degiro_statement_shape(header)) return degiro_statement(next, label);
  return degiro_blotter(next, label);
}

std::vector<Transaction> read_degiro(std::string_view text, std::string_view label, const ParserOptions&) {
  return claimed(parse_degiro(text, label), "DEGIRO");
}

}  // namespace app::parsers
