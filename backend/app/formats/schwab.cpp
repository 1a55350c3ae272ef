#include "app/formats/schwab.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"

namespace app::formats::schwab {

namespace {

using parsers::Date;

constexpr std::string_view ADVICE =
    "Schwab export could be read \u2014 download it again from Schwab unedited (Accounts > History > Transactions > "
    "Export); a spreadsheet re-save can change both the MM/DD/YYYY dates and the $ amounts";

constexpr std::array<std::string_view, 5> REQUIRED{"Date", "Action", "Symbol", "Quantity", "Amount"};

constexpr std::array<std::string_view, 2> BUY_ACTIONS{"buy", "reinvest shares"};
constexpr std::array<std::string_view, 1> SELL_ACTIONS{"sell"};
constexpr std::array<std::string_view, 14> DIVIDEND_ACTIONS{
    "cash dividend",       "qualified dividend",          "non-qualified div",   "special dividend",
    "special non qual div", "reinvest dividend",          "qual div reinvest",   "pr yr cash div",
    "pr yr div reinvest",  "long term cap gain",          "long term cap gain reinvest",
    "short term cap gain", "short term cap gain reinvest", "bond interest"};
struct Labelled {
  std::string_view action;
  std::string_view label;
};
constexpr std::array<Labelled, 7> CORPORATE_ACTIONS{{
    {"stock split", "STOCK SPLIT"},
    {"reverse split", "REVERSE SPLIT"},
    {"spin-off", "SPIN-OFF"},
    {"stock merger", "STOCK MERGER"},
    {"name change", "NAME CHANGE"},
    {"conversion", "CONVERSION"},
    {"stock div dist", "STOCK DISTRIBUTION"},
}};
constexpr std::array<std::string_view, 2> SHARE_TRANSFER_ACTIONS{"journaled shares", "security transfer"};
constexpr std::array<std::string_view, 7> TRANSFER_ACTIONS{"journal",     "internal transfer", "moneylink transfer",
                                                           "wire funds",  "wire funds received", "wire received",
                                                           "wire sent"};
constexpr std::array<std::string_view, 2> INCOME_ACTIONS{"credit interest", "bank interest"};
constexpr std::array<std::string_view, 4> FEE_ACTIONS{"service fee", "advisor fee", "margin interest", "adr mgmt fee"};
constexpr std::array<std::string_view, 1> TAX_ACTIONS{"foreign tax paid"};
constexpr std::array<std::string_view, 1> CASH_IN_LIEU_ACTIONS{"cash in lieu"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::optional<std::string_view> corporate_label(std::string_view action) {
  for (const auto& c : CORPORATE_ACTIONS)
    if (c.action == action) return c.label;
  return std::nullopt;
}

const compat::regex::Regex& date_cell_re() {
  static const compat::regex::Regex re(R"(^\s*(?P<posted>\S+)(?:\s+as\s+of\s+(?P<asof>\S+))?\s*$)",
                                       compat::regex::IGNORECASE);
  return re;
}

// Byte-order marks at the start dropped, then white space, double quotes and white space again.
std::string_view clean(std::string_view cell) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  while (cell.starts_with(BOM)) cell.remove_prefix(BOM.size());
  return unquote(cell);
}

// One data row as its header names it: a name repeated in the header holds its later cell, and
// names past the end of a short row are absent.
class RowMap {
 public:
  explicit RowMap(std::vector<std::string> names) {
    for (std::size_t i = 0; i < names.size(); ++i) at_[names[i]] = i;
    for (const auto& [name, i] : at_) positions_.push_back(i);
  }
  void bind(const std::vector<std::string>* cells) { cells_ = cells; }
  std::optional<std::string_view> get(std::string_view name) const {
    const auto it = at_.find(std::string(name));
    if (it == at_.end() || it->second >= cells_->size()) return std::nullopt;
    return std::string_view((*cells_)[it->second]);
  }
  bool all_empty() const {
    for (auto i : positions_)
      if (i < cells_->size() && !(*cells_)[i].empty()) return false;
    return true;
  }

