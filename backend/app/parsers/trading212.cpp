#include "app/parsers/trading212.hpp"

#include <cmath>
#include <map>

#include "app/compat/csv.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/parsers/common.hpp"

namespace app::parsers {

namespace {

std::string_view strip_quotes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool has(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(compat::text::strip_view(s));
  for (unsigned char c : out)
    if (c >= 0x80) return compat::text::lower(out);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<double> t212_float(std::string_view value) {
  const auto s = strip_quotes(compat::text::strip_view(value));
  if (s.empty()) return std::nullopt;
  return compat::numbers::parse_decimal(s);
}

std::vector<Transaction> parse_trading212(std::string_view text, std::string_view label) {
  compat::csv::DictReader reader(open_source(text));
  compat::csv::KeyedRow row;
  std::vector<Transaction> out;
  long bad_numbers = 0;

  while (next_capped(reader, row)) {
    auto cell = [&](std::string_view name) { return compat::text::strip_view(row.get(name)); };
    const std::string action = lower(row.get("Action"));
    const auto day = day_of_prefix(cell("Time"));
    if (!day) continue;

    const std::string isin(cell("ISIN"));
    const std::string ticker = t212_ticker(cell("Ticker"));
    const std::string key = !isin.empty() ? isin : ticker;
    const auto name_cell = cell("Name");
    const std::string name = !name_cell.empty() ? std::string(name_cell) : !ticker.empty() ? ticker : key;

    const auto shares_read = t212_float(row.get("No. of shares"));
    double shares = shares_read.value_or(0.0);
    // Ten decimal places drop the binary noise of the export; larger counts have none to drop.
    if (std::fabs(shares) < 1e15) shares = compat::numbers::round(shares, 10);
    // A cell that holds something but does not read as a number.
    const bool bad_shares = !shares_read && !strip_quotes(cell("No. of shares")).empty();
    std::optional<double> price = t212_float(row.get("Price / share"));
    const auto price_ccy_cell = cell("Currency (Price / share)");
    const std::optional<std::string> price_ccy =
        price_ccy_cell.empty() ? std::nullopt : std::optional(std::string(price_ccy_cell));
    const auto total_read = t212_float(row.get("Total"));
    const bool bad_total = !total_read && !strip_quotes(cell("Total")).empty();
    const double total = total_read.value_or(0.0);
    const std::string account_cell = strip_upper(row.get("Currency (Total)"));
    const std::optional<std::string> account = account_cell.empty() ? std::nullopt : std::optional(account_cell);

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = "trading212";
    t.name = name;
    if (const auto id = cell("ID"); !id.empty()) t.raw["t212Id"] = std::string(id);
    if (const auto fx = t212_float(row.get("Exchange rate")); fx && *fx != 0.0) t.raw["fxRate"] = *fx;
    if (const auto result = t212_float(row.get("Result"))) t.raw["result"] = *result;

    // Fee sums per currency, in code point order of the currency codes.
    std::map<std::string, double> fees;
    for (const auto& [amount_col, ccy_col] : {std::pair{"Withholding tax", "Currency (Withholding tax)"},
                                              std::pair{"Currency conversion fee", "Currency (Currency conversion fee)"}}) {
      const auto amount = t212_float(row.get(amount_col));
      if (!amount || *amount == 0.0) continue;
      std::string ccy = strip_upper(row.get(ccy_col));
      if (ccy.empty()) ccy = account.value_or("EUR");
      fees[ccy] += std::fabs(*amount);
    }
    if (auto eur = fees.find("EUR"); eur != fees.end()) {
      t.fee_eur = -eur->second;
      fees.erase(eur);
    }
    if (!fees.empty()) {
      t.raw["feeAmt"] = fees.begin()->second;
      t.raw["feeCcy"] = fees.begin()->first;
      // Fees in yet other currencies are kept beside it rather than lost.
      if (fees.size() > 1) {
        auto& more = t.raw["feeOther"] = nlohmann::ordered_json::object();
        for (auto it = std::next(fees.begin()); it != fees.end(); ++it) more[it->first] = it->second;
      }
    }

    t.kind = "cash";
    t.price = price;
    bool unreadable = false;
    if (action.starts_with("dividend")) {
      t.kind = "dividend";
      t.amount = std::fabs(total);
      t.price.reset();
      if (price) t.raw["perShare"] = *price;
    } else if (has(action, "split")) {
      unreadable = bad_shares;
      t.kind = "trade";
      t.quantity = has(action, "open") ? shares : -shares;
      t.price.reset();
      t.raw["corporateAction"] = "STOCK SPLIT";
      if (price) t.raw["splitPrice"] = *price;
    } else if (action.starts_with("stock distribution")) {
      unreadable = bad_shares;
      t.kind = "trade";
      t.quantity = shares;
      t.price.reset();
      t.raw["corporateAction"] = "STOCK DISTRIBUTION";
    } else if (has(action, "transfer")) {
      bool in = false;
      for (const auto& word : compat::text::split(action)) in = in || word == "in";
      // Shares written but unreadable would turn a share transfer into a cash move.
      unreadable = !key.empty() && bad_shares;
      if (!key.empty() && shares != 0.0) {
        t.kind = "trade";
        t.quantity = in ? shares : -shares;
        t.price.reset();
      } else {
        t.amount = in ? std::fabs(total) : -std::fabs(total);
      }
      t.raw["transfer"] = in ? "in" : "out";
    } else if (has(action, "buy") || has(action, "sell")) {
      const bool buy = has(action, "buy");
      unreadable = bad_shares || bad_total;
      t.kind = "trade";
      t.quantity = buy ? shares : -shares;
      t.amount = buy ? -std::fabs(total) : std::fabs(total);
    } else if (has(action, "interest")) {
      t.amount = std::fabs(total);
      t.raw["income"] = true;
    } else if (action.starts_with("deposit")) {
      t.amount = std::fabs(total);
      t.raw["transfer"] = "deposit";
    } else if (action.starts_with("withdraw")) {
      t.amount = -std::fabs(total);
      t.raw["transfer"] = "withdrawal";
    } else if (has(action, "currency conversion")) {
      t.amount = total_read;
      t.raw["transfer"] = "convert";
    } else {
      continue;
    }
    if ((t.kind == "trade" || t.kind == "dividend") && key.empty()) continue;
    if (unreadable) {
      ++bad_numbers;
      continue;
    }
    if (t.kind != "cash") t.instrument_key = key;

    if (account == "EUR") {
      t.amount_eur = t.amount;
      t.currency = price_ccy.value_or("EUR");
    } else {
      t.currency = account ? account : price_ccy;
    }
    if (price_ccy && price_ccy != t.currency) t.raw["priceCcy"] = *price_ccy;
    out.push_back(std::move(t));
  }
  sort_by_date(out);
  if (!out.empty() && bad_numbers > 0) out.front().raw["importSkips"] = {{"numbers", bad_numbers}};
  return out;
}

std::vector<Transaction> read_trading212(std::string_view text, std::string_view label, const ParserOptions&) {
  return claimed(parse_trading212(text, label), "Trading 212");
}

}  // namespace app::parsers
