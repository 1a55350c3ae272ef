#include "app/formats/finpension.hpp"

#include <algorithm>
#include <cmath>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"

namespace app::formats::finpension {

namespace {

constexpr std::string_view REQUIRED[] = {"Date", "Category", "ISIN", "Number of Shares", "Asset Price in CHF",
                                         "Cash Flow"};

enum class Kind { buy, sell, signed_trade, dividend, income, fee, contribution };
struct Category {
  std::string_view key;
  Kind kind;
};
constexpr Category CATEGORIES[] = {
    {"buy", Kind::buy},
    {"sell", Kind::sell},
    {"portfolio transaction", Kind::signed_trade},
    {"dividend", Kind::dividend},
    {"dividend and interest distributions", Kind::dividend},
    {"interests", Kind::income},
    {"flat-rate administrative fee", Kind::fee},
    {"flat-rate administration fee", Kind::fee},
    {"deposit", Kind::contribution},
    {"transfer vested benefits", Kind::contribution},
};

constexpr std::string_view REFUSAL =
    " rows in this finpension export could be read \u2014 download it again from finpension unedited "
    "(Portfolio > Transactions > CSV); a spreadsheet re-save can change both the semicolons and the ISO dates";

// Trimmed, unquoted, trimmed again.
std::string clean(std::string_view cell) {
  return compat::text::strip(compat::text::strip(compat::text::strip_view(cell), "\""));
}

std::string column_name(std::string_view raw) {
  while (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  return compat::text::strip(compat::text::strip(raw), "\"");
}

}  // namespace

Finpension::Finpension() {
  id = "finpension";
  label = "finpension";
  docs_anchor = "";
  parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
    return parse_finpension(text, label);
  };
}

bool Finpension::detect(std::string_view first_line) const {
  if (delimiter(first_line) != ';') return false;
  const auto fields = header_fields(first_line);
  return std::all_of(std::begin(REQUIRED), std::end(REQUIRED), [&](std::string_view name) {
    return std::find(fields.begin(), fields.end(), name) != fields.end();
  });
}

void register_formats(Registry& into) { into.register_format<Finpension>(); }

std::string key(std::string_view text) {
  const auto words = compat::text::split(clean(text));
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return lower_text(joined);
}

std::optional<double> num(std::string_view cell) {
  const auto text = clean(cell);
  if (text.empty()) return std::nullopt;
  return compat::numbers::parse_decimal(text);
}

std::optional<parsers::Date> row_date(std::string_view cell) {
  const auto text = clean(cell);
  auto dt = compat::dates::strptime(compat::text::prefix(text, 10), "%Y-%m-%d");
  if (!dt) return std::nullopt;
  return dt->date();
}

std::vector<Transaction> parse_finpension(std::string_view text, std::string_view label) {
  compat::csv::Reader reader(parsers::open_source(text), compat::csv::Dialect{.delimiter = ';'});
  compat::csv::Row row;
  if (!next_capped(reader, row)) return {};
  const auto cols = Columns::of_header(row, column_name);
  const auto cell = [&](std::string_view name) { return cols.cell(row, name); };

  std::vector<Transaction> out;
  Skips skips;
  std::size_t seen = 0;
  while (next_capped(reader, row)) {
    if (cols.blank(row)) continue;
    ++seen;
    const auto category = clean(cell("Category"));
    const auto k = key(category);
    const auto* cat = std::find_if(std::begin(CATEGORIES), std::end(CATEGORIES),
                                   [&](const Category& c) { return c.key == k; });
    if (cat == std::end(CATEGORIES)) {
      skips.type(category);
      continue;
    }
    const auto day = row_date(cell("Date"));
    if (!day) {
      ++skips.dates;
      continue;
    }
    const auto isin = clean(cell("ISIN"));
    const auto asset = clean(cell("Asset Name"));
    const auto shares = num(cell("Number of Shares"));
    const auto unit_price = num(cell("Asset Price in CHF"));
    const auto cash_flow = num(cell("Cash Flow"));
    const auto balance = num(cell("Balance"));
    const auto asset_ccy = compat::text::upper(compat::text::strip(cell("Asset Currency"), "\""));
    const auto rate = num(cell("Currency Rate"));

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = "finpension";
    t.kind = "cash";
    t.currency = "CHF";
    t.name = !asset.empty() ? asset : !isin.empty() ? isin : category;
    t.amount = cash_flow;
    auto& raw = t.raw;
    raw["finpensionCategory"] = category;
    if (!isin.empty()) raw["isin"] = isin;
    if (!asset.empty()) raw["assetName"] = asset;
    if (balance) raw["balance"] = *balance;
    if (!asset_ccy.empty() && asset_ccy != "CHF") raw["assetCurrency"] = asset_ccy;
    if (rate && *rate != 1.0) raw["currencyRate"] = *rate;

    switch (cat->kind) {
      case Kind::buy:
      case Kind::sell:
      case Kind::signed_trade:
        if (isin.empty()) {
          ++skips.instrument;
          continue;
        }
        if (!shares || *shares == 0.0) {
          ++skips.units;
          continue;
        }
        t.kind = "trade";
        t.instrument_key = isin;
        t.price = unit_price;
        if (cat->kind == Kind::buy) {
          t.quantity = std::fabs(*shares);
          if (cash_flow) t.amount = -std::fabs(*cash_flow);
        } else if (cat->kind == Kind::sell) {
          t.quantity = -std::fabs(*shares);
          if (cash_flow) t.amount = std::fabs(*cash_flow);
        } else {
          t.quantity = *shares;
        }
        break;
      case Kind::dividend:
        if (!isin.empty()) {
          t.kind = "dividend";
          t.instrument_key = isin;
          if (unit_price && *unit_price != 0.0) raw["assetPrice"] = *unit_price;
        } else {
          raw["income"] = true;
        }
        break;
      case Kind::income:
        raw["income"] = true;
        break;
      case Kind::fee:
        raw["fee"] = true;
        break;
      case Kind::contribution:
        raw["transfer"] = cash_flow && *cash_flow < 0.0 ? "out" : "in";
        break;
    }
    out.push_back(std::move(t));
  }
  return finish(std::move(out), seen, skips, REFUSAL);
}

}  // namespace app::formats::finpension