 private:
  std::unordered_map<std::string, std::size_t> at_;
  std::vector<std::size_t> positions_;
  const std::vector<std::string>* cells_ = nullptr;
};

}  // namespace

std::optional<Date> read_one_date(std::string_view text) {
  for (std::string_view layout : {"%m/%d/%Y", "%Y-%m-%d"})
    if (auto dt = compat::dates::strptime(text, layout)) return dt->date();
  return std::nullopt;
}

std::pair<std::optional<Date>, std::string> read_row_dates(std::string_view cell) {
  const auto m = date_cell_re().fullmatch(cell);
  if (!m) return {std::nullopt, {}};
  const auto asof = compat::text::strip_view(m->group("asof"));
  const auto posted = compat::text::strip_view(m->group("posted"));
  if (!asof.empty())
    if (auto d = read_one_date(asof)) return {d, std::string(posted)};
  return {read_one_date(posted), {}};
}

std::optional<double> read_us_number(std::optional<std::string_view> cell) {
  std::string s(unquote(cell.value_or(std::string_view{})));
  if (s.empty()) return std::nullopt;
  const bool negative = s.front() == '(' && s.back() == ')';
  if (negative) s = s.size() >= 2 ? s.substr(1, s.size() - 2) : std::string();
  std::erase_if(s, [](char c) { return c == '$' || c == ',' || c == ' '; });
  const auto plus = s.find_first_not_of('+');
  s.erase(0, plus == std::string::npos ? s.size() : plus);
  if (s.empty()) return std::nullopt;
  auto v = compat::numbers::parse_decimal(s);
  if (v && negative) *v = -*v;
  return v;
}

bool detect_schwab(std::string_view header_line) {
  if (delimiter(header_line) != ',') return false;
  const auto fields = header_fields(header_line);
  const auto has = [&](std::string_view n) { return std::find(fields.begin(), fields.end(), n) != fields.end(); };
  return has("Fees & Comm") && std::all_of(REQUIRED.begin(), REQUIRED.end(), has);
}

std::vector<Transaction> parse_schwab(std::string_view text, std::string_view label) {
  compat::csv::Reader reader(parsers::open_source(text));
  compat::csv::Row record;
  std::vector<std::string> cells;
  std::optional<RowMap> row;

  std::vector<Transaction> txs;
  std::map<std::string, std::size_t> unknown;
  std::size_t seen_rows = 0, totals = 0, bad_dates = 0, no_instrument = 0, no_units = 0;

  while (parsers::next_capped(reader, record)) {
    const bool blank = std::all_of(record.begin(), record.end(),
                                   [](const std::string& c) { return compat::text::strip_view(c).empty(); });
    if (blank) continue;
    cells.clear();
    for (const auto& c : record) cells.emplace_back(clean(c));
    if (!row) {
      // Lines before the header (a title, an account line) are passed over.
      if (std::find(cells.begin(), cells.end(), "Action") != cells.end() &&
          std::find(cells.begin(), cells.end(), "Amount") != cells.end())
        row.emplace(cells);
      continue;
    }
    row->bind(&cells);
    if (row->all_empty()) continue;
    ++seen_rows;

    const std::string action(compat::text::strip_view(row->get("Action").value_or("")));
    const std::string key = compat::text::lower(action);
    const auto [date, posted] = read_row_dates(row->get("Date").value_or(""));
    if (action.empty()) {
      if (!date) {
        ++totals;
      } else {
        tally_text(unknown, action);
      }
      continue;
    }
    const bool trade = among(BUY_ACTIONS, key) || among(SELL_ACTIONS, key);
    const bool dividend = among(DIVIDEND_ACTIONS, key);
    const auto corporate = corporate_label(key);
    const bool share_transfer = among(SHARE_TRANSFER_ACTIONS, key);
    const bool cash_kind = among(TRANSFER_ACTIONS, key) || among(INCOME_ACTIONS, key) || among(FEE_ACTIONS, key) ||
                           among(TAX_ACTIONS, key) || among(CASH_IN_LIEU_ACTIONS, key);
    if (!trade && !dividend && !corporate && !share_transfer && !cash_kind) {
      ++unknown[action];
      continue;
    }
    if (!date) {
      ++bad_dates;
      continue;
    }
    const std::string symbol(compat::text::strip_view(row->get("Symbol").value_or("")));
    const std::string description(compat::text::strip_view(row->get("Description").value_or("")));
    const auto quantity = read_us_number(row->get("Quantity"));
    const auto price = read_us_number(row->get("Price"));
    const auto amount = read_us_number(row->get("Amount"));
    const auto fee = read_us_number(row->get("Fees & Comm"));

    auto raw = nlohmann::ordered_json::object();
    raw["schwabAction"] = action;
    if (!symbol.empty()) raw["symbol"] = symbol;
    if (!description.empty()) raw["description"] = description;
    if (!posted.empty()) raw["postedDate"] = posted;
    if (fee && *fee != 0.0) {
      raw["feeAmt"] = std::fabs(*fee);
      raw["feeCcy"] = "USD";
    }

    Transaction t;
    t.date = *date;
    t.source = std::string(label);
    t.broker = "schwab";
    t.currency = "USD";
    t.name = description.empty() ? symbol : description;
    if (trade || corporate || share_transfer) {
      if (symbol.empty()) {
        ++no_instrument;
        continue;
      }
      if (!quantity || *quantity == 0.0) {
        ++no_units;
        continue;
      }
      t.kind = "trade";
      t.instrument_key = symbol;
      if (trade) {
        const double sign = among(BUY_ACTIONS, key) ? 1.0 : -1.0;
        t.quantity = sign * std::fabs(*quantity);
        t.price = price;
        if (amount) t.amount = sign > 0 ? -std::fabs(*amount) : std::fabs(*amount);
      } else {
        t.quantity = *quantity;
        if (corporate) {
          raw["corporateAction"] = *corporate;
        } else {
          raw["transfer"] = *quantity > 0.0 ? "in" : "out";
        }
        if (price) raw["markPrice"] = *price;
        if (amount && *amount != 0.0) raw["actionAmount"] = *amount;
      }
    } else if (dividend && !symbol.empty()) {
      t.kind = "dividend";
      t.instrument_key = symbol;
      t.amount = amount;
      if (price) raw["perShare"] = *price;
    } else {
      t.kind = "cash";
      t.amount = amount;
      t.name = description.empty() ? action : description;
      if (dividend) {
        raw["income"] = true;  // a distribution with no symbol to book it on
      } else if (among(FEE_ACTIONS, key)) {
        raw["fee"] = true;
      } else if (among(INCOME_ACTIONS, key)) {
        raw["income"] = true;
      } else if (among(TRANSFER_ACTIONS, key)) {
        raw["transfer"] = amount.value_or(0.0) >= 0.0 ? "in" : "out";
      } else if (among(TAX_ACTIONS, key)) {
        raw["tax"] = true;
      } else if (symbol.empty()) {
        raw["cashInLieu"] = true;
      } else {
        raw["cashInLieu"] = symbol;
      }
    }
    t.raw = std::move(raw);
    txs.push_back(std::move(t));
  }

  SkipRecord skips;
  skips.count("dates", bad_dates)
      .tally("actions", unknown)
      .count("totals", totals)
      .count("instrument", no_instrument)
      .count("units", no_units);
  return finish_statement(std::move(txs), seen_rows, ADVICE, skips);
}

namespace {

std::vector<Transaction> read_schwab(std::string_view text, std::string_view label, const ParserOptions&) {
  return parse_schwab(text, label);
}

struct Schwab : CsvFormat {
  Schwab() {
    id = "schwab";
    label = "Schwab";
    platform_label = "Charles Schwab";
    parser = &read_schwab;
    skips_preamble = true;
  }
  bool detect(std::string_view line) const override { return detect_schwab(line); }
};

}  // namespace

void register_formats(Registry& into) { into.register_format<Schwab>(); }

}  // namespace app::formats::schwab
