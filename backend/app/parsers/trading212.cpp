#include "app/parsers/trading212.hpp"

#include <algorithm>
#include <cmath>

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

// A three-letter code: what a currency cell holds, and what a share count never is.
bool currency_code(std::string_view s) {
  s = strip_quotes(compat::text::strip_view(s));
  return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The cells of a row by column name, read `shift` columns further right from the share count on.
// Real exports write the rows of stock distributions, share transfers and stock splits with their
// numbers that far right of the header; the columns before the share count are where they belong.
class Cells {
 public:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  // The share count's column: the last of that name, as the reader reads it (NONE without one).
  static std::size_t shares_column(const std::vector<std::string>& keys) {
    for (std::size_t i = keys.size(); i-- > 0;)
      if (keys[i] == "No. of shares") return i;
    return NONE;
  }
  Cells(const compat::csv::KeyedRow& row, std::size_t shares_at) : row_(row), shares_at_(shares_at) {}
  std::string_view operator()(std::string_view name) const {
    if (shift_ == 0) return row_.get(name);
    const auto& keys = row_.keys();
    for (std::size_t i = keys.size(); i-- > 0;)
      if (keys[i] == name) return i < shares_at_ ? row_.get(name) : at(i + shift_);
    return {};
  }
  // Looks for the share count one or two columns right of its header when its own cell holds
  // none; true when the row is read shifted from now on.
  bool realign() {
    if (shares_at_ == NONE || t212_float(row_.get("No. of shares"))) return false;
    for (std::size_t k = 1; k <= 2; ++k) {
      const std::string_view v = at(shares_at_ + k);
      if (!currency_code(v) && t212_float(v).value_or(0.0) != 0.0) {
        shift_ = k;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view at(std::size_t i) const {
    const auto& values = row_.values();
    if (i < values.size()) return values[i] ? std::string_view(*values[i]) : std::string_view{};
    const auto& rest = row_.rest();
    const std::size_t j = i - values.size();
    return rest && j < rest->size() ? std::string_view((*rest)[j]) : std::string_view{};
  }
  const compat::csv::KeyedRow& row_;
  std::size_t shares_at_;
  std::size_t shift_ = 0;
};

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

  std::size_t shares_at = Cells::NONE;
  bool header_read = false;
  while (next_capped(reader, row)) {
    if (!header_read) {
      shares_at = Cells::shares_column(row.keys());
      header_read = true;
    }
    Cells get(row, shares_at);
    auto cell = [&](std::string_view name) { return compat::text::strip_view(get(name)); };
    const std::string action = lower(row.get("Action"));
    const auto day = day_of_prefix(cell("Time"));
    if (!day) continue;
    const bool moves_shares =
        action.starts_with("stock distribution") || has(action, "split") || has(action, "transfer");
    const bool shifted = moves_shares && get.realign();

    const std::string isin(cell("ISIN"));
    const std::string ticker = t212_ticker(cell("Ticker"));
    const std::string key = !isin.empty() ? isin : ticker;
    const auto name_cell = cell("Name");
    const std::string name = !name_cell.empty() ? std::string(name_cell) : !ticker.empty() ? ticker : key;

    const auto shares_read = t212_float(get("No. of shares"));
    double shares = shares_read.value_or(0.0);
    // Ten decimal places drop the binary noise of the export; larger counts have none to drop.
    if (std::fabs(shares) < 1e15) shares = compat::numbers::round(shares, 10);
    // A cell that holds something but does not read as a number.
    const bool bad_shares = !shares_read && !strip_quotes(cell("No. of shares")).empty();
    std::optional<double> price = t212_float(get("Price / share"));
    const auto price_ccy_cell = cell("Currency (Price / share)");
    // A realigned row takes from its currency cells only what reads as a currency.
    const std::optional<std::string> price_ccy =
        price_ccy_cell.empty() || (shifted && !currency_code(price_ccy_cell)) ? std::nullopt
                                                                              : std::optional(std::string(price_ccy_cell));
    const auto total_read = t212_float(get("Total"));
    const bool bad_total = !total_read && !strip_quotes(cell("Total")).empty();
    const double total = total_read.value_or(0.0);
    const std::string account_cell = strip_upper(get("Currency (Total)"));
    const std::optional<std::string> account = account_cell.empty() || (shifted && !currency_code(account_cell))
                                                   ? std::nullopt
                                                   : std::optional(account_cell);

    Transaction t;
    t.date = *day;
    t.source = std::string(label);
    t.broker = "trading212";
    t.name = name;
    if (const auto id = cell("ID"); !id.empty()) t.raw["t212Id"] = std::string(id);
    if (const auto fx = t212_float(get("Exchange rate")); fx && *fx != 0.0) t.raw["fxRate"] = *fx;
    if (const auto result = t212_float(get("Result"))) t.raw["result"] = *result;

    // The tax kept back from a dividend is no fee: the total is already net of it. It is kept beside
    // the row as the statement gives it.
    if (const auto wht = t212_float(get("Withholding tax")); wht && *wht != 0.0 && !shifted) {
      std::string ccy = strip_upper(get("Currency (Withholding tax)"));
      t.raw["withholdingTax"] = std::fabs(*wht);
      t.raw["withholdingCcy"] = ccy.empty() ? account.value_or("EUR") : ccy;
    }
    // The conversion fee: in euros as the row's fee in EUR, in another currency beside the row.
    if (const auto amount = t212_float(get("Currency conversion fee")); amount && *amount != 0.0 && !shifted) {
      std::string ccy = strip_upper(get("Currency (Currency conversion fee)"));
      if (ccy.empty()) ccy = account.value_or("EUR");
      if (ccy == "EUR") {
        t.fee_eur = -std::fabs(*amount);
      } else {
        t.raw["feeAmt"] = std::fabs(*amount);
        t.raw["feeCcy"] = ccy;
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
      // The history holds every movement of the account's cash, the trades' among them.
      t.raw["movesCash"] = true;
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
      // The amount is in the account's euros even where the row is kept in the price's currency.
      if (t.amount && t.currency != "EUR") t.raw["cashCcy"] = "EUR";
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
