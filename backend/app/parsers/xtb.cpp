#include "app/parsers/xtb.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "app/compat/csv.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

namespace app::parsers {

namespace {

namespace rx = compat::regex;

// Type wordings of the English and Portuguese reports, white space collapsed and case-folded.
const std::map<std::string, std::string, std::less<>>& types() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"stocks/etf purchase", "buy"},
      {"ações/etf compra", "buy"},
      {"acoes/etf compra", "buy"},
      {"stocks/etf sale", "sell"},
      {"ações/etf vende", "sell"},
      {"acoes/etf vende", "sell"},
      {"ações/etf venda", "sell"},
      {"acoes/etf venda", "sell"},
      {"dividend", "dividend"},
      {"dividendo", "dividend"},
      {"spin off", "dividend"},
      {"spin-off", "dividend"},
      {"withholding tax", "wht"},
      {"free funds interests", "interest"},
      {"free funds interests tax", "interest_tax"},
      {"deposit", "deposit"},
      {"depósito", "deposit"},
      {"deposito", "deposit"},
      {"withdrawal", "withdrawal"},
      {"levantamento", "withdrawal"},
      {"transfer", "transfer"},
      {"transferência", "transfer"},
      {"transferencia", "transfer"},
      {"profit/loss (fx/cfd)", "derivative"},
      {"swap", "derivative"},
      {"sec fee", "fee"},
      {"commission", "fee"},
      {"comissão", "fee"},
  };
  return t;
}

constexpr std::pair<std::string_view, std::string_view> VENUES[] = {
    {"US", ""},    {"DE", ".DE"}, {"UK", ".L"},  {"PL", ".WA"}, {"FR", ".PA"}, {"NL", ".AS"},
    {"ES", ".MC"}, {"IT", ".MI"}, {"PT", ".LS"}, {"BE", ".BR"}, {"CH", ".SW"}, {"CZ", ".PR"},
    {"AT", ".VI"}, {"HU", ".BD"}, {"NO", ".OL"}, {"SE", ".ST"}, {"FI", ".HE"}, {"DK", ".CO"},
};

const rx::Regex& trade_re() {
  static const rx::Regex r(
      R"(\b(OPEN|CLOSE)\s+(BUY|SELL)\s+(\d+(?:\.\d+)?)(?:\s*/\s*\d+(?:\.\d+)?)?\s*@\s*(\d+(?:\.\d+)?))",
      rx::IGNORECASE);
  return r;
}
const rx::Regex& wht_re() {
  static const rx::Regex r(R"(^\S+\s+([A-Z]{3})\s+WHT\s+(\d+(?:\.\d+)?)\s*%)", rx::IGNORECASE);
  return r;
}
const rx::Regex& div_re() {
  static const rx::Regex r(R"(^\S+\s+([A-Z]{3})\s+(\d+(?:\.\d+)?)\s*/\s*(\S+))", rx::IGNORECASE);
  return r;
}

// A number a pattern matched with \d: digits of any script, read by their value.
double matched_number(std::string_view digits) {
  return compat::numbers::parse_decimal(ascii_digits(digits)).value_or(0.0);
}

