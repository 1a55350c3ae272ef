#include "app/parsers/revolut.hpp"

#include <cmath>
#include <stdexcept>

#include "app/compat/csv.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

#include <unicode/uchar.h>

namespace app::parsers {

namespace {

// A whole word of three capital letters: the currency code written inside a money cell.
const compat::regex::Regex& iso_ccy() {
  static const compat::regex::Regex r(R"(\b([A-Z]{3})\b)");
  return r;
}

// Symbols that name one currency only; the dollar sign is shared by several and names none.
constexpr std::pair<char32_t, std::string_view> GLYPHS[] = {
    {U'\u00A3', "GBP"}, {U'\u20AC', "EUR"}, {U'\u00A5', "JPY"}, {U'\u20B9', "INR"}, {U'\u20A9', "KRW"},
};

std::string_view strip_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool keeps(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || c == '.' || c == ',' || c == '+' || c == '-';
  // Digits of other scripts stay, so that mixed_float refuses the number rather than reading
  // what is left of it.
  return c == U'\u2212' || compat::text::is_space(c) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// What a plain amount may hold besides its number, left out of it: white space, currency signs and
// the grouping marks of Swiss exports ("1'234.50").
bool ignorable(char32_t c) {
  return compat::text::is_space(c) || c == '\'' || c == U'\u2019' ||
         u_charType(static_cast<UChar32>(c)) == U_CURRENCY_SYMBOL;
}

bool has(std::string_view type, std::string_view what) { return type.find(what) != std::string_view::npos; }

}  // namespace

RevolutMoney revolut_money(std::string_view value) {
  std::string text(strip_quotes(compat::text::strip_view(value)));
  if (text.empty()) return {MixedFloat::none(), std::nullopt};
  std::optional<std::string> code;
  if (auto m = iso_ccy().search(text)) {
    code = std::string(m->group(1));
    text.erase(m->start(), m->end() - m->start());
  } else {
    for (char32_t c : compat::text::to_u32(text)) {
      for (const auto& [glyph, ccy] : GLYPHS)
        if (c == glyph) code = std::string(ccy);
      if (code) break;
    }
    // A code written against the number ("USD12.50") is a code, not part of the number.
    auto upper = [&](std::size_t i) { return text[i] >= 'A' && text[i] <= 'Z'; };
    if (text.size() > 3 && upper(0) && upper(1) && upper(2) && !upper(3)) text.erase(0, 3);
  }
  std::string kept;
  kept.reserve(text.size());
  for (char32_t c : compat::text::to_u32(text)) {
    if (keeps(c)) {
      compat::text::append_utf8(kept, c);
    } else if (!ignorable(c)) {
      // Anything else ("1e308", "12 shares") is not a plain amount: read what is left of it and
      // "USD 1e308" would become 1308.
      return {MixedFloat::none(), std::move(code), true};
    }
  }
  return {mixed_float(kept), std::move(code)};
}

std::vector<Transaction> parse_revolut(std::string_view text, std::string_view label) {
  compat::csv::DictReader reader(open_source(text));
  compat::csv::KeyedRow row;
  std::vector<Transaction> out;
  long seen = 0, bad_dates = 0, bad_numbers = 0;

  while (next_capped(reader, row)) {
    auto cell = [&](std::string_view name) { return compat::text::strip_view(row.get(name)); };
    const auto date_text = cell("Date");
    if (date_text.empty()) continue;
    ++seen;
    std::string iso(date_text);
    for (std::size_t at; (at = iso.find('Z')) != std::string::npos;) iso.replace(at, 1, "+00:00");
    const auto when = compat::dates::parse_iso_datetime(iso);
    if (!when) {
      ++bad_dates;
      continue;
    }
    const auto ticker = cell("Ticker");
    const std::string type = strip_upper(row.get("Type"));
    const auto row_ccy = cell("Currency");

    const auto qty_text = cell("Quantity");
    const MixedFloat qty = qty_text.empty() ? MixedFloat::number(0.0) : mixed_float(qty_text);
    const auto price_cell = revolut_money(row.get("Price per share"));
    const auto total_cell = revolut_money(row.get("Total Amount"));
    const MixedFloat& price = price_cell.number;
    const MixedFloat& amount = total_cell.number;
    const auto& amount_ccy = total_cell.currency;
    if (qty.is_ambiguous() || price.is_ambiguous() || amount.is_ambiguous() || qty.is_none() ||
        price_cell.unreadable || total_cell.unreadable) {
      ++bad_numbers;
      continue;
    }
    const bool buy = type.starts_with("BUY");
    const bool sell = type.starts_with("SELL");
    // A trade whose total is written but unreadable has no cost to book; zero would be wrong.
    if ((buy || sell) && amount.is_none() && !strip_quotes(cell("Total Amount")).empty()) {
      ++bad_numbers;
      continue;
    }
    const double cash = amount.is_number() && amount.value() != 0.0 ? amount.value() : 0.0;

    Transaction t;
    t.date = when->date();
    t.source = std::string(label);
    t.broker = "revolut";
    t.name = std::string(ticker);
    t.price = price.as_optional();
    if (amount_ccy) {
      t.currency = *amount_ccy;
    } else if (!row_ccy.empty()) {
      t.currency = std::string(row_ccy);
    }
    if (buy || sell) {
      t.kind = "trade";
      t.instrument_key = std::string(ticker);
      t.quantity = buy ? qty.value() : -qty.value();
      t.amount = buy ? -cash : cash;
    } else if (type.starts_with("STOCK SPLIT")) {
      t.kind = "trade";
      t.instrument_key = std::string(ticker);
      t.quantity = qty.value();
      t.amount = 0.0;
      t.raw["corporateAction"] = "STOCK SPLIT";
    } else if (type.starts_with("DIVIDEND")) {
      t.kind = "dividend";
      t.instrument_key = std::string(ticker);
      t.amount = cash;
    } else if (type.starts_with("TRANSFER") && !ticker.empty()) {
      continue;  // shares moved between the owner's accounts: no cash, nothing to book
    } else if (has(type, "CASH") || has(type, "FEE") || type.starts_with("TRANSFER")) {
      t.kind = "cash";
      // A withdrawal takes money out whether or not the export writes its amount with a sign.
      const bool withdrawal = has(type, "WITHDRAWAL");
      t.amount = withdrawal ? -std::fabs(cash) : cash;
      if (!has(type, "FEE")) t.raw["transfer"] = withdrawal || cash < 0 ? "withdrawal" : "deposit";
    } else {
      continue;
    }
    if (has(type, "FEE")) t.raw["fee"] = true;
    out.push_back(std::move(t));
  }

  if (seen > 0 && out.empty() && bad_dates + bad_numbers == seen)
    throw std::invalid_argument(
        "none of the " + std::to_string(seen) +
        " rows in this Revolut export could be read \u2014 every one had an unreadable date or a number this parser "
        "cannot tell apart (a bare '1,234' is a thousand in one locale and one-point-two-three-four in the other); "
        "re-export the statement from Revolut unedited, because a spreadsheet re-save can rewrite both");
  sort_by_date(out);
  if (!out.empty() && (bad_dates > 0 || bad_numbers > 0)) {
    nlohmann::ordered_json skips = nlohmann::ordered_json::object();
    if (bad_dates > 0) skips["dates"] = bad_dates;
    if (bad_numbers > 0) skips["numbers"] = bad_numbers;
    out.front().raw["importSkips"] = std::move(skips);
  }
  return out;
}

std::vector<Transaction> read_revolut(std::string_view text, std::string_view label, const ParserOptions&) {
  return claimed(parse_revolut(text, label), "Revolut");
}

}  // namespace app::parsers
