#include "app/formats/ibkr_statement.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "app/instruments/asset_ids.hpp"
#include "app/compat/csv.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/regex.hpp"
#include "app/compat/text.hpp"
#include "app/formats/rows.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/ibkr.hpp"

namespace app::formats::ibkr_statement {

namespace {

using compat::regex::Regex;
using parsers::Date;
using parsers::ibkr_date;
using parsers::ibkr_float;
using Json = nlohmann::ordered_json;

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view BROKER = "ibkr";
constexpr std::string_view FIRST_LINE[] = {"Statement", "Header", "Field Name", "Field Value"};
constexpr std::string_view DIVIDEND_SECTIONS[] = {"Dividends", "Payment In Lieu Of Dividends"};
constexpr std::string_view FEE_SECTIONS[] = {"Fees", "Commission Adjustments"};
constexpr std::string_view INTEREST_SECTIONS[] = {"Interest"};
constexpr std::string_view EVENT_SECTIONS[] = {"Trades",
                                               "Corporate Actions",
                                               "Transfers",
                                               "Deposits & Withdrawals",
                                               "Withholding Tax",
                                               "Dividends",
                                               "Payment In Lieu Of Dividends",
                                               "Fees",
                                               "Commission Adjustments",
                                               "Interest"};
constexpr std::string_view EQUITY[] = {"Stocks", "Funds", "Mutual Funds"};
constexpr std::string_view US_VENUES[] = {"AMEX", "ARCA", "BATS", "BYX", "EDGX", "IEX", "NASDAQ", "NYSE", "NYSENAT", "PINK"};
constexpr std::string_view CA_VENUES[] = {"CSE", "CSE2", "NEO", "OMEGA", "PURE", "TSE", "VENTURE"};

template <std::size_t N>
bool among(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

const Regex& account_re() {
  static const Regex r(R"(^[A-Z]{1,3}\d{5,}$)");
  return r;
}
const Regex& cusip_re() {
  static const Regex r(R"(^[0-9][0-9A-Z]{7}[0-9]$)");
  return r;
}
const Regex& desc_id_re() {
  static const Regex r(R"(^\s*([^\s(]+)\(([A-Z0-9]{9,12})\))");
  return r;
}
const Regex& desc_tail_re() {
  static const Regex r(R"(\(([^()]*)\)\s*$)");
  return r;
}
const Regex& cash_xfer_re() {
  static const Regex r(R"(\b(to|from)\s+(?:account\s+)?([A-Z]{1,3}\d{5,})\b)", compat::regex::IGNORECASE);
  return r;
}

std::string_view strip(std::string_view s) { return compat::text::strip_view(s); }
std::string upper(std::string_view s) { return compat::text::upper(s); }

std::optional<std::string> text_or_none(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// --- Row map ---------------------------------------------------------------------------------------

using Index = std::unordered_map<std::string, std::size_t, compat::csv::NameHash, std::equal_to<>>;

Index index_of(const std::vector<std::string>& header) {
  Index idx;
  for (std::size_t i = 0; i < header.size(); ++i) idx[header[i]] = i;  // the later column wins
  return idx;
}

// A data row paired with its block's header; a column the header lacks reads as "".
struct RowMap {
  const Index* idx = nullptr;
  std::vector<std::string_view> vals;
  std::optional<std::string_view> extra_currency;  // "Currency" set by the rotation without a column

  std::string_view get(std::string_view name) const {
    if (name == "Currency" && extra_currency) return *extra_currency;
    const auto it = idx->find(name);
    return it == idx->end() ? std::string_view{} : vals[it->second];
  }
  bool has(std::string_view name) const { return idx->find(name) != idx->end(); }
};

bool is_total(const std::vector<std::string>& row) { return !row.empty() && row.front().starts_with("Total"); }

std::optional<RowMap> row_map(const std::vector<std::string>& header, const Index& idx,
                              const std::vector<std::string>& row) {
  for (std::size_t i = header.size(); i < row.size(); ++i)
    if (!row[i].empty()) return std::nullopt;
  RowMap r;
  r.idx = &idx;
  r.vals.resize(header.size());
  for (std::size_t i = 0; i < header.size() && i < row.size(); ++i) r.vals[i] = row[i];
  // A row that carries account, asset category and currency in that order under a header that
  // lists asset category, currency and account: put the three cells back under their names.
  const auto acct = idx.find("Account");
  if (acct != idx.end()) {
    const auto cls = idx.find("Asset Category");
    const std::string_view cls_cell = cls == idx.end() ? std::string_view{} : r.vals[cls->second];
    const std::string_view acct_cell = r.vals[acct->second];
    if (account_re().contains(cls_cell) && !account_re().contains(acct_cell)) {
      const auto ccy = idx.find("Currency");
      const std::string_view ccy_cell = ccy == idx.end() ? std::string_view{} : r.vals[ccy->second];
      r.vals[acct->second] = cls_cell;
      r.vals[cls->second] = ccy_cell;
      if (ccy != idx.end())
        r.vals[ccy->second] = acct_cell;
      else
        r.extra_currency = acct_cell;
    }
  }
  return r;
}

std::string account_of(const std::map<std::string, std::string>& info) {
  const auto it = info.find("Account");
  std::string_view v = it == info.end() ? std::string_view{} : std::string_view(it->second);
  if (const auto sp = v.find(' '); sp != std::string_view::npos) v = v.substr(0, sp);
  return std::string(strip(v));
}

// --- Records -----------------------------------------------------------------------------------------

Transaction record(Date d, std::string_view label, std::string kind, std::string key, std::string name, double qty,
                   std::optional<double> amount, std::optional<std::string> ccy, Json raw) {
  return make_record(d, label, BROKER, std::move(kind), std::move(key), std::move(name), qty, amount, std::move(ccy),
                     std::move(raw));
}

struct Counters {
  long bad_rows = 0;
  long bad_dates = 0;
  std::map<std::string, long> classes;  // byte order of UTF-8 is code-point order
  void skip_class(std::string_view cls) { ++classes[cls.empty() ? std::string("(blank)") : std::string(cls)]; }
};

struct Parse {
  std::string_view label;
  std::string own;
  Instruments& names;
  Counters& n;
  std::vector<Transaction>& txs;
};

// --- Corporate actions -----------------------------------------------------------------------------

struct Desc {
  std::optional<compat::regex::Match> head;
  std::optional<compat::regex::Match> tail;
  std::vector<std::string> tail_names;
};

Desc read_desc(std::string_view desc) {
  Desc d;
  d.head = desc_id_re().match(desc);
  d.tail = desc_tail_re().search(desc);
  if (d.tail) {
    std::string_view inner = d.tail->group(1);
    for (;;) {
      const auto comma = inner.find(',');
      d.tail_names.emplace_back(strip(inner.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
  }
  return d;
}

using EventKey = std::pair<int, std::string>;

EventKey event_of(std::string_view desc, Date d, const Desc& parts) {
  const int day = std::chrono::sys_days(d).time_since_epoch().count();
  return {day, std::string(parts.head ? parts.head->group(0) : desc)};
}

std::string action_text(std::string_view desc, const Desc& parts) {
  std::string_view rest = desc;
  if (parts.head) rest = desc.substr(parts.head->end(0));
  if (parts.tail) {
    const std::size_t cut = parts.tail->end(0) - parts.tail->start(0);
    rest = cut >= rest.size() ? std::string_view{} : rest.substr(0, rest.size() - cut);
  }
  std::string out;
  for (const auto& w : compat::text::split(rest)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out.empty() ? std::string("Corporate action") : out;
}

std::string without_old(std::string_view symbol) {
  if (symbol.ends_with(".OLD")) symbol.remove_suffix(4);
  return std::string(symbol);
}

void corporate_actions(const std::vector<Block>& all, Parse& p) {
  struct Leg {
    RowMap r;
    Date d;
  };
  std::vector<Index> indexes;
  indexes.reserve(all.size());
  std::vector<Leg> actions;
  for (const auto& b : all) {
    if (b.section != "Corporate Actions") continue;
    indexes.push_back(index_of(b.header));
    const Index& idx = indexes.back();
    for (const auto& row : b.rows) {
      if (is_total(row)) continue;
      auto r = row_map(b.header, idx, row);
      if (!r) {
        ++p.n.bad_rows;
        continue;
      }
      auto d = ibkr_date(r->get("Report Date"));
      if (!d) d = ibkr_date(r->get("Date/Time"));
      if (!d) {
        ++p.n.bad_dates;
        continue;
      }
      const auto parts = read_desc(r->get("Description"));
      if (parts.head && parts.tail)
        p.names.note_switch(isin(parts.head->group(2)), isin(parts.tail_names.back()), *d);
      actions.push_back({std::move(*r), *d});
    }
  }

  std::set<EventKey> arriving;
  for (const auto& [r, d] : actions) {
    if (ibkr_float(r.get("Quantity")).value_or(0.0) > 0.0) {
      const auto desc = r.get("Description");
      arriving.insert(event_of(desc, d, read_desc(desc)));
    }
  }

  for (const auto& [r, d] : actions) {
    const auto cls = r.get("Asset Category");
    if (!among(EQUITY, cls)) {
      p.n.skip_class(cls);
      continue;
    }
    const double qty = ibkr_float(r.get("Quantity")).value_or(0.0);
    const double proceeds = ibkr_float(r.get("Proceeds")).value_or(0.0);
    if (qty == 0.0 && proceeds == 0.0) continue;
    const auto desc = r.get("Description");
    const auto parts = read_desc(desc);
    std::string key = parts.tail ? isin(parts.tail_names.back()) : std::string();
    std::string symbol;
    if (parts.tail && !parts.tail_names.front().empty())
      symbol = parts.tail_names.front();
    else if (parts.head)
      symbol = std::string(parts.head->group(1));
    if (key.empty()) key = p.names.lookup(without_old(symbol), d).first;
    if (key.empty()) {
      ++p.n.bad_rows;
      continue;
    }
    const std::string action = action_text(desc, parts);
    auto ccy = text_or_none(upper(r.get("Currency")));
    Json raw = Json::object();
    raw["note"] = std::string(desc);
    if (const auto acct = r.get("Account"); !acct.empty()) raw["account"] = std::string(acct);
    const std::string fallback = without_old(symbol);
    const std::string name = p.names.name(key, fallback.empty() ? key : fallback);
    if (qty != 0.0 && proceeds != 0.0 && arriving.contains(event_of(desc, d, parts))) {
      raw["corporateAction"] = action;
      Json cash_raw = raw;
      cash_raw["corporateEvent"] = action;
      p.txs.push_back(record(d, p.label, "trade", key, name, qty, 0.0, ccy, std::move(raw)));
      p.txs.push_back(record(d, p.label, "cash", "", name, 0.0, proceeds, ccy, std::move(cash_raw)));
    } else if (qty != 0.0 && proceeds == 0.0) {
      raw["corporateAction"] = action;
      p.txs.push_back(record(d, p.label, "trade", key, name, qty, 0.0, ccy, std::move(raw)));
    } else if (qty != 0.0) {
      // A sale or purchase at the price the cash implies; a price is never negative, whatever
      // the sign of the quantity.
      raw["corporateEvent"] = action;
      raw["movesCash"] = true;
      auto t = record(d, p.label, "trade", key, name, qty, proceeds, ccy, std::move(raw));
      t.price = std::fabs(proceeds / qty);
      p.txs.push_back(std::move(t));
    } else {
      raw["corporateEvent"] = action;
      p.txs.push_back(record(d, p.label, "cash", "", name, 0.0, proceeds, ccy, std::move(raw)));
    }
  }
}

// --- Trades and conversions --------------------------------------------------------------------------

std::pair<std::string, std::optional<std::string>> comm_column(const std::vector<std::string>& header) {
  for (const auto& h : header) {
    if (!h.starts_with("Comm")) continue;
    if (h.starts_with("Comm in ")) return {h, text_or_none(upper(strip(std::string_view(h).substr(8))))};
    return {h, std::nullopt};
  }
  return {std::string(), std::nullopt};
}

std::vector<Transaction> forex(const RowMap& r, Date d, std::optional<double> qty, double comm,
                               const std::optional<std::string>& comm_ccy, std::string_view label) {
  const std::string pair = upper(r.get("Symbol"));
  const auto dot = pair.find('.');
  if (dot == std::string::npos) return {};
  const std::string base = pair.substr(0, dot);
  std::string quote = pair.substr(dot + 1);
  if (auto c = upper(r.get("Currency")); !c.empty()) quote = std::move(c);
  const auto proceeds = ibkr_float(r.get("Proceeds"));
  if (base.empty() || quote.empty() || !qty || *qty == 0.0 || !proceeds) return {};
  double base_amt = *qty;
  double quote_amt = *proceeds;
  Json base_raw{{"transfer", "convert"}, {"note", pair}};
  Json quote_raw = base_raw;
  std::optional<Transaction> fee;
  if (comm != 0.0 && comm_ccy == base) {
    base_amt += comm;
    base_raw["feeAmt"] = -comm;
    base_raw["feeCcy"] = *comm_ccy;
  } else if (comm != 0.0 && comm_ccy == quote) {
    quote_amt += comm;
    quote_raw["feeAmt"] = -comm;
    quote_raw["feeCcy"] = *comm_ccy;
  } else if (comm != 0.0 && comm_ccy && !comm_ccy->empty()) {
    fee = record(d, label, "cash", "", *comm_ccy, 0.0, comm, *comm_ccy,
                 Json{{"fee", true}, {"note", pair + " conversion commission"}});
  }
  if (const auto acct = r.get("Account"); !acct.empty()) {
    base_raw["account"] = std::string(acct);
    quote_raw["account"] = std::string(acct);
    if (fee) fee->raw["account"] = std::string(acct);
  }
  std::vector<Transaction> out;
  out.push_back(record(d, label, "cash", "", base, 0.0, base_amt, base, std::move(base_raw)));
  out.push_back(record(d, label, "cash", "", quote, 0.0, quote_amt, quote, std::move(quote_raw)));
  if (fee) out.push_back(std::move(*fee));
  return out;
}

void trades(const Block& b, Parse& p) {
  const Index idx = index_of(b.header);
  const auto [comm_col, fixed_ccy] = comm_column(b.header);
  // Fills and the order summaries they belong to may both be listed: keep the finest level.
  bool fills = false;
  for (const auto& row : b.rows) {
    const std::string_view first = row.empty() ? std::string_view{} : std::string_view(row.front());
    fills = fills || first == "Execution" || first == "Trade";
  }
  const bool filtered = idx.contains("DataDiscriminator");
  for (const auto& row : b.rows) {
    if (is_total(row)) continue;
    const auto r = row_map(b.header, idx, row);
    if (!r) {
      ++p.n.bad_rows;
      continue;
    }
    if (filtered) {
      const auto disc = r->get("DataDiscriminator");
      const bool kept = fills ? (disc == "Execution" || disc == "Trade") : (disc.empty() || disc == "Order");
      if (!kept) continue;
    }
    const auto cls = r->get("Asset Category");
    const auto d = ibkr_date(r->get("Date/Time"));
    const auto qty = ibkr_float(r->get("Quantity"));
    double comm = 0.0;
    if (!comm_col.empty()) comm = ibkr_float(r->get(comm_col)).value_or(0.0);
    const auto ccy = text_or_none(upper(r->get("Currency")));
    const std::string symbol(r->get("Symbol"));
    const auto comm_ccy = fixed_ccy ? fixed_ccy : ccy;
    if (cls == "Forex") {
      if (!d) {
        ++p.n.bad_dates;
        continue;
      }
      auto legs = forex(*r, *d, qty, comm, comm_ccy, p.label);
      if (legs.empty()) ++p.n.bad_rows;
      for (auto& t : legs) p.txs.push_back(std::move(t));
      continue;
    }
    if (!among(EQUITY, cls)) {
      p.n.skip_class(cls);
      continue;
    }
    const auto price = ibkr_float(r->get("T. Price"));
    if (!qty || *qty == 0.0 || !price) {
      ++p.n.bad_rows;
      continue;
    }
    if (!d) {
      ++p.n.bad_dates;
      continue;
    }
    auto [key, name] = p.names.lookup(symbol, *d);
    if (key.empty()) {
      ++p.n.bad_rows;
      continue;
    }
    double amount = *qty > 0 ? -std::fabs(*qty) * *price : std::fabs(*qty) * *price;
    if (comm != 0.0 && comm_ccy == ccy) amount += comm;
    Json raw = Json::object();
    if (comm != 0.0 && comm_ccy && !comm_ccy->empty()) {
      raw["feeAmt"] = -comm;
      raw["feeCcy"] = *comm_ccy;
    }
    if (const auto acct = r->get("Account"); !acct.empty()) raw["account"] = std::string(acct);
    // The statement holds every movement of the account's cash, the trades' among them.
    raw["movesCash"] = true;
    auto t = record(*d, p.label, "trade", std::move(key), name.empty() ? symbol : std::move(name), *qty, amount, ccy,
                    std::move(raw));
    t.price = *price;
    if (comm != 0.0 && comm_ccy == std::optional<std::string>("EUR")) t.fee_eur = comm;
    p.txs.push_back(std::move(t));
  }
}

// --- Position transfers ------------------------------------------------------------------------------

void transfer(const RowMap& r, Parse& p) {
  const auto cls = r.get("Asset Category");
  if (!among(EQUITY, cls)) {
    p.n.skip_class(cls);
    return;
  }
  const auto d = ibkr_date(r.get("Date"));
  const auto qty = ibkr_float(r.get("Qty"));
  if (!d) {
    ++p.n.bad_dates;
    return;
  }
  if (!qty || *qty == 0.0) {
    ++p.n.bad_rows;
    return;
  }
  const bool out = compat::text::lower(r.get("Direction")).starts_with("out");
  const double units = std::fabs(*qty);
  const std::string symbol(r.get("Symbol"));
  auto [key, name] = p.names.lookup(symbol, *d);
  const auto acct_cell = r.get("Account");
  const std::string account = acct_cell.empty() ? p.own : std::string(acct_cell);
  const auto xfer_cell = r.get("Xfer Account");
  const std::string other = xfer_cell == "--" ? std::string() : std::string(xfer_cell);
  const auto company = r.get("Xfer Company");
  Json raw{{"transfer", out ? "out" : "in"}, {"xferType", std::string(r.get("Type"))}, {"note", symbol}};
  if (!account.empty()) raw["account"] = account;
  if (!other.empty()) raw["xferAccount"] = other;
  if (!company.empty() && company != "--") raw["xferCompany"] = std::string(company);
  if (const auto mv = ibkr_float(r.get("Market Value"))) raw["marketValue"] = std::fabs(*mv);
  if (!account.empty() && !other.empty()) {
    const auto& lo = std::min(account, other);
    const auto& hi = std::max(account, other);
    raw["xferPair"] = pair_key({"units", symbol, compat::numbers::repr(units), lo, hi});
  }
  p.txs.push_back(record(*d, p.label, "trade", std::move(key), name.empty() ? symbol : std::move(name),
                         out ? -units : units, 0.0, text_or_none(upper(r.get("Currency"))), std::move(raw)));
}

// --- Cash sections -------------------------------------------------------------------------------------

void cash(const std::string& section, const RowMap& r, Parse& p) {
  const std::string ccy = upper(r.get("Currency"));
  const auto amount = ibkr_float(r.get("Amount"));
  const auto settle = r.get("Settle Date");
  const auto d = ibkr_date(!settle.empty() ? settle : r.get("Date"));
  if (!d) {
    ++p.n.bad_dates;
    return;
  }
  if (!amount || ccy.empty()) {
    ++p.n.bad_rows;
    return;
  }
  const auto desc = r.get("Description");
  Json raw = Json::object();
  if (!desc.empty()) raw["note"] = std::string(desc);
  if (const auto acct = r.get("Account"); !acct.empty()) raw["account"] = std::string(acct);
  const auto head = desc_id_re().match(desc);
  const std::string symbol = head ? std::string(head->group(1)) : std::string();

  std::string key;
  if (among(DIVIDEND_SECTIONS, section) || section == "Withholding Tax") {
    key = head ? isin(head->group(2)) : std::string();
    if (key.empty() && !symbol.empty()) key = p.names.lookup(symbol, *d).first;
  }
  if (among(DIVIDEND_SECTIONS, section)) {
    if (const auto m = parsers::ibkr_per_share_re().search(desc)) {
      raw["perShareCurrency"] = upper(m->group(1));
      raw["perShare"] = compat::numbers::parse_decimal(m->group(2)).value_or(0.0);
    }
    if (!key.empty()) {
      p.txs.push_back(record(*d, p.label, "dividend", key, symbol.empty() ? key : symbol, 0.0, amount, ccy,
                             std::move(raw)));
      return;
    }
    raw["income"] = true;
  } else if (section == "Withholding Tax") {
    // Tax kept back from a payment, not a fee: booked against the instrument's dividends, so that
    // dividends read as the cash received, as every other statement books them.
    raw["tax"] = true;
    if (const auto m = parsers::ibkr_per_share_re().search(desc)) {
      raw["whtCurrency"] = upper(m->group(1));
      raw["whtRate"] = compat::numbers::parse_decimal(m->group(2)).value_or(0.0);
    }
    if (!key.empty()) {
      p.txs.push_back(record(*d, p.label, "dividend", key, symbol.empty() ? key : symbol, 0.0, amount, ccy,
                             std::move(raw)));
      return;
    }
  } else if (among(FEE_SECTIONS, section)) {
    raw["fee"] = true;
    if (const auto sub = r.get("Subtitle"); !sub.empty()) raw["ibkrType"] = std::string(sub);
  } else if (section == "Deposits & Withdrawals") {
    raw["transfer"] = *amount >= 0 ? "deposit" : "withdrawal";
    const auto acct = r.get("Account");
    const std::string account = acct.empty() ? p.own : std::string(acct);
    if (const auto m = cash_xfer_re().search(desc)) {
      const std::string dest = compat::text::lower(m->group(1)) == "to" ? upper(m->group(2)) : account;
      if (!dest.empty()) raw["xferPair"] = pair_key({"cash", ccy, compat::numbers::repr(std::fabs(*amount)), dest});
    }
  }
  p.txs.push_back(record(*d, p.label, "cash", "", symbol.empty() ? ccy : symbol, 0.0, amount, ccy, std::move(raw)));
}

}  // namespace

// --- Format --------------------------------------------------------------------------------------------

IbkrStatement::IbkrStatement() {
  id = "ibkr-statement";
  label = "IBKR";
  platform = "ibkr";
  platform_label = "Interactive Brokers";
  docs_anchor = "ibkr-activity-statement";
  parser = [](std::string_view text, std::string_view label, const ParserOptions&) {
    return parse_ibkr_statement(text, label.empty() ? std::string_view("ibkr-statement") : label);
  };
}

bool IbkrStatement::detect(std::string_view first_line) const {
  const auto fields = header_fields(first_line);
  return std::equal(fields.begin(), fields.end(), std::begin(FIRST_LINE), std::end(FIRST_LINE));
}

void register_formats(Registry& into) { into.register_format<IbkrStatement>(); }

std::vector<Block> blocks(std::string_view text) {
  std::vector<Block> out;
  std::unordered_map<std::string, std::size_t> current;  // section -> its latest block
  compat::csv::Reader reader(parsers::open_source(text));
  compat::csv::Row row;
  while (parsers::next_capped(reader, row)) {
    if (row.size() < 2) continue;
    std::string_view section = row[0];
    while (section.starts_with(BOM)) section.remove_prefix(BOM.size());
    section = strip(section);
    const auto type = strip(row[1]);
    if (type != "Header" && type != "Data") continue;
    std::vector<std::string> payload;
    payload.reserve(row.size() - 2);
    for (std::size_t i = 2; i < row.size(); ++i) payload.emplace_back(strip(row[i]));
    if (type == "Header") {
      current[std::string(section)] = out.size();
      out.push_back({std::string(section), std::move(payload), {}});
    } else if (const auto it = current.find(std::string(section)); it != current.end()) {
      out[it->second].rows.push_back(std::move(payload));
    }
  }
  return out;
}

std::string cusip_isin(std::string_view cusip, std::string_view country) {
  std::string body(country);
  body += cusip;
  body += asset_ids::isin_check_digit(body);
  return body;
}

std::string isin(std::string_view security_id, std::string_view venue) {
  const std::string id = upper(strip(security_id));
  if (asset_ids::ISIN_RE().contains(id)) return id;
  if (!cusip_re().contains(id)) return {};
  const std::string v = upper(strip(venue));
  if (among(US_VENUES, v)) return cusip_isin(id, "US");
  if (among(CA_VENUES, v)) return cusip_isin(id, "CA");
  return {};
}

std::string pair_key(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out;
}

// --- Instrument table ------------------------------------------------------------------------------------

Instruments::Instruments(const std::vector<Block>& all) {
  // Names are found symbol by symbol (in order of first listing), each symbol's rows in order.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> described;
  std::unordered_set<std::string> kept, named;  // symbol + NUL + ISIN
  for (const auto& b : all) {
    if (b.section != "Financial Instrument Information") continue;
    const Index idx = index_of(b.header);
    const auto cell = [&](const std::vector<std::string>& row, std::string_view name) -> std::string_view {
      const auto it = idx.find(name);
      if (it == idx.end() || it->second >= row.size()) return {};
      return row[it->second];
    };
    for (const auto& row : b.rows) {
      Entry e{isin(cell(row, "Security ID"), cell(row, "Listing Exch")), std::string(cell(row, "Description")), true};
      std::vector<std::string> symbols;
      std::string_view list = cell(row, "Symbol");
      for (;;) {
        const auto comma = list.find(',');
        if (auto s = strip(list.substr(0, comma)); !s.empty()) symbols.emplace_back(s);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      for (const auto& s : symbols)
        if (s.ends_with(".OLD")) e.current = false;
      for (const auto& s : symbols) {
        auto& red = by_sym_[s];
        if (!red.seen) order.push_back(s);
        red.seen = true;
        if (red.first_desc.empty()) red.first_desc = e.desc;
        const std::string pair = s + '\0' + e.isin;
        if (!e.desc.empty() && named.insert(pair).second) described[s].emplace_back(e.isin, e.desc);
        if (!e.isin.empty() && kept.insert(pair).second) red.distinct.push_back(e);
      }
    }
  }
  for (auto& [s, red] : by_sym_) {
    const auto cur = std::find_if(red.distinct.begin(), red.distinct.end(), [](const Entry& e) { return e.current; });
    red.current = cur == red.distinct.end() ? 0 : static_cast<std::size_t>(cur - red.distinct.begin());
  }
  for (const auto& s : order)
    if (const auto it = described.find(s); it != described.end())
      for (const auto& [key, desc] : it->second) names_.try_emplace(key, desc);
}

void Instruments::note_switch(const std::string& old_isin, const std::string& new_isin, Date when) {
  if (old_isin.empty() || new_isin.empty() || old_isin == new_isin) return;
  if (!switch_at_.try_emplace({old_isin, new_isin}, switches_.size()).second) return;
  switches_from_[old_isin].push_back(switches_.size());
  switches_.push_back({old_isin, new_isin, when});
  decided_.clear();
}

const Instruments::Reduced& Instruments::reduced(const std::string& symbol) const {
  static const Reduced none;
  const auto it = by_sym_.find(symbol);
  return it == by_sym_.end() ? none : it->second;
}

std::optional<std::size_t> Instruments::deciding_switch(const std::vector<Entry>& distinct) const {
  std::unordered_map<std::string_view, bool> in;
  for (const auto& e : distinct) in.emplace(e.isin, true);
  std::optional<std::size_t> best;
  for (const auto& e : distinct) {
    const auto from = switches_from_.find(e.isin);
    if (from == switches_from_.end()) continue;
    // Scan the shorter of the two sides: this ISIN's switches, or the symbol's other ISINs.
    if (from->second.size() <= distinct.size()) {
      for (const auto at : from->second)
        if (in.contains(switches_[at].new_isin) && (!best || at < *best)) best = at;
    } else {
      for (const auto& other : distinct) {
        const auto s = switch_at_.find({e.isin, other.isin});
        if (s != switch_at_.end() && (!best || s->second < *best)) best = s->second;
      }
    }
  }
  return best;
}

std::pair<std::string, std::string> Instruments::lookup(const std::string& symbol, std::optional<Date> when) const {
  const Reduced& red = reduced(symbol);
  if (red.distinct.empty()) return {symbol, red.first_desc.empty() ? symbol : red.first_desc};
  const auto named = [&](const Entry& e) -> std::pair<std::string, std::string> {
    return {e.isin, e.desc.empty() ? symbol : e.desc};
  };
  if (red.distinct.size() >= 2 && when && !switches_.empty()) {
    auto it = decided_.find(symbol);
    if (it == decided_.end()) {
      Decided d;
      d.at = deciding_switch(red.distinct);
      if (d.at) {
        for (std::size_t i = 0; i < red.distinct.size(); ++i) {
          if (red.distinct[i].isin == switches_[*d.at].old_isin) d.old_at = i;
          if (red.distinct[i].isin == switches_[*d.at].new_isin) d.new_at = i;
        }
      }
      it = decided_.emplace(symbol, d).first;
    }
    if (const Decided& d = it->second; d.at) return named(red.distinct[*when < switches_[*d.at].when ? d.old_at : d.new_at]);
  }
  return named(red.distinct[red.current]);
}

std::string Instruments::name(const std::string& key, const std::string& fallback) const {
  const auto it = names_.find(key);
  return it == names_.end() ? fallback : it->second;
}

// --- Driver ---------------------------------------------------------------------------------------------

std::vector<Transaction> parse_ibkr_statement(std::string_view text, std::string_view label) {
  const auto all = blocks(text);

  std::map<std::string, std::string> info;
  for (const auto& b : all) {
    if (b.section != "Account Information" || b.header.size() < 2 || b.header[0] != "Field Name" ||
        b.header[1] != "Field Value")
      continue;
    for (const auto& row : b.rows)
      if (row.size() >= 2) info.try_emplace(row[0], row[1]);
  }
  const std::string own = account_of(info);
  Instruments names(all);

  if (std::none_of(all.begin(), all.end(), [](const Block& b) { return among(EVENT_SECTIONS, b.section); })) {
    std::string title;
    for (const auto& b : all) {
      if (b.section != "Statement") continue;
      title.clear();
      for (const auto& row : b.rows)
        if (row.size() >= 2 && row[0] == "Title") {
          title = row[1];
          break;
        }
    }
    throw ImportRefused("This IBKR statement" + (title.empty() ? std::string() : " (" + title + ")") +
                        " has no trades, dividends, fees, deposits or transfers to import. Download the Activity "
                        "statement instead: Performance & Reports \u2192 Statements \u2192 Activity, format CSV.");
  }

  std::vector<Transaction> txs;
  Counters n;
  Parse p{label, own, names, n, txs};
  corporate_actions(all, p);
  for (const auto& b : all) {
    if (!among(EVENT_SECTIONS, b.section) || b.section == "Corporate Actions") continue;
    if (b.section == "Trades") {
      trades(b, p);
      continue;
    }
    const Index idx = index_of(b.header);
    for (const auto& row : b.rows) {
      if (is_total(row)) continue;
      const auto r = row_map(b.header, idx, row);
      if (!r) {
        ++n.bad_rows;
        continue;
      }
      if (b.section == "Transfers")
        transfer(*r, p);
      else
        cash(b.section, *r, p);
    }
  }

  parsers::sort_by_date(txs);
  if (!txs.empty() && (n.bad_dates > 0 || n.bad_rows > 0 || !n.classes.empty())) {
    Json skips = Json::object();
    if (n.bad_dates > 0) skips["dates"] = n.bad_dates;
    if (n.bad_rows > 0) skips["rows"] = n.bad_rows;
    if (!n.classes.empty()) {
      Json classes = Json::object();
      for (const auto& [cls, count] : n.classes) classes[cls] = count;
      skips["assetClass"] = std::move(classes);
    }
    Json raw = txs.front().raw;
    raw["importSkips"] = std::move(skips);
    txs.front().raw = std::move(raw);
  }
  if (txs.empty() && n.bad_dates > 0)
    throw std::invalid_argument("none of the " + std::to_string(n.bad_dates) + " dated rows had a readable date");
  return txs;
}

}  // namespace app::formats::ibkr_statement
