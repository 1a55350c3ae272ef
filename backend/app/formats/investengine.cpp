#include "app/formats/investengine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"

namespace app::formats::investengine {

namespace {

using parsers::Date;

constexpr std::string_view ADVICE =
    "InvestEngine export could be read \u2014 its dates are day-first (23/12/24 15:18:12) and its money carries a "
    "\u00a3; re-export the transactions from InvestEngine unedited, because a spreadsheet re-save can reorder both";

constexpr std::string_view ACCOUNT_CCY = "GBP";

struct Glyph {
  char32_t glyph;
  std::string_view code;
};
constexpr std::array<Glyph, 5> GLYPH_CCY{{
    {U'\u00a3', "GBP"}, {U'\u20ac', "EUR"}, {U'\u00a5', "JPY"}, {U'\u20b9', "INR"}, {U'\u20a9', "KRW"},
}};

struct TypeEntry {
  std::string_view type;
  std::string_view role;
  double sign;
};
constexpr std::array<TypeEntry, 21> TYPES{{
    {"buy", "trade", 1.0},
    {"sell", "trade", -1.0},
    {"purchase", "trade", 1.0},
    {"bought", "trade", 1.0},
    {"sale", "trade", -1.0},
    {"sold", "trade", -1.0},
    {"dividend", "dividend", 1.0},
    {"dividend payment", "dividend", 1.0},
    {"distribution", "dividend", 1.0},
    {"deposit", "deposit", 1.0},
    {"top up", "deposit", 1.0},
    {"top-up", "deposit", 1.0},
    {"cash top up", "deposit", 1.0},
    {"transfer in", "deposit", 1.0},
    {"withdrawal", "withdrawal", -1.0},
    {"withdraw", "withdrawal", -1.0},
    {"transfer out", "withdrawal", -1.0},
    {"interest", "interest", 1.0},
    {"fee", "fee", -1.0},
    {"platform fee", "fee", -1.0},
    {"management fee", "fee", -1.0},
}};
constexpr std::array<std::string_view, 5> BUY_WORDS{"purchased", "purchase", "buy", "buys", "bought"};
constexpr std::array<std::string_view, 5> SELL_WORDS{"sale", "sells", "sold", "sell", "redemption"};

const compat::regex::Regex& not_money() {
  static const compat::regex::Regex re(R"([^\d.,\s\-])");
  return re;
}
const compat::regex::Regex& not_numeric() {
  static const compat::regex::Regex re(R"([^\d.\-])");
  return re;
}
const compat::regex::Regex& isin_marked() {
  static const compat::regex::Regex re(R"(\bISIN\b[\s:]*([A-Za-z]{2}[A-Za-z0-9]{9}\d)\b)");
  return re;
}
const compat::regex::Regex& isin_bare() {
  static const compat::regex::Regex re(R"(\b([A-Za-z]{2}[A-Za-z0-9]{9}\d)\b)");
  return re;
}

std::string_view unquote_outer(std::string_view s) {
  s = compat::text::strip_view(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool word_char(char32_t c) {
  if (c == U'_') return true;
  std::string s;
  compat::text::append_utf8(s, c);
  return compat::text::isalnum(s);
}

// A row by trimmed header name; of two names that trim alike the later column stands.
class Cells {
 public:
  void bind(const compat::csv::KeyedRow& row) {
    if (at_.empty() && !row.keys().empty()) {
      for (std::size_t i = 0; i < row.keys().size(); ++i) at_[std::string(compat::text::strip_view(row.keys()[i]))] = i;
      for (const auto& [name, i] : at_) winners_.push_back(i);
    }
    row_ = &row;
  }
  std::string get(std::string_view name) const {
    const auto it = at_.find(std::string(name));
    if (it == at_.end()) return {};
    const auto& v = row_->values()[it->second];
    return v ? std::string(compat::text::strip_view(*v)) : std::string();
  }
  bool blank() const {
    for (auto i : winners_)
      if (const auto& v = row_->values()[i]; v && !compat::text::strip_view(*v).empty()) return false;
    return true;
  }

 private:
  std::unordered_map<std::string, std::size_t> at_;
  std::vector<std::size_t> winners_;
  const compat::csv::KeyedRow* row_ = nullptr;
};

}  // namespace

std::optional<std::pair<std::string, double>> read_direction(std::string_view type) {
  std::string norm;
  for (const auto& w : compat::text::split(compat::text::lower(type))) {
    if (!norm.empty()) norm += ' ';
    norm += w;
  }
  for (const auto& t : TYPES)
    if (t.type == norm) return std::pair{std::string(t.role), t.sign};
  std::set<std::string> words;
  for (std::size_t i = 0; i < norm.size();) {
    if (norm[i] < 'a' || norm[i] > 'z') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < norm.size() && norm[j] >= 'a' && norm[j] <= 'z') ++j;
    words.emplace(norm.substr(i, j - i));
    i = j;
  }
  const auto any = [&](const auto& set) {
    return std::any_of(set.begin(), set.end(), [&](std::string_view w) { return words.contains(std::string(w)); });
  };
  if (any(SELL_WORDS)) return std::pair{std::string("trade"), -1.0};
  if (any(BUY_WORDS)) return std::pair{std::string("trade"), 1.0};
  return std::nullopt;
}

std::optional<Date> read_date(std::string_view cell) {
  const auto s = unquote_outer(cell);
  const auto words = compat::text::split(s, 1);
  if (words.empty()) return std::nullopt;
  for (std::string_view layout : {"%d/%m/%y", "%d/%m/%Y"})
    if (auto dt = compat::dates::strptime(words.front(), layout)) return dt->date();
  return compat::dates::parse_iso_date(compat::text::prefix(s, 10));
}

std::pair<std::string, bool> read_currency(std::initializer_list<std::string_view> cells) {
  bool unresolved = false;
  for (auto cell : cells) {
    for (char32_t c : compat::text::to_u32(cell))
      for (const auto& g : GLYPH_CCY)
        if (g.glyph == c) return {std::string(g.code), false};
    if (not_money().contains(cell)) unresolved = true;
  }
  if (unresolved) return {"", false};
  return {std::string(ACCOUNT_CCY), true};
}

std::optional<double> read_money(std::string_view cell) {
  const auto s = not_numeric().sub(unquote_outer(cell), "");
  if (s.empty() || s == "-" || s == "." || s == "-.") return std::nullopt;
  return compat::numbers::parse_decimal(s);
}

std::string strip_trailing_marker(std::string_view text) {
  const auto cps = compat::text::to_u32(text);
  std::size_t end = cps.size();
  while (end > 0 && (compat::text::is_space(cps[end - 1]) || cps[end - 1] == U':')) --end;
  if (end < 4) return std::string(text);
  std::size_t start = end - 4;
  const auto word = compat::text::upper(compat::text::to_utf8(cps.substr(start, 4)));
  if (word != "ISIN" || (start > 0 && word_char(cps[start - 1]))) return std::string(text);
  while (start > 0) {
    const char32_t c = cps[start - 1];
    if (!compat::text::is_space(c) && c != U'/' && c != U',' && c != U'-') break;
    --start;
  }
  return compat::text::to_utf8(cps.substr(0, start));
}

std::pair<std::string, std::string> read_security(std::string_view cell) {
  const auto text = unquote_outer(cell);
  if (text.empty()) return {};
  auto m = isin_marked().search(text);
  if (!m) m = isin_bare().search(text);
  if (!m) return {std::string(text), ""};
  auto isin = compat::text::upper(m->group(1));
  auto name = strip_trailing_marker(text.substr(0, m->start(0)));
  name = compat::text::strip(compat::text::strip(name, " /,-"));
  return {std::move(name), std::move(isin)};
}

bool detect_investengine(std::string_view header_line) {
  if (delimiter(header_line) != ',') return false;
  const auto fields = header_fields(header_line);
  const auto has = [&](std::string_view n) { return std::find(fields.begin(), fields.end(), n) != fields.end(); };
  return has("Security / ISIN") && has("Trade Date/Time") && has("Total Trade Value");
}

std::vector<Transaction> parse_investengine(std::string_view text, std::string_view label) {
  compat::csv::DictReader reader(parsers::open_source(text));
  compat::csv::KeyedRow row;
  Cells cells;

  std::vector<Transaction> txs;
  std::map<std::string, std::size_t> unknown;
  std::size_t seen_rows = 0, bad_dates = 0, no_instrument = 0, bad_numbers = 0, bad_currency = 0;

  while (parsers::next_capped(reader, row)) {
    cells.bind(row);
    if (cells.blank()) continue;
    ++seen_rows;

    const auto type_text = cells.get("Transaction Type");
    const auto settle_text = cells.get("Settlement Date");
    const auto trade_text = cells.get("Trade Date/Time");
    auto date = read_date(trade_text);
    bool by_settlement = false;
    if (!date && trade_text.empty()) {
      date = read_date(settle_text);
      by_settlement = date.has_value();
    }
    if (!date) {
      ++bad_dates;
      continue;
    }
    const auto direction = read_direction(type_text);
    if (!direction) {
      tally_text(unknown, type_text);
      continue;
    }
    const auto& [role, sign] = *direction;
    const auto total_text = cells.get("Total Trade Value");
    const auto price_text = cells.get("Share Price");
    const auto [currency, assumed] = read_currency({total_text, price_text});
    if (currency.empty()) {
      ++bad_currency;
      continue;
    }
    const auto quantity = read_money(cells.get("Quantity"));
    const auto price = read_money(price_text);
    const auto total = read_money(total_text);
    const auto [sec_name, isin] = read_security(cells.get("Security / ISIN"));

    auto raw = nlohmann::ordered_json::object();
    raw["ieType"] = type_text;
    if (!settle_text.empty()) raw["settlementDate"] = settle_text;
    if (by_settlement) raw["datedBySettlement"] = true;
    if (assumed) raw["currencyAssumed"] = true;
    if (auto b = cells.get("Broker"); !b.empty()) {
      const auto lowered = compat::text::lower(b);
      if (lowered != "none" && lowered != "n/a" && lowered != "-") raw["ieBroker"] = b;
    }

    Transaction t;
    t.date = *date;
    t.source = std::string(label);
    t.broker = "investengine";
    t.currency = currency;
    if (role == "trade") {
      if (isin.empty()) {
        ++no_instrument;
        continue;
      }
      if (!quantity || *quantity == 0.0) {
        ++bad_numbers;
        continue;
      }
      std::optional<double> value;
      if (total) {
        value = std::fabs(*total);
      } else if (price) {
        value = std::fabs(*quantity) * *price;
      }
      // A value past the range of numbers (units times price) is as unreadable as none.
      if (!value || !std::isfinite(*value)) {
        ++bad_numbers;
        continue;
      }
      t.kind = "trade";
      t.instrument_key = isin;
      t.name = sec_name.empty() ? isin : sec_name;
      t.quantity = sign * std::fabs(*quantity);
      t.amount = sign > 0 ? -*value : *value;
      t.price = price;
    } else if (role == "dividend") {
      if (isin.empty()) {
        ++no_instrument;
        continue;
      }
      if (!total) {
        ++bad_numbers;
        continue;
      }
      if (price) raw["perShare"] = *price;
      if (quantity && *quantity != 0.0) raw["shares"] = *quantity;
      t.kind = "dividend";
      t.instrument_key = isin;
      t.name = sec_name.empty() ? isin : sec_name;
      t.amount = std::fabs(*total);
    } else {
      if (!total) {
        ++bad_numbers;
        continue;
      }
      t.kind = "cash";
      t.name = type_text;
      t.amount = sign * std::fabs(*total);
      if (role == "deposit" || role == "withdrawal") {
        raw["transfer"] = role;
      } else if (role == "interest") {
        raw["income"] = true;
      } else {
        raw["fee"] = true;
        if (currency == "EUR") {
          t.fee_eur = t.amount;
        } else {
          raw["feeAmt"] = std::fabs(*total);
          raw["feeCcy"] = currency;
        }
      }
    }
    if (currency == "EUR") t.amount_eur = t.amount;
    t.raw = std::move(raw);
    txs.push_back(std::move(t));
  }

  SkipRecord skips;
  skips.count("dates", bad_dates)
      .tally("types", unknown)
      .count("instrument", no_instrument)
      .count("numbers", bad_numbers)
      .count("currency", bad_currency);
  return finish_statement(std::move(txs), seen_rows, ADVICE, skips);
}

namespace {

std::vector<Transaction> read_investengine(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_investengine(text, label);
}

struct InvestEngine : CsvFormat {
  InvestEngine() {
    id = "investengine";
    label = "InvestEngine";
    parser = &read_investengine;
  }
  bool detect(std::string_view line) const override { return detect_investengine(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<InvestEngine>(); }

}  // namespace app::formats::investengine
