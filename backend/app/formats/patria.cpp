#include "app/formats/patria.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"

namespace app::formats::patria {

namespace {

using compat::regex::Regex;
using parsers::Date;
using Json = nlohmann::ordered_json;

constexpr std::string_view SHEET = "Transakce";
constexpr std::string_view SHEET_BALANCES = "Peněžní zůstatky v čase";
constexpr std::string_view BROKER = "patria";
constexpr std::string_view TAB_CASH_FLOW = "Cash flow";
constexpr std::string_view TAB_ORDERS = "Obchodní pokyny";
constexpr std::string_view TAB_SECURITIES = "Cenné papíry";
constexpr std::string_view TAB_FX = "Měnové konverze";
constexpr std::string_view TAB_MONEY = "Peníze";

constexpr std::string_view FOOTER[] = {"vytvořeno dne:", "tento výpis"};
constexpr std::string_view CF_ORDER_ROWS[] = {"nákup", "poplatek trhu", "prodej", "provize"};
constexpr std::string_view CF_INCOME[] = {"kreditní úrok"};
constexpr std::string_view ORDER_EXECUTED[] = {"realizovaný"};
constexpr double TOTAL_TOLERANCE = 0.01;

constexpr std::string_view WINDOW_HINT =
    "Patria's export dialog defaults to one month; widen Splatnost and export again to reach the rest of the "
    "account.";
constexpr std::string_view NO_ORDERS =
    "This Patria Obchodní pokyny export contains no executed orders — every row in it was cancelled or never "
    "filled, so there is nothing to import. Widen Splatnost in the export dialog: it defaults to one month.";
constexpr std::string_view CASH_FLOW_ONLY_ORDERS =
    "This is Patria's Cash flow export. Every row in it is the cash or the fee of an order, and this tab records "
    "neither the quantity nor the price of the shares that were bought — so importing it would show money leaving "
    "and nothing arriving. Export Transakce → Obchodní pokyny instead (Excel): that tab carries the shares, the "
    "prices and the same fees. Upload the Cash flow export as well once it also covers interest, dividends or "
    "deposits.";
constexpr std::string_view CASH_FLOW_ADVICE =
    "This is Patria's Cash flow tab, which records the money an order moved but not the shares it bought. Export "
    "Transakce → Obchodní pokyny as well: that tab carries the quantities, the prices and the same fees, and is "
    "what builds the positions.";
constexpr std::string_view NO_BALANCES = "no balance rows under the Peněžní zůstatky header";

template <std::size_t N>
bool among(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

const Regex& date_re() {
  static const Regex r(R"(^(\d{2})\.(\d{2})\.(\d{4})(?:\s+\d{2}:\d{2}(?::\d{2})?)?$)");
  return r;
}
const Regex& window_re() {
  static const Regex r("^\\s*Splatnost\\s*:\\s*(\\d{2}\\.\\d{2}\\.\\d{4})\\s*[-\u2013]\\s*(\\d{2}\\.\\d{2}\\.\\d{4})\\s*$");
  return r;
}
const Regex& created_re() {
  static const Regex r(R"(^\s*Vytvořeno dne\s*:\s*(\d{2}\.\d{2}\.\d{4}))");
  return r;
}

std::string_view strip(std::string_view s) { return compat::text::strip_view(s); }

using Reader = std::vector<Transaction> (*)(const xlsx::Sheet&, std::int64_t, std::string_view, Notes&);

struct Tab {
  std::string_view title;
  std::vector<std::pair<std::string_view, std::string_view>> columns;
  Reader reader = nullptr;
  std::string_view refusal;
};

struct PivotSheet {
  std::string_view title;
  std::string_view sheet;
  std::string_view first_column;
  Reader reader;
};

std::vector<Transaction> read_cash_flow(const xlsx::Sheet&, std::int64_t, std::string_view, Notes&);
std::vector<Transaction> read_orders(const xlsx::Sheet&, std::int64_t, std::string_view, Notes&);
std::vector<Transaction> read_balances(const xlsx::Sheet&, std::int64_t, std::string_view, Notes&);

const std::vector<Tab>& tabs() {
  static const std::vector<Tab> t{
      {TAB_CASH_FLOW,
       {{"A", "Datum vypořádání"},
        {"B", "Portfolio"},
        {"C", "Typ"},
        {"D", "Popis"},
        {"E", "ISIN"},
        {"F", "Částka"},
        {"G", "Měna"}},
       &read_cash_flow,
       {}},
      {TAB_ORDERS,
       {{"A", "Číslo pokynu"},  {"B", "Datum"},          {"C", "Typ"},           {"D", "ISIN"},
        {"E", "RIC"},           {"F", "Název"},          {"G", "Trh"},           {"H", "Počet (ks)"},
        {"I", "Limitní cena"},  {"J", "Stop cena"},      {"K", "Měna"},          {"L", "Stav"},
        {"M", "Portfolio"},     {"N", "Platnost"},       {"O", "Datum obchodu"}, {"P", "Datum vypořádání"},
        {"Q", "Real. kusy"},    {"R", "Real. cena"},     {"S", "Real. AUV"},     {"T", "Hrubá cena"},
        {"U", "Poplatek trhu"}, {"V", "Poplatek Patria"}, {"W", "Celková cena včetně poplatků"}},
       &read_orders,
       {}},
      {TAB_SECURITIES,
       {{"A", "Datum a čas přijetí pokynu"},
        {"B", "Typ"},
        {"C", "Popis"},
        {"D", "Z portfolia"},
        {"E", "Na portfolio"},
        {"F", "Stav"},
        {"G", "ISIN"},
        {"H", "Počet"},
        {"I", "Pořiz. cena"},
        {"J", "Tržní cena"},
        {"K", "Měna"}},
       nullptr,
       "This is Patria's Cenné papíry tab, which logs instructions to move securities between your own portfolios "
       "rather than purchases or sales — it is not a holdings list. Nothing in it is imported. Export Transakce → "
       "Obchodní pokyny for your trades and → Cash flow for interest and dividends."},
      {TAB_FX,
       {{"A", "Datum"}, {"B", "Portfolio"}, {"C", "Debit"}, {"D", "Kredit"}, {"E", "Kurz"}, {"F", "Stav"}},
       nullptr,
       "This is Patria's Měnové konverze tab, which logs currency conversions inside the account. Nothing in it is "
       "imported — a conversion moves no money in or out, and this app converts at its own rates. Export Transakce "
       "→ Obchodní pokyny for your trades and → Cash flow for interest and dividends."},
      {TAB_MONEY,
       {{"A", "Datum a čas přijetí pokynu"},
        {"B", "Typ"},
        {"C", "Z portfolia"},
        {"D", "Na portfolio"},
        {"E", "Stav"},
        {"F", "Částka"},
        {"G", "Měna"}},
       nullptr,
       "This is Patria's Peníze tab, which logs instructions to move cash between your own portfolios. Nothing in "
       "it is imported — an internal transfer is not a deposit and must not move the portfolio's total. Export "
       "Transakce → Obchodní pokyny for your trades and → Cash flow for interest and dividends."},
  };
  return t;
}

const PivotSheet& balances_sheet() {
  static const PivotSheet p{SHEET_BALANCES, SHEET_BALANCES, "Název", &read_balances};
  return p;
}

// A located table: the tab or the pivot, and its header row.
struct Location {
  const Tab* tab = nullptr;
  const PivotSheet* pivot = nullptr;
  std::int64_t header_row = 0;
  std::string_view title() const { return tab ? tab->title : pivot->title; }
  Reader reader() const { return tab ? tab->reader : pivot->reader; }
};

std::string ref(std::string_view letter, std::int64_t row) { return std::string(letter) + std::to_string(row); }

std::string text_of(const std::vector<std::pair<std::string, std::string>>& cells, std::string_view letter) {
  for (const auto& [l, t] : cells)
    if (l == letter) return t;
  return {};
}

const xlsx::Sheet* sheet_of(const xlsx::Book& book) {
  if (const auto* s = book.sheet(SHEET)) return s;
  if (const auto* s = book.sheet(SHEET_BALANCES)) return s;
  return book.sheet();
}

std::optional<Location> locate(const xlsx::Sheet& sheet) {
  const auto rows = sheet.row_numbers();
  static const std::string pivot_title = norm(balances_sheet().title);
  static const std::vector<std::string> titles = [] {
    std::vector<std::string> out;
    for (const auto& t : tabs()) out.push_back(norm(t.title));
    return out;
  }();
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    const std::string title = norm(sheet.cell(ref("A", rows[i])));
    const std::int64_t header = rows[i + 1];
    for (std::size_t k = 0; k < tabs().size(); ++k) {
      const Tab& tab = tabs()[k];
      if (titles[k] != title) continue;
      const auto cells = sheet.text_row(header);
      const bool fits = std::all_of(tab.columns.begin(), tab.columns.end(), [&](const auto& col) {
        return norm(text_of(cells, col.first)) == norm(col.second);
      });
      if (fits) return Location{&tab, nullptr, header};
    }
    if (title == pivot_title) {
      const auto cells = sheet.text_row(header);
      const bool first = norm(text_of(cells, "A")) == norm(balances_sheet().first_column);
      const bool dated = std::any_of(cells.begin(), cells.end(),
                                     [](const auto& c) { return c.first != "A" && as_date(c.second).has_value(); });
      if (first && dated) return Location{nullptr, &balances_sheet(), header};
    }
  }
  return std::nullopt;
}

bool is_footer(std::string_view text) {
  const std::string n = norm(text);
  return std::any_of(std::begin(FOOTER), std::end(FOOTER), [&](std::string_view f) { return n.starts_with(f); });
}

// The data rows of a tab's table: below the header, up to the first footer row; blank rows passed
// over, rows whose date cell reads as no date counted.
std::vector<std::int64_t> data_rows(const xlsx::Sheet& sheet, std::int64_t header_row, Notes& notes,
                                    std::string_view date_col = "A") {
  std::vector<std::int64_t> out;
  for (const auto n : sheet.row_numbers()) {
    if (n <= header_row) continue;
    if (is_footer(sheet.cell(ref("A", n)))) break;
    if (sheet.is_blank(n)) continue;
    if (!as_date(sheet.cell(ref(date_col, n)))) {
      ++notes.dates;
      continue;
    }
    out.push_back(n);
  }
  return out;
}

Transaction record(Date d, std::string_view label, std::string kind, std::string key, std::string name, double qty,
                   std::optional<double> amount, std::optional<std::string> ccy, Json raw) {
  return make_record(d, label, BROKER, std::move(kind), std::move(key), std::move(name), qty, amount, std::move(ccy),
                     std::move(raw));
}

Json row_json(const std::vector<std::pair<std::string, std::string>>& cells) {
  Json raw = Json::object();
  for (const auto& [l, t] : cells) raw[l] = t;
  return raw;
}

std::optional<std::string> currency_of(std::string_view cell) {
  std::string c = compat::text::upper(strip(cell));
  if (c.empty()) return std::nullopt;
  return c;
}

std::string plural(long n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

std::vector<Transaction> read_orders(const xlsx::Sheet& sheet, std::int64_t header_row, std::string_view label,
                                     Notes& notes) {
  std::vector<Transaction> txs;
  std::map<std::string, long> unexecuted;
  long mismatched = 0;
  for (const auto n : data_rows(sheet, header_row, notes, "B")) {
    const auto cells = sheet.text_row(n);
    const auto col = [&](std::string_view l) { return text_of(cells, l); };
    const std::string status(strip(col("L")));
    if (!among(ORDER_EXECUTED, norm(status))) {
      ++unexecuted[status.empty() ? std::string("(blank)") : status];
      continue;
    }
    const std::string raw_type = col("C");
    const std::string side_text = norm(raw_type);
    const double side = side_text == "nákup" ? 1.0 : side_text == "prodej" ? -1.0 : 0.0;
    if (side == 0.0) {
      notes.type_(raw_type);
      continue;
    }
    auto when = as_date(col("O"));
    if (!when) when = as_date(col("B"));
    const std::string isin(strip(col("D")));
    const auto qty = as_float(sheet.value(ref("Q", n)));
    const auto price = as_float(sheet.value(ref("R", n)));
    if (isin.empty() || !qty || *qty == 0.0 || !price) {
      notes.type_(raw_type + " (" + status + ", no realised figures)");
      continue;
    }
    const double gross = as_float(sheet.value(ref("T", n))).value_or(std::fabs(*qty) * *price);
    const double fee_market = std::fabs(as_float(sheet.value(ref("U", n))).value_or(0.0));
    const double fee_broker = std::fabs(as_float(sheet.value(ref("V", n))).value_or(0.0));
    const double fees = fee_market + fee_broker;
    const auto total = as_float(sheet.value(ref("W", n)));
    const auto ccy = currency_of(col("K"));
    double amount = 0.0;
    if (side > 0 && total) {
      amount = -std::fabs(*total);
      if (std::fabs(std::fabs(*total) - (std::fabs(gross) + fees)) > TOTAL_TOLERANCE) ++mismatched;
    } else if (side > 0) {
      amount = -(std::fabs(gross) + fees);
    } else {
      amount = std::fabs(gross) - fees;
    }
    Json raw = row_json(cells);
    raw["tab"] = TAB_ORDERS;
    raw["orderId"] = col("A");
    raw["orderPlaced"] = col("B");
    raw["ric"] = col("E");
    raw["market"] = col("G");
    raw["status"] = status;
    raw["divuruvav"] = col("M");
    raw["tradeDate"] = col("O");
    raw["settlementDate"] = col("P");
    raw["grossAmount"] = std::fabs(gross);
    const auto accrued = as_float(sheet.value(ref("S", n)));
    raw["accruedInterest"] = accrued && *accrued != 0.0 ? *accrued : 0.0;
    raw["feeMarket"] = fee_market;
    raw["feeBroker"] = fee_broker;
    raw["movesCash"] = true;
    if (fees != 0.0 && ccy) {
      raw["feeAmt"] = fees;
      raw["feeCcy"] = *ccy;
    }
    std::string name(strip(col("F")));
    if (name.empty()) name = std::string(strip(col("E")));
    if (name.empty()) name = isin;
    auto t = record(*when, label, "trade", isin, std::move(name), side * std::fabs(*qty), amount, ccy, std::move(raw));
    t.price = *price;
    txs.push_back(std::move(t));
  }
  if (!unexecuted.empty()) {
    long count = 0;
    std::string statuses;
    for (const auto& [s, c] : unexecuted) {
      count += c;
      if (!statuses.empty()) statuses += ", ";
      statuses += s;
    }
    notes.notes.push_back(plural(count, "order") + " that never executed (" + statuses + ")");
  }
  if (mismatched != 0)
    notes.notes.push_back(plural(mismatched, "order") +
                          " whose 'Celková cena včetně poplatků' is not the gross price plus both fees — imported at "
                          "the file's own total");
  if (txs.empty()) throw ImportRefused(std::string(NO_ORDERS));
  return txs;
}

std::vector<Transaction> read_cash_flow(const xlsx::Sheet& sheet, std::int64_t header_row, std::string_view label,
                                        Notes& notes) {
  std::vector<Transaction> txs;
  long suppressed = 0;
  for (const auto n : data_rows(sheet, header_row, notes)) {
    const auto cells = sheet.text_row(n);
    const auto col = [&](std::string_view l) { return text_of(cells, l); };
    const auto when = as_date(col("A"));
    const std::string raw_type = col("C");
    const std::string typ = norm(raw_type);
    if (among(CF_ORDER_ROWS, typ)) {
      ++suppressed;
      continue;
    }
    const auto amount = as_float(sheet.value(ref("F", n)));
    if (!among(CF_INCOME, typ) || !amount) {
      notes.type_(raw_type);
      continue;
    }
    Json raw = row_json(cells);
    raw["tab"] = TAB_CASH_FLOW;
    raw["divuruvav"] = col("B");
    raw["settlementDate"] = col("A");
    std::string name(strip(col("D")));
    if (name.empty()) name = std::string(strip(raw_type));
    txs.push_back(record(*when, label, "cash", "", std::move(name), 0.0, amount, currency_of(col("G")), std::move(raw)));
  }
  if (suppressed != 0) {
    notes.notes.push_back(plural(suppressed, "row") +
                          " that repeat the Obchodní pokyny export — the cash and the fees of orders, which import "
                          "there together with the shares they bought");
    notes.advice.emplace_back(CASH_FLOW_ADVICE);
  }
  if (txs.empty()) throw ImportRefused(std::string(CASH_FLOW_ONLY_ORDERS));
  return txs;
}

// A balance is a level, not a flow: each observed value becomes a record that moves nothing (no
// amount, no currency), named by its line; the values after the export's creation day are
// projections and ride along on the line's last observed record.
std::vector<Transaction> read_balances(const xlsx::Sheet& sheet, std::int64_t header_row, std::string_view label,
                                       Notes& notes) {
  const auto created = created_on(sheet);
  std::vector<std::pair<std::string, Date>> days;
  for (const auto& [letter, text] : sheet.text_row(header_row)) {
    if (letter == "A") continue;
    if (const auto d = as_date(text)) days.emplace_back(letter, *d);
  }
  std::stable_sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<Transaction> txs;
  for (const auto n : sheet.row_numbers()) {
    if (n <= header_row) continue;
    const std::string name(strip(sheet.cell(ref("A", n))));
    if (name.empty() || is_footer(name)) continue;
    std::vector<std::pair<Date, double>> observed, projected;
    for (const auto& [letter, d] : days) {
      const auto v = cz_number(sheet.cell(ref(letter, n)));
      if (!v) {
        notes.type_(name + " on " + compat::dates::isoformat(d));
        continue;
      }
      (created && d > *created ? projected : observed).emplace_back(d, *v);
    }
    for (const auto& [d, v] : observed)
      txs.push_back(record(d, label, "cash", "", name, 0.0, std::nullopt, std::nullopt,
                           Json{{"tab", SHEET_BALANCES}, {"balanceLine", name}, {"balance", v}}));
    if (!observed.empty() && !projected.empty()) {
      Json list = Json::array();
      for (const auto& [d, v] : projected) list.push_back(Json{{"date", compat::dates::isoformat(d)}, {"balance", v}});
      txs.back().raw["projected"] = std::move(list);
    }
  }
  if (txs.empty()) throw std::invalid_argument(std::string(NO_BALANCES));
  return txs;
}

}  // namespace

// --- Cell readers and notes --------------------------------------------------------------------------

std::string norm(std::string_view s) {
  std::string joined;
  for (const auto& w : compat::text::split(s)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return compat::text::casefold(joined);
}

std::optional<Date> as_date(std::string_view text) {
  const auto m = date_re().match(strip(text));
  if (!m) return std::nullopt;
  const auto num = [&](std::size_t g) { return std::stoi(std::string(m->group(g))); };
  const Date d{std::chrono::year{num(3)}, std::chrono::month{static_cast<unsigned>(num(2))},
               std::chrono::day{static_cast<unsigned>(num(1))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

std::optional<double> as_float(const xlsx::CellValue* value) {
  if (value == nullptr) return std::nullopt;
  if (std::holds_alternative<bool>(*value)) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(value)) return std::isfinite(*d) ? std::optional(*d) : std::nullopt;
  const std::string text = xlsx::text(*value);
  if (text.empty()) return std::nullopt;
  return compat::numbers::parse_decimal(strip(text));
}

std::optional<double> cz_number(std::string_view text) {
  std::string s(text);
  for (std::string_view gap : {"\u00A0", "\u202F", "\u2009", "\u2007", " "}) {
    for (auto at = s.find(gap); at != std::string::npos; at = s.find(gap, at)) s.erase(at, gap.size());
  }
  std::replace(s.begin(), s.end(), ',', '.');
  return compat::numbers::parse_decimal(s);
}

void Notes::type_(std::string_view name) {
  const auto key = strip(name);
  ++types[key.empty() ? std::string("(blank)") : std::string(key)];
}

Json Notes::as_dict() const {
  Json out = Json::object();
  if (dates != 0) out["dates"] = dates;
  if (!types.empty()) {
    Json t = Json::object();
    for (const auto& [k, v] : types) t[k] = v;
    out["types"] = std::move(t);
  }
  if (!notes.empty()) out["notes"] = notes;
  if (!advice.empty()) out["advice"] = advice;
  if (!window.empty()) out["window"] = window;
  return out;
}

Json window(const xlsx::Sheet& sheet, std::int64_t tab_row) {
  for (const auto n : sheet.row_numbers()) {
    if (n >= tab_row) break;
    const std::string text = sheet.cell(ref("A", n));
    const auto m = window_re().match(text);
    if (!m) continue;
    const auto from = as_date(m->group(1));
    const auto to = as_date(m->group(2));
    if (!from || !to || *to < *from) continue;
    const auto days = (std::chrono::sys_days(*to) - std::chrono::sys_days(*from)).count() + 1;
    return Json{{"from", compat::dates::isoformat(*from)},
                {"to", compat::dates::isoformat(*to)},
                {"days", days},
                {"hint", WINDOW_HINT}};
  }
  return Json::object();
}

std::optional<Date> created_on(const xlsx::Sheet& sheet) {
  for (const auto n : sheet.row_numbers()) {
    const std::string text = sheet.cell(ref("A", n));
    const auto m = created_re().match(text);
    if (m) return as_date(m->group(1));
  }
  return std::nullopt;
}

// --- Format and driver ------------------------------------------------------------------------------------

Patria::Patria() {
  id = "patria";
  label = "Patria";
  platform = "patria";
  platform_label = "Patria Finance";
  docs_anchor = "patria";
  parser = [](std::string_view bytes, std::string_view label, const ParserOptions&) {
    return parse_patria(bytes, label.empty() ? std::string_view("patria") : label);
  };
}

bool Patria::detect_workbook(const xlsx::Book& book) const {
  const auto* sheet = sheet_of(book);
  return sheet != nullptr && locate(*sheet).has_value();
}

void register_formats(Registry& into) { into.register_format<Patria>(); }

std::vector<Transaction> parse_patria(std::string_view bytes, std::string_view label) {
  return parse_book(xlsx::open_workbook(bytes), label);
}

std::vector<Transaction> parse_book(const xlsx::Book& book, std::string_view label) {
  const auto* sheet = sheet_of(book);
  const auto at = sheet ? locate(*sheet) : std::nullopt;
  if (!at) {
    std::string titles;
    for (const auto& t : tabs()) titles += std::string(titles.empty() ? "" : ", ") + std::string(t.title);
    titles += ", " + std::string(balances_sheet().title);
    throw std::invalid_argument("no Patria table in this workbook — expected one of " + titles +
                                " above its header row");
  }
  if (at->tab && at->tab->reader == nullptr) throw ImportRefused(std::string(at->tab->refusal));
  Notes notes;
  const std::string title = norm(at->title());
  for (const auto n : sheet->row_numbers()) {
    if (norm(sheet->cell(ref("A", n))) == title) {
      notes.window = window(*sheet, n);
      break;
    }
  }
  auto txs = at->reader()(*sheet, at->header_row, label, notes);
  std::stable_sort(txs.begin(), txs.end(), [](const Transaction& a, const Transaction& b) {
    if (a.date != b.date) return a.date < b.date;
    return a.name < b.name;
  });
  if (auto extra = notes.as_dict(); !extra.empty() && !txs.empty()) {
    Json raw = txs.front().raw;
    raw["importSkips"] = std::move(extra);
    txs.front().raw = std::move(raw);
  }
  return txs;
}

}  // namespace app::formats::patria