// Type text with its white-space runs collapsed to single spaces, case-folded.
std::string norm(std::string_view value) {
  // Plain ASCII (nearly every report): collapse blanks and lower-case without ICU.
  bool ascii = true;
  for (unsigned char c : value) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out;
    for (char c : value) {
      if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) {
        if (!out.empty() && out.back() != ' ') out += ' ';
      } else {
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::string joined;
  for (const auto& piece : compat::text::split(value)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return compat::text::casefold(joined);
}

// The account's number cells: a decimal comma or point, no grouping.
std::optional<double> xtb_float(std::string_view value) {
  std::string s(compat::text::strip_view(value));
  if (s.empty()) return std::nullopt;
  for (auto& c : s)
    if (c == ',') c = '.';
  return compat::numbers::parse_decimal(s);
}

// The six cells of a row as one set key; each cell carries its length so no two rows collide.
std::string row_key(const std::string_view (&cells)[6]) {
  std::string key;
  for (auto c : cells) {
    key += std::to_string(c.size());
    key += ':';
    key += c;
  }
  return key;
}

}  // namespace

std::string xtb_kind(std::string_view type, std::string_view comment) {
  const auto& t = types();
  if (auto it = t.find(norm(type)); it != t.end()) return it->second;
  if (auto m = trade_re().search(comment)) return strip_upper(m->group(1)) == "OPEN" ? "buy" : "sell";
  const auto trimmed = compat::text::strip_view(comment);
  if (wht_re().match(trimmed)) return "wht";
  if (div_re().match(trimmed)) return "dividend";
  return {};
}

std::pair<std::string, bool> xtb_symbol(std::string_view symbol) {
  const auto s = compat::text::strip_view(symbol);
  if (s.empty()) return {std::string(), false};
  const auto dot = s.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {compat::text::upper(s), false};
  const auto stem = s.substr(0, dot);
  const auto venue = s.substr(dot + 1);
  if (compat::text::casefold(venue) == "cash") return {compat::text::upper(s), false};
  const auto code = compat::text::upper(venue);
  for (const auto& [v, suffix] : VENUES)
    if (v == code) return {compat::text::upper(stem) + std::string(suffix), true};
  return {compat::text::upper(s), true};
}

std::vector<Transaction> parse_xtb(std::string_view text, std::string_view label, std::string_view currency) {
  std::string account = strip_upper(currency);
  if (account.empty()) account = "EUR";

  const auto source = open_source(text);
  compat::csv::Dialect dialect;
  dialect.delimiter = compat::csv::header_delimiter(compat::csv::first_line(source), true);
  compat::csv::DictReader reader(source, dialect);
  compat::csv::KeyedRow row;

  std::vector<Transaction> out;
  std::unordered_set<std::string> seen;
  std::map<std::string, long> bad_types;  // ordered by code point, as the tally is shown
  long bad_dates = 0;

  while (next_capped(reader, row)) {
    auto cell = [&](std::string_view name) { return compat::text::strip_view(row.get(name)); };
    const std::string_view cells[6] = {cell("ID"), cell("Type"), cell("Time"), cell("Symbol"), cell("Comment"),
                                       cell("Amount")};
    const auto [id, type, time, symbol, comment, amount_text] = cells;
    if (type.empty() && time.empty()) continue;
    // Repeats are dropped before the date is read, so a repeated bad row is counted once.
    if (!seen.insert(row_key(cells)).second) continue;

    const auto when = compat::dates::strptime(time, "%d.%m.%Y %H:%M:%S");
    if (!when) {
      ++bad_dates;
      continue;
    }
    const std::string kind = xtb_kind(type, comment);
    if (kind.empty()) {
      ++bad_types[std::string(type)];
      continue;
    }
    const auto [market, instrument] = xtb_symbol(symbol);

    Transaction t;
    t.date = when->date();
    t.source = std::string(label);
    t.broker = "xtb";
    t.amount = xtb_float(amount_text);
    t.currency = account;
    t.name = market;
    t.raw["id"] = std::string(id);
    t.raw["type"] = std::string(type);
    if (!comment.empty()) t.raw["comment"] = std::string(comment);

    if ((kind == "buy" || kind == "sell") && instrument) {
      const auto m = trade_re().search(comment);
      if (!m) {
        ++bad_types[std::string(type)];
        continue;
      }
      const bool open = strip_upper(m->group(1)) == "OPEN";
      const bool buy = strip_upper(m->group(2)) == "BUY";
      const double qty = matched_number(m->group(3));
      t.kind = "trade";
      t.instrument_key = market;
      t.quantity = open == buy ? qty : -qty;
      t.price = matched_number(m->group(4));
      // The cash operations hold every movement of the account's cash, the trades' among them.
      t.raw["movesCash"] = true;
    } else if ((kind == "dividend" || kind == "wht") && instrument) {
      const auto trimmed = compat::text::strip_view(comment);
      t.kind = "dividend";
      t.instrument_key = market;
      if (kind == "wht") {
        t.raw["tax"] = true;
        if (auto m = wht_re().match(trimmed)) {
          t.raw["whtCurrency"] = compat::text::upper(m->group(1));
          t.raw["whtRate"] = matched_number(m->group(2));
        }
      } else if (auto m = div_re().match(trimmed)) {
        t.raw["perShareCurrency"] = compat::text::upper(m->group(1));
        t.raw["perShare"] = matched_number(m->group(2));
      }
    } else {
      t.kind = "cash";
      if (kind == "deposit" || kind == "withdrawal" || kind == "transfer") {
        t.raw["transfer"] = kind;
      } else if (kind == "interest") {
        t.raw["reward"] = true;
      } else if (kind == "interest_tax" || kind == "fee") {
        t.raw["fee"] = true;
      } else {
        // A derivative's result, or a trade, dividend or tax on something that is no instrument.
        t.raw["derivative"] = true;
      }
    }
    out.push_back(std::move(t));
  }

  if (out.empty() && bad_dates > 0)
    throw std::invalid_argument("none of the " + std::to_string(bad_dates) +
                                " dated rows had a readable date \u2014 XTB writes them as DD.MM.YYYY HH:mm:ss; "
                                "re-export the Cash Operations report without editing it");
  sort_by_date(out);
  if (!out.empty() && (bad_dates > 0 || !bad_types.empty())) {
    nlohmann::ordered_json skips = nlohmann::ordered_json::object();
    if (bad_dates > 0) skips["dates"] = bad_dates;
    if (!bad_types.empty()) {
      auto& tally = skips["types"] = nlohmann::ordered_json::object();
      for (const auto& [type, n] : bad_types) tally[type] = n;
    }
    out.front().raw["importSkips"] = std::move(skips);
  }
  return out;
}

std::vector<Transaction> read_xtb(std::string_view text, std::string_view label, const ParserOptions& options) {
  const auto it = options.find("currency");
  const std::string_view currency = it == options.end() ? std::string_view("EUR") : std::string_view(it->second);
  return claimed(parse_xtb(text, label, currency), "XTB");
}

}  // namespace app::parsers
