#include "app/formats/etoro.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"

namespace app::formats::etoro {

namespace {

using parsers::Date;

constexpr std::string_view ACCOUNT_CURRENCY = "USD";

constexpr std::string_view ADVICE =
    "eToro export could be read \u2014 export it again from eToro unedited (Portfolio > History > the \u2699 icon > "
    "Account Statement, the XLSX's Account Activity sheet saved as CSV); a spreadsheet re-save can change both the "
    "dates and the decimal separator";

struct TypeEntry {
  std::string_view type;
  std::string_view action;
};
constexpr std::array<TypeEntry, 23> TYPES{{
    {"open position", "open"},
    {"position closed", "close"},
    {"dividend", "dividend"},
    {"interest payment", "interest"},
    {"deposit", "deposit"},
    {"withdraw request", "withdrawal"},
    {"withdrawal request", "withdrawal"},
    {"withdrawal", "withdrawal"},
    {"withdraw fee", "fee"},
    {"withdrawal fee", "fee"},
    {"withdrawal conversion fee", "fee"},
    {"conversion fee", "fee"},
    {"overnight fee", "fee"},
    {"rollover fee", "fee"},
    {"weekend fee", "fee"},
    {"overnight refund", "refund"},
    {"rollover refund", "refund"},
    {"weekend refund", "refund"},
    {"sdrt", "tax"},
    {"stamp duty", "tax"},
    {"stamp duty reserve tax", "tax"},
    {"financial transaction tax", "tax"},
    {"ftt", "tax"},
}};

constexpr std::array<std::string_view, 6> CRYPTO_TYPES{"crypto",        "cryptos",         "crypto currency",
                                                       "crypto currencies", "cryptocurrency", "cryptocurrencies"};
constexpr std::array<std::string_view, 6> STOCK_TYPES{"stock", "stocks", "share", "shares", "etf", "etfs"};
constexpr std::array<std::string_view, 4> BLANKS{"", "-", "--", "n/a"};

const compat::regex::Regex& pair_re() {
  static const compat::regex::Regex re(R"(\s*([A-Za-z0-9][A-Za-z0-9._\-]{0,19})/([A-Za-z]{3})\s*)");
  return re;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::optional<std::string_view> action_of(std::string_view type_text) {
  const auto key = compat::text::lower(type_text);
  for (const auto& t : TYPES)
    if (t.type == key) return t.action;
  return std::nullopt;
}

std::string strip_quotes_only(std::string_view s) {
  s = compat::text::strip_view(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The row's columns by their normalised names (trimmed, unquoted, lower-cased); of two names
// that normalise alike the later one stands.
enum Col : std::size_t { TYPE, DATE, AMOUNT, DETAILS, ASSET_TYPE, UNITS, POSITION_ID, EQUITY_CHANGE, BALANCE, NCOLS };
constexpr std::array<std::string_view, NCOLS> COLUMN_NAMES{
    "type", "date", "amount", "details", "asset type", "units", "position id", "realized equity change", "balance"};
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

struct Columns {
  std::array<std::size_t, NCOLS> at;  // index into the row's keys/values, or NONE
  std::vector<std::size_t> winners;   // every key that survives normalisation
};

Columns columns_of(const std::vector<std::string>& keys) {
  Columns c;
  c.at.fill(NONE);
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < keys.size(); ++i) last[compat::text::lower(strip_quotes_only(keys[i]))] = i;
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

std::string cell(const compat::csv::KeyedRow& row, const Columns& c, Col col) {
  const auto s = unquote(value(row, c, col).value_or(std::string_view{}));
  if (among(BLANKS, compat::text::lower(s))) return {};
  return std::string(s);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::optional<double> read_number(std::optional<std::string_view> raw) {
  std::string s(unquote(raw.value_or(std::string_view{})));
  if (s.empty()) return std::nullopt;
  replace_all(s, "\u00A0", " ");
  replace_all(s, "\u202F", " ");
  bool negative = false;
  if (s.front() == '(' && s.back() == ')') {
    negative = true;
    s = std::string(compat::text::strip_view(std::string_view(s).substr(1, s.size() - 2)));
  }
  std::erase(s, ' ');
  if (among(BLANKS, compat::text::lower(s))) return std::nullopt;
  const auto comma = s.rfind(',');
  const auto point = s.rfind('.');
  if (comma != std::string::npos && point != std::string::npos) {
    const char dec = comma > point ? ',' : '.';
    std::erase(s, dec == ',' ? '.' : ',');
    std::replace(s.begin(), s.end(), dec, '.');
  } else if (comma != std::string::npos) {
    std::replace(s.begin(), s.end(), ',', '.');
  }
  auto v = compat::numbers::parse_decimal(s);
  if (v && negative) *v = -*v;
  return v;
}

std::optional<Date> read_date(std::optional<std::string_view> raw) {
  auto s = compat::text::strip_view(raw.value_or(std::string_view{}));
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  const auto words = compat::text::split(s, 1);
  if (words.empty()) return std::nullopt;
  std::string_view word = words.front();
  word = word.substr(0, word.find('T'));
  for (std::string_view layout : {"%d/%m/%Y", "%Y-%m-%d", "%d-%m-%Y", "%d.%m.%Y"})
    if (auto dt = compat::dates::strptime(word, layout)) return dt->date();
  return std::nullopt;
}

std::pair<std::string, std::string> read_pair(std::string_view details) {
  const auto s = unquote(details);
  if (auto m = pair_re().fullmatch(s)) return {compat::text::upper(m->group(1)), compat::text::upper(m->group(2))};
  return {};
}

std::string asset_class(std::string_view asset_type) {
  const auto folded = compat::text::lower(unquote(asset_type));
  const auto words = compat::text::split(folded);
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  if (among(CRYPTO_TYPES, joined)) return "CRYPTO";
  if (among(STOCK_TYPES, joined)) return "STOCK";
  return {};
}

bool detect_etoro(std::string_view header_line) {
  bool asset = false, equity = false, position = false;
  for (const auto& f : header_fields(header_line)) {
    const auto name = compat::text::lower(f);
    asset |= name == "asset type";
    equity |= name == "realized equity change";
    position |= name == "position id";
  }
  return asset && equity && position;
}

std::vector<Transaction> parse_etoro(std::string_view text, std::string_view label) {
  const auto source = parsers::open_source(text);
  compat::csv::Dialect dialect;
  dialect.delimiter = delimiter(compat::csv::first_line(source));
  compat::csv::DictReader reader(source, dialect);
  compat::csv::KeyedRow row;

  std::vector<Transaction> txs;
  std::map<std::string, std::size_t> unknown_types;
  std::size_t bad_dates = 0, no_amount = 0, no_units = 0, seen_rows = 0;
  std::optional<Columns> cols;

  while (parsers::next_capped(reader, row)) {
    if (!cols) cols = columns_of(row.keys());
    const auto& c = *cols;
    bool blank = true;
    for (auto i : c.winners)
      if (const auto& v = row.values()[i]; v && !compat::text::strip_view(*v).empty()) blank = false;
    if (blank) continue;
    ++seen_rows;

    const auto type_text = cell(row, c, TYPE);
    const auto action = action_of(type_text);
    if (!action) {
      tally_text(unknown_types, type_text);
      continue;
    }
    const auto date = read_date(value(row, c, DATE));
    if (!date) {
      ++bad_dates;
      continue;
    }
    const auto amount = read_number(value(row, c, AMOUNT));
    if (!amount) {
      ++no_amount;
      continue;
    }
    const auto details = cell(row, c, DETAILS);
    const auto [symbol, quote] = read_pair(details);
    const auto asset_type = cell(row, c, ASSET_TYPE);
    const auto klass = asset_class(asset_type);
    const auto units = read_number(value(row, c, UNITS));

    auto raw = nlohmann::ordered_json::object();
    raw["etoroType"] = type_text;
    if (!details.empty()) raw["details"] = details;
    if (!asset_type.empty()) raw["assetType"] = asset_type;
    if (auto id = cell(row, c, POSITION_ID); !id.empty()) raw["positionId"] = id;
    if (!quote.empty()) raw["pairCurrency"] = quote;
    if (auto v = read_number(value(row, c, EQUITY_CHANGE))) raw["realizedEquityChange"] = *v;
    if (auto v = read_number(value(row, c, BALANCE))) raw["balance"] = *v;

    std::string key;
    if (!klass.empty() && !symbol.empty()) key = klass == "CRYPTO" ? parsers::xc_key(symbol, *date) : symbol;
    bool holdable = !key.empty();
    const bool position_event = *action == "open" || *action == "close";
    const double magnitude = std::fabs(*amount);
    std::optional<double> price;
    if (position_event && holdable) {
      // Units that are missing, zero or so small that the price leaves the numbers all give no
      // price: the row is kept as cash rather than as a trade at an infinite price.
      if (units && *units != 0.0) price = magnitude / std::fabs(*units);
      if (!price || !std::isfinite(*price)) {
        price.reset();
        raw["unitsMissing"] = true;
        ++no_units;
        holdable = false;
      }
    }
    if (units && !holdable) raw["units"] = *units;

    Transaction t;
    t.date = *date;
    t.source = std::string(label);
    t.broker = "etoro";
    t.currency = std::string(ACCOUNT_CURRENCY);
    if (position_event && holdable) {
      const double sign = *action == "open" ? 1.0 : -1.0;
      t.kind = "trade";
      t.instrument_key = key;
      t.name = symbol;
      t.quantity = sign * std::fabs(*units);
      t.amount = -sign * magnitude;
      t.price = price;
    } else if (*action == "dividend" && holdable) {
      t.kind = "dividend";
      t.instrument_key = key;
      t.name = symbol;
      t.amount = magnitude;
    } else {
      t.kind = "cash";
      t.name = details.empty() ? type_text : details;
      if (position_event || *action == "dividend") raw["derivative"] = true;
      if (*action == "open" || *action == "withdrawal" || *action == "fee" || *action == "tax") {
        t.amount = -magnitude;
      } else if (*action == "dividend") {
        t.amount = *amount;
      } else {
        t.amount = magnitude;
      }
      if (*action == "deposit" || *action == "withdrawal") raw["transfer"] = *action;
      if (*action == "fee" || *action == "tax" || *action == "refund") raw["fee"] = true;
      if (*action == "tax") raw["tax"] = true;
      if (*action == "refund") raw["refund"] = true;
      if (*action == "interest") raw["reward"] = true;
      if (*action == "dividend") raw[*amount > 0.0 ? "reward" : "fee"] = true;
    }
    t.raw = std::move(raw);
    txs.push_back(std::move(t));
  }

  SkipRecord skips;
  skips.count("dates", bad_dates).tally("types", unknown_types).count("amounts", no_amount).count("units", no_units);
  return finish_statement(std::move(txs), seen_rows, ADVICE, skips);
}

namespace {

std::vector<Transaction> read_etoro(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_etoro(text, label);
}

struct Etoro : CsvFormat {
  Etoro() {
    id = "etoro";
    label = "eToro";
    parser = &read_etoro;
  }
  bool detect(std::string_view line) const override { return detect_etoro(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Etoro>(); }

}  // namespace app::formats::etoro
