#include "app/connectors/ibkr_flex.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>
#include <unordered_map>

#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/connectors/connectors.hpp"
#include "app/net/url.hpp"

namespace app::connectors::ibkr_flex {
namespace {

constexpr const char* EXCHANGE = "IBKR";

const std::string INSTRUCTIONS =
    "1. Log in to **IBKR Client Portal** (Lynx accounts use the same portal) and open **Performance & Reports "
    "\u2192 Flex Queries**. Create an **Activity Flex Query** with the sections *Trades* (executions only), *Open "
    "Positions* (summary), *Cash Transactions* and *Cash Report*; set the date period to **Last 365 Calendar "
    "Days** and the format to **XML**. Note its query ID.\n"
    "2. On the same page open **Flex Web Service Configuration**, click the gear, switch the service on and press "
    "**Generate A New Token**. Give it a long expiry \u2014 an expired token stops every sync \u2014 and copy it "
    "here. An IP restriction is offered and is worth setting.\n"
    "3. The token is read-only by design: it can only download reports, and no trading scope exists for it.\n"
    "4. The query's own date period bounds every sync \u2014 there is no incremental fetch. History older than "
    "that window is imported as opening positions; for the full record upload your yearly **Activity "
    "Statements** (Performance & Reports \u2192 Statements \u2192 Activity, Annual, CSV) or a Flex Query CSV "
    "covering earlier years.\n"
    "5. A brand-new account has nothing to fetch yet. Flex data comes out of IBKR's overnight statement run, so "
    "an account that has not traded \u2014 a freshly funded paper account above all \u2014 answers *statement is "
    "not available* until the day after its first activity. You can connect now; the sync will pick it up once "
    "IBKR has it.";

UrlSetting& base_setting() {
  static UrlSetting setting(_BASE_ENV, _BASE);
  return setting;
}

const net::Headers& headers() {
  static const net::Headers h{{"User-Agent", "Java"}};
  return h;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_sep(char c) { return c == ';' || c == ',' || is_ws(c); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) { return compat::text::strip_view(s); }

// The attribute's text trimmed and upper-cased, placeholders kept.
std::string norm(const pugi::xml_node& el, const char* name) {
  return upper_ascii(trim(el.attribute(name).value()));
}

std::string child_text(const pugi::xml_node& root, const char* name) {
  return std::string(trim(root.child(name).child_value()));
}

bool null_like(std::string_view trimmed) {
  static const char* const SENTINELS[] = {"", "NA", "NULL", "NONE", "-", "--", "N/A"};
  const std::string up = upper_ascii(trimmed);
  for (const char* s : SENTINELS)
    if (up == s) return true;
  return false;
}

long to_long(std::string_view digits) {
  long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > 100'000'000) return 100'000'000;  // far outside every accepted year, month or day
  }
  return v;
}

std::optional<long> month_of(std::string_view s) {
  static const char* const MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (s.size() != 3) return std::nullopt;
  const std::string up = upper_ascii(s);
  for (long i = 0; i < 12; ++i)
    if (up == MONTHS[i]) return i + 1;
  return std::nullopt;
}

bool day_exists(long y, long m, long d) {
  return std::chrono::year_month_day{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)),
                                     std::chrono::day(static_cast<unsigned>(d))}
      .ok();
}

// Fallback ids that repeat within one statement get "#2", "#3"... so no row replaces another.
class FallbackIds {
 public:
  std::string take(std::string id) {
    const int n = ++seen_[id];
    if (n > 1) id += "#" + std::to_string(n);
    return id;
  }

 private:
  std::unordered_map<std::string, int> seen_;
};

const std::set<std::string>& EQUITY() {
  static const std::set<std::string> s{"STK", "ETF", "FUND"};
  return s;
}

Json text_or_null(const std::string& s) { return s.empty() ? Json() : Json(s); }
Json number_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

// Plain fills of one (conid, symbol[, price]) and absolute quantity, in statement order; `head`
// passes the ones already reversed.
struct Candidates {
  std::vector<std::size_t> rows;
  std::size_t head = 0;
};
using Reversals =
    std::map<std::tuple<std::string, std::string, std::optional<double>>, std::map<double, Candidates>>;

}  // namespace

std::string base_url() { return base_setting().get(); }
void set_base_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  base_setting().set(std::move(url));
}

std::pair<std::string, std::string> _endpoints() {
  const std::string base = base_url();
  return {base + "/SendRequest", base + "/GetStatement"};
}

std::string _statement_url(const std::string& answered, const std::string& get_endpoint) {
  if (answered.empty()) return get_endpoint;
  try {
    const net::Url u = net::parse_url(answered);
    if (u.has_userinfo) return get_endpoint;
    const std::string base = base_url();
    if (base == _BASE) {
      const std::string_view suffix = ".interactivebrokers.com";
      if (u.scheme == "https" && u.host.size() > suffix.size() && u.host.ends_with(suffix)) return answered;
      return get_endpoint;
    }
    const net::Url b = net::parse_url(base);
    if (u.scheme == b.scheme && u.host == b.host && u.port == b.port) return answered;
  } catch (const net::BadUrl&) {
  }
  return get_endpoint;
}

bool _retryable(std::string_view code) {
  static const std::set<std::string, std::less<>> s{"1001", "1004", "1005", "1006", "1007",
                                                    "1008", "1009", "1018", "1019", "1021"};
  return s.count(code) > 0;
}
bool _rejected(std::string_view code) {
  static const std::set<std::string, std::less<>> s{"1010", "1011", "1012", "1013", "1014", "1015", "1016", "1020"};
  return s.count(code) > 0;
}

std::string _friendly(const std::string& code, const std::string& message) {
  static const std::map<std::string, std::string> FRIENDLY{
      {"1003",
       "IBKR has no statement for this query yet. The token and query ID are fine \u2014 this is what IBKR says "
       "when the account has no activity in the query's date period, and a new account only gets one after IBKR's "
       "overnight statement run, so try again tomorrow. Otherwise widen the query's period."},
      {"1010", "IBKR no longer supports legacy Flex queries \u2014 recreate it as an Activity Flex Query."},
      {"1011",
       "The Flex Web Service is disabled for this account \u2014 enable it under Settings \u2192 Account Settings "
       "\u2192 Flex Web Service."},
      {"1012", "The Flex token has expired \u2014 generate a new one in Client Portal and update the connection."},
      {"1013", "IBKR refused the request from this address (IP restriction on the Flex Web Service)."},
      {"1014", "IBKR does not recognize this query ID \u2014 copy it from Performance & Reports \u2192 Flex Queries."},
      {"1015", "IBKR rejected the Flex token \u2014 check it was copied completely."},
      {"1016", "IBKR reports the account is invalid for this token."},
      {"1017", "IBKR lost track of this statement request \u2014 run the sync again."},
      {"1020", "IBKR could not validate the request \u2014 check the token and query ID."},
  };
  if (auto it = FRIENDLY.find(code); it != FRIENDLY.end()) return it->second;
  if (!message.empty()) return "IBKR Flex error " + (code.empty() ? std::string("?") : code) + ": " + message;
  return "IBKR answered with something unexpected \u2014 try again later.";
}

ConnectorError _flex_error(const std::string& code, const std::string& message) {
  const char* kind = code == "1017" ? "unreachable" : _rejected(code) ? "rejected" : "failed";
  return ConnectorError(_friendly(code, message), kind, code);
}

pugi::xml_node _root(std::string_view body, pugi::xml_document& doc) {
  body = trim(body);
  if (body.empty()) return {};
  // parse_default leaves DOCTYPE unprocessed: no DTD, no entity of the sender's is ever expanded.
  const unsigned flags = pugi::parse_default & ~pugi::parse_doctype;
  if (!doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8)) return {};
  pugi::xml_node root = doc.document_element();
  const std::string_view tag = root.name();
  if (tag == "FlexStatementResponse" || tag == "FlexQueryResponse") return root;
  return {};
}

std::string _s(const pugi::xml_node& el, const char* name) {
  const std::string_view v = trim(el.attribute(name).value());
  return null_like(v) ? std::string() : std::string(v);
}

std::optional<double> _f(const pugi::xml_node& el, const char* name) {
  const std::string_view v = trim(el.attribute(name).value());
  if (null_like(v)) return std::nullopt;
  std::string plain;
  plain.reserve(v.size());
  for (char c : v)
    if (c != ',') plain += c;
  return compat::numbers::parse_decimal(plain);
}

Json _act(std::string aid, std::string date, std::optional<double> ts, const char* row, std::string typ,
          std::string asset, const char* atype, double qty, Json price, Json amount, Json ccy, double fee,
          Json fee_ccy, const std::string& note) {
  Json r = row_object(14);
  append(r, "id", std::move(aid));
  append(r, "date", std::move(date));
  append(r, "row", row);
  append(r, "type", std::move(typ));
  append(r, "asset", std::move(asset));
  append(r, "assetType", atype);
  append(r, "quantity", qty);
  append(r, "price", std::move(price));
  append(r, "amount", std::move(amount));
  append(r, "currency", std::move(ccy));
  append(r, "fee", fee);
  append(r, "feeCurrency", std::move(fee_ccy));
  if (ts) append(r, "ts", *ts);
  if (!note.empty()) append(r, "note", note);
  return r;
}

// ---- Dates ----------------------------------------------------------------------------------------

std::pair<std::string, std::string> _split_dt(std::string_view s) {
  s = trim(s);
  std::string joined;
  joined.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (is_sep(s[i])) {
      while (i < s.size() && is_sep(s[i])) ++i;
      joined += ';';
    } else {
      joined += s[i++];
    }
  }
  if (joined.size() == 14 && all_digits(joined)) return {joined.substr(0, 8), joined.substr(8)};
  const auto at = joined.find(';');
  if (at == std::string::npos) return {joined, ""};
  std::string clock;
  for (std::size_t i = at + 1; i < joined.size(); ++i)
    if (joined[i] != ';') clock += joined[i];
  return {joined.substr(0, at), clock};
}

long _year(std::string_view s) { return to_long(s) + (s.size() == 2 ? 2000 : 0); }

std::optional<DateParts> _date_parts(std::string_view s) {
  const std::string d = _split_dt(s).first;
  if (d.size() == 8 && all_digits(d))
    return DateParts{to_long(d.substr(0, 4)), to_long(d.substr(4, 2)), to_long(d.substr(6, 2)), false};
  std::vector<std::string_view> parts;
  std::string_view rest = d;
  while (!rest.empty()) {
    const auto at = rest.find_first_of("-/.");
    const std::string_view piece = rest.substr(0, at);
    if (!piece.empty()) {
      if (parts.size() == 3) return std::nullopt;
      parts.push_back(piece);
    }
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  const auto a = parts[0], b = parts[1], c = parts[2];
  if (all_digits(a) && all_digits(c))
    if (auto m = month_of(b)) return DateParts{_year(c), *m, to_long(a), false};
  if (all_digits(b) && all_digits(c))
    if (auto m = month_of(a)) return DateParts{_year(c), *m, to_long(b), false};
  if (!all_digits(a) || !all_digits(b) || !all_digits(c)) return std::nullopt;
  if (a.size() == 4) return DateParts{to_long(a), to_long(b), to_long(c), false};
  if (c.size() == 2 || c.size() == 4) return DateParts{_year(c), to_long(a), to_long(b), true};
  return std::nullopt;
}

std::optional<std::string> _iso_date(std::string_view s, bool month_first) {
  const auto p = _date_parts(s);
  if (!p) return std::nullopt;
  long month = p->first, day = p->second;
  if (!month_first && p->ambiguous) std::swap(month, day);
  if (month < 1 || month > 12 || day < 1 || day > 31 || p->year < 1900 || p->year > 2999) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld", p->year, month, day);
  return std::string(buf);
}

bool _month_first(const pugi::xml_node& root) {
  bool day_first_seen = false, month_first_seen = false;
  // An explicit stack: a deep document must not exhaust the thread's stack.
  std::vector<pugi::xml_node> todo{root};
  while (!todo.empty()) {
    const pugi::xml_node el = todo.back();
    todo.pop_back();
    for (const pugi::xml_attribute& a : el.attributes()) {
      const std::string name = lower_ascii(a.name());
      if (name.find("date") == std::string::npos && name.find("time") == std::string::npos) continue;
      const auto p = _date_parts(a.value());
      if (!p || !p->ambiguous) continue;
      if (p->second > 12) month_first_seen = true;
      if (p->first > 12) day_first_seen = true;
    }
    for (pugi::xml_node c = el.last_child(); c; c = c.previous_sibling())
      if (c.type() == pugi::node_element) todo.push_back(c);
  }
  return !(day_first_seen && !month_first_seen);
}

std::pair<std::optional<std::string>, std::optional<double>> _when(const pugi::xml_node& el, bool month_first) {
  for (const char* name : {"dateTime", "tradeDate", "reportDate"}) {
    const std::string_view text = el.attribute(name).value();
    auto day = _iso_date(text, month_first);
    if (!day) continue;
    const long y = to_long(day->substr(0, 4)), m = to_long(day->substr(5, 2)), d = to_long(day->substr(8, 2));
    // A day that passed the range check but does not exist (2024-02-30) is as unreadable as any.
    if (!day_exists(y, m, d)) continue;
    std::string clock;
    for (char c : _split_dt(text).second)
      if (c != ':') clock += c;
    std::optional<double> ts;
    if (clock.size() == 6 && all_digits(clock)) {
      const long hh = to_long(clock.substr(0, 2)), mm = to_long(clock.substr(2, 2)), ss = to_long(clock.substr(4, 2));
      // A clock past 23:59:59 is no time of day: the day stands without a timestamp.
      if (hh <= 23 && mm <= 59 && ss <= 59) {
        const std::chrono::sys_days days{std::chrono::year_month_day{
            std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)),
            std::chrono::day(static_cast<unsigned>(d))}};
        ts = static_cast<double>(days.time_since_epoch().count()) * 86400.0 + hh * 3600.0 + mm * 60.0 + ss;
      }
    }
    return {std::move(day), ts};
  }
  return {std::nullopt, std::nullopt};
}

// ---- Trades -------------------------------------------------------------------------------------

std::vector<pugi::xml_node> _fills_only(const std::vector<pugi::xml_node>& rows) {
  static const std::set<std::string> MIRRORS{"LOT", "WASH_SALE", "SUMMARY", "CLOSED_LOT", "ASSET_SUMMARY",
                                             "SYMBOL_SUMMARY"};
  std::vector<std::string> levels;
  levels.reserve(rows.size());
  bool execution = false;
  for (const auto& r : rows) {
    levels.push_back(norm(r, "levelOfDetail"));
    execution = execution || levels.back() == "EXECUTION";
  }
  std::vector<pugi::xml_node> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (execution ? levels[i] == "EXECUTION" : MIRRORS.count(levels[i]) == 0) out.push_back(rows[i]);
  return out;
}

std::set<std::string> _codes(const pugi::xml_node& el) {
  const std::string notes = norm(el, "notes");
  std::set<std::string> out;
  std::string cur;
  for (char c : notes) {
    if (is_sep(c)) {
      if (!cur.empty()) out.insert(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.insert(std::move(cur));
  return out;
}

bool _is_cancel(const pugi::xml_node& el) {
  const std::string t = norm(el, "transactionType");
  if (t == "TRADECANCEL" || t == "FRACSHARECANCEL") return true;
  if (_codes(el).count("CA")) return true;
  return upper_ascii(el.attribute("buySell").value()).find("(CA") != std::string::npos;
}

bool _is_correction(const pugi::xml_node& el) {
  const std::string t = norm(el, "transactionType");
  return t == "TRADECORRECT" || t == "FRACSHARECORRECT" || _codes(el).count("CO") > 0;
}

bool _is_restatement(const pugi::xml_node& el) { return _is_cancel(el) || _is_correction(el); }

std::vector<pugi::xml_node> _restated(const std::vector<pugi::xml_node>& rows) {
  const std::size_t n = rows.size();
  std::unordered_map<std::string, std::size_t> by_id;
  std::vector<char> cancel(n), correct(n);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string t = _s(rows[i], "tradeID");
    if (!t.empty()) by_id.emplace(t, i);
    cancel[i] = _is_cancel(rows[i]);
    correct[i] = !cancel[i] && _is_correction(rows[i]);
    any = any || cancel[i] || correct[i];
  }
  if (!any) return rows;

  // The plain fills a cancellation without origTradeID may reverse, indexed by (conid, symbol) and
  // then by absolute quantity, once without and once with the exact price, each list in statement
  // order with a cursor past the fills already taken: a statement full of cancellations is read in
  // n log n, with the same result as scanning every row per cancellation.
  std::vector<char> dropped(n);
  Reversals any_price, by_price;
  for (std::size_t i = 0; i < n; ++i) {
    if (cancel[i] || correct[i]) continue;
    const auto q = _f(rows[i], "quantity");
    if (!q) continue;
    const std::string conid = _s(rows[i], "conid"), symbol = _s(rows[i], "symbol");
    any_price[{conid, symbol, std::nullopt}][std::fabs(*q)].rows.push_back(i);
    if (const auto p = _f(rows[i], "tradePrice")) by_price[{conid, symbol, *p}][std::fabs(*q)].rows.push_back(i);
  }
  auto reversed_fill = [&](std::size_t c) -> std::optional<std::size_t> {
    const auto q = _f(rows[c], "quantity");
    if (!q) return std::nullopt;
    const auto price = _f(rows[c], "tradePrice");
    Reversals& index = price ? by_price : any_price;
    const auto it = index.find({_s(rows[c], "conid"), _s(rows[c], "symbol"), price});
    if (it == index.end()) return std::nullopt;
    const double aq = std::fabs(*q);
    std::optional<std::size_t> best;
    for (auto b = it->second.lower_bound(aq - 1e-9); b != it->second.end() && b->first <= aq + 1e-9; ++b) {
      if (std::fabs(b->first - aq) > 1e-9) continue;
      Candidates& list = b->second;
      while (list.head < list.rows.size() && dropped[list.rows[list.head]]) ++list.head;
      if (list.head < list.rows.size() && (!best || list.rows[list.head] < *best)) best = list.rows[list.head];
    }
    return best;
  };

  for (std::size_t i = 0; i < n; ++i) {
    if (!cancel[i] && !correct[i]) continue;
    std::optional<std::size_t> target;
    const std::string orig = _s(rows[i], "origTradeID");
    if (!orig.empty())
      if (auto it = by_id.find(orig); it != by_id.end()) target = it->second;
    if (!target && cancel[i]) target = reversed_fill(i);
    if (!target || *target == i) continue;
    dropped[*target] = 1;
    if (cancel[i]) dropped[i] = 1;
  }
  std::vector<pugi::xml_node> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!dropped[i]) out.push_back(rows[i]);
  return out;
}

IbkrFlexConnector::IbkrFlexConnector() {
  id = "ibkr_flex";
  label = "IBKR / Lynx (Flex)";
  kind = "broker";
  csv_broker = "ibkr";
  snaptrade_slugs = {"INTERACTIVE-BROKERS-FLEX"};
  ip_whitelist = true;
  trades_move_cash = true;
  docs_url = "https://www.interactivebrokers.com/campus/ibkr-api-page/flex-web-service/";
  fields.emplace_back("token", "Flex Web Service token", true, "Flex token");
  fields.emplace_back("queryId", "Flex query ID", false, "123456", "", false, true);
  instructions = INSTRUCTIONS;
}

long IbkrFlexConnector::_trades(const pugi::xml_node& stmt, std::vector<Json>& out, bool month_first) const {
  const pugi::xml_node section = stmt.child("Trades");
  if (!section) return 0;
  std::vector<pugi::xml_node> rows;
  for (pugi::xml_node r = section.child("Trade"); r; r = r.next_sibling("Trade")) rows.push_back(r);
  if (rows.empty())
    for (pugi::xml_node r = section.child("Order"); r; r = r.next_sibling("Order")) rows.push_back(r);
  rows = _restated(_fills_only(rows));

  FallbackIds fallback;
  long undated = 0;
  for (const auto& row : rows) {
    const std::string category = norm(row, "assetCategory");
    auto [date, ts] = _when(row, month_first);
    if (!date) {
      ++undated;
      continue;
    }
    auto qty = _f(row, "quantity");
    if (!qty || *qty == 0.0) continue;
    const std::string side = norm(row, "buySell");
    if (!_is_restatement(row)) {
      if (side.starts_with("BUY")) *qty = std::fabs(*qty);
      else if (side.starts_with("SELL")) *qty = -std::fabs(*qty);
    }
    std::string tid;
    for (const char* name : {"tradeID", "ibExecID", "transactionID", "ibOrderID"})
      if (tid = _s(row, name); !tid.empty()) break;
    if (tid.empty()) tid = fallback.take(_s(row, "symbol") + "-" + *date + "-" + compat::numbers::repr(*qty));

    if (category == "CASH") {
      for (auto& r : _forex(row, tid, *date, ts, *qty)) out.push_back(std::move(r));
      continue;
    }
    if (!EQUITY().count(category)) continue;
    const std::string symbol = _s(row, "symbol"), isin = _s(row, "isin");
    const std::string& asset = isin.empty() ? symbol : isin;
    if (asset.empty()) continue;
    const std::string ccy = norm(row, "currency");
    const auto price = _f(row, "tradePrice");
    auto proceeds = _f(row, "proceeds");
    if (price && !proceeds) proceeds = finite(-*qty * *price);
    double commission = _f(row, "ibCommission").value_or(0.0);
    std::string comm_ccy = norm(row, "ibCommissionCurrency");
    if (comm_ccy.empty()) comm_ccy = ccy;
    if (commission != 0.0 && proceeds && comm_ccy == ccy) *proceeds = finite(*proceeds + commission);
    out.push_back(_act("t-" + tid, *date, ts, "trade", "trade", asset, "equity", *qty, number_or_null(price),
                       number_or_null(proceeds), text_or_null(ccy), std::fabs(commission),
                       commission != 0.0 ? text_or_null(comm_ccy) : Json(), isin.empty() ? std::string() : symbol));
  }
  return undated;
}

std::vector<Json> IbkrFlexConnector::_forex(const pugi::xml_node& el, const std::string& tid, const std::string& date,
                                            std::optional<double> ts, double qty) const {
  const std::string pair = upper_ascii(_s(el, "symbol"));
  const auto dot = pair.find('.');
  if (dot == std::string::npos) return {};
  const std::string base = pair.substr(0, dot);
  std::string quote = norm(el, "currency");
  if (quote.empty()) quote = pair.substr(dot + 1);
  const auto proceeds = _f(el, "proceeds");
  if (base.empty() || quote.empty() || !proceeds) return {};
  const double commission = _f(el, "ibCommission").value_or(0.0);
  std::string comm_ccy = norm(el, "ibCommissionCurrency");
  if (comm_ccy.empty()) comm_ccy = base;
  double base_amount = qty, quote_amount = *proceeds, base_fee = 0.0, quote_fee = 0.0;
  if (commission != 0.0 && comm_ccy == base) {
    base_amount = finite(base_amount + commission);
    base_fee = std::fabs(commission);
  } else if (commission != 0.0) {
    if (comm_ccy == quote) quote_amount = finite(quote_amount + commission);
    quote_fee = std::fabs(commission);
  }
  std::vector<Json> out;
  out.push_back(_act("t-" + tid + "-b", date, ts, "cash", "convert", base, "cash", 0.0, Json(), base_amount, base,
                     base_fee, base_fee != 0.0 ? Json(comm_ccy) : Json(), pair));
  out.push_back(_act("t-" + tid + "-q", date, ts, "cash", "convert", quote, "cash", 0.0, Json(), quote_amount, quote,
                     quote_fee, quote_fee != 0.0 ? Json(comm_ccy) : Json(), pair));
  return out;
}

long IbkrFlexConnector::_cash_transactions(const pugi::xml_node& stmt, std::vector<Json>& out,
                                           bool month_first) const {
  const pugi::xml_node section = stmt.child("CashTransactions");
  if (!section) return 0;
  FallbackIds fallback;
  long undated = 0;
  for (pugi::xml_node row = section.child("CashTransaction"); row; row = row.next_sibling("CashTransaction")) {
    if (norm(row, "levelOfDetail") == "SUMMARY") continue;
    auto [date, ts] = _when(row, month_first);
    const auto amount = _f(row, "amount");
    const std::string ccy = norm(row, "currency");
    if (!date) {
      ++undated;
      continue;
    }
    if (!amount || ccy.empty()) continue;
    const std::string kind = lower_ascii(trim(row.attribute("type").value()));
    std::string asset = _s(row, "isin");
    if (asset.empty()) asset = _s(row, "symbol");
    std::string tid = _s(row, "transactionID");
    if (tid.empty()) tid = fallback.take(*date + "-" + kind + "-" + ccy + "-" + compat::numbers::repr(*amount));
    const std::string note(trim(row.attribute("description").value()));
    const auto has = [&](const char* s) { return kind.find(s) != std::string::npos; };
    const char* row_kind = "cash";
    std::string type = "cash";
    if (has("withholding")) {
      type = "fee";
    } else if (has("dividend") || has("in lieu")) {
      if (!asset.empty()) row_kind = "dividend", type = "dividend";
    } else if (has("interest")) {
      type = "interest";
    } else if (has("deposit") || has("withdraw")) {
      type = *amount >= 0 ? "deposit" : "withdrawal";
    } else if (has("fee") || has("commission")) {
      type = "fee";
    }
    const bool dividend = std::string_view(row_kind) == "dividend";
    out.push_back(_act("c-" + tid, *date, ts, row_kind, type, dividend ? asset : ccy, dividend ? "equity" : "cash",
                       0.0, Json(), *amount, ccy, 0.0, Json(), note));
  }
  return undated;
}

void IbkrFlexConnector::_positions(const pugi::xml_node& stmt, Positions& pos) const {
  const pugi::xml_node section = stmt.child("OpenPositions");
  if (!section) return;
  std::vector<pugi::xml_node> rows;
  bool summary = false;
  for (pugi::xml_node r = section.child("OpenPosition"); r; r = r.next_sibling("OpenPosition")) {
    rows.push_back(r);
    summary = summary || norm(r, "levelOfDetail") == "SUMMARY";
  }
  for (const auto& row : rows) {
    if (summary && norm(row, "levelOfDetail") != "SUMMARY") continue;
    if (!EQUITY().count(norm(row, "assetCategory"))) continue;
    std::string asset = _s(row, "isin");
    if (asset.empty()) asset = _s(row, "symbol");
    const auto units = _f(row, "position");
    if (asset.empty() || !units || *units == 0.0) continue;
    const std::string ccy = norm(row, "currency");
    auto unit_cost = _f(row, "costBasisPrice");
    if (!unit_cost)
      if (const auto money = _f(row, "costBasisMoney")) unit_cost = finite(*money / *units);
    Aggregate& agg = pos[{asset, ccy.empty() ? std::nullopt : std::optional<std::string>(ccy)}];
    agg.units = finite(agg.units + *units);
    if (!unit_cost) agg.priced = false;
    else agg.money = finite(agg.money + *units * *unit_cost);
  }
}

void IbkrFlexConnector::_cash_report(const pugi::xml_node& stmt, CashTotals& cash) const {
  const pugi::xml_node section = stmt.child("CashReport");
  if (!section) return;
  for (pugi::xml_node row = section.child("CashReportCurrency"); row; row = row.next_sibling("CashReportCurrency")) {
    const std::string ccy = norm(row, "currency");
    if (ccy.empty() || ccy == "BASE_SUMMARY") continue;
    const auto ending = _f(row, "endingCash");
    if (!ending) continue;
    cash[ccy] = finite(cash[ccy] + *ending);
  }
}

FetchResult IbkrFlexConnector::_parse(const pugi::xml_node& root) const {
  FetchResult result;
  Positions pos;
  CashTotals cash;
  long undated = 0;
  const bool month_first = _month_first(root);
  // FlexStatement elements at any depth, in document order, without recursion.
  std::vector<pugi::xml_node> todo{root};
  while (!todo.empty()) {
    const pugi::xml_node el = todo.back();
    todo.pop_back();
    if (el != root && std::string_view(el.name()) == "FlexStatement") {
      undated += _trades(el, result.activities, month_first);
      undated += _cash_transactions(el, result.activities, month_first);
      _positions(el, pos);
      _cash_report(el, cash);
    }
    for (pugi::xml_node c = el.last_child(); c; c = c.previous_sibling())
      if (c.type() == pugi::node_element) todo.push_back(c);
  }
  if (undated > 0 && result.activities.empty())
    throw ConnectorError(
        "IBKR sent dates this connector could not read, so nothing could be imported \u2014 open the Flex query's "
        "Delivery Configuration and set Date Format to yyyyMMdd (or yyyy-MM-dd), then sync again.",
        "failed");
  // std::map orders by (asset, currency) with no currency before every currency.
  for (const auto& [key, agg] : pos) {
    if (agg.units == 0.0) continue;
    Json row = row_object(5);
    append(row, "asset", key.first);
    append(row, "assetType", "equity");
    append(row, "units", agg.units);
    append(row, "costBasis", agg.priced ? Json(finite(agg.money / agg.units)) : Json());
    append(row, "currency", key.second ? Json(*key.second) : Json());
    result.positions.push_back(std::move(row));
  }
  for (const auto& [ccy, amount] : cash) result.balances.push_back(balance_row(ccy, amount));
  return result;
}

std::pair<std::string, std::string> IbkrFlexConnector::_creds(const Creds& creds) {
  std::string token = compat::text::strip(cred_text(creds, "token"));
  std::string query = compat::text::strip(cred_text(creds, "queryId"));
  if (token.empty() || query.empty())
    throw ConnectorError("Both the Flex token and the query ID are needed.", "malformed");
  return {std::move(token), std::move(query)};
}

std::pair<std::string, std::string> IbkrFlexConnector::_send_request(const std::string& token,
                                                                     const std::string& query) const {
  const auto [send, get] = _endpoints();
  const net::Response r = http_get(send, headers(), {{"t", token}, {"q", query}, {"v", "3"}}, EXCHANGE);
  pugi::xml_document doc;
  const pugi::xml_node root = _root(r.body, doc);
  if (!root)
    throw ConnectorError("IBKR answered with HTTP " + std::to_string(r.status) +
                             " instead of a Flex response \u2014 try again later.",
                         "unreachable");
  if (child_text(root, "Status") == "Success") {
    std::string ref = child_text(root, "ReferenceCode");
    if (!ref.empty()) return {std::move(ref), _statement_url(child_text(root, "Url"), get)};
  }
  throw _flex_error(child_text(root, "ErrorCode"), child_text(root, "ErrorMessage"));
}

pugi::xml_node IbkrFlexConnector::_get_statement(const std::string& token, const std::string& ref,
                                                 const std::string& url, pugi::xml_document& doc) const {
  for (int attempt = 1; attempt <= _POLLS; ++attempt) {
    const net::Response r = http_get(url, headers(), {{"q", ref}, {"t", token}, {"v", "3"}}, EXCHANGE);
    const pugi::xml_node root = _root(r.body, doc);
    if (!root)
      throw ConnectorError("IBKR answered with HTTP " + std::to_string(r.status) +
                               " instead of the statement \u2014 try again later.",
                           "unreachable");
    if (std::string_view(root.name()) == "FlexQueryResponse") return root;
    const std::string code = child_text(root, "ErrorCode");
    if (!_retryable(code)) throw _flex_error(code, child_text(root, "ErrorMessage"));
    if (attempt < _POLLS) sleep(_POLL_PAUSE);
  }
  throw ConnectorError("IBKR is still generating the statement \u2014 try the sync again in a few minutes.",
                       "unreachable");
}

void IbkrFlexConnector::verify(const Creds& creds) const {
  const auto [token, query] = _creds(creds);
  try {
    _send_request(token, query);
  } catch (const ConnectorError& e) {
    if (e.flex_code() && *e.flex_code() == "1003") return;
    throw;
  }
}

FetchResult IbkrFlexConnector::fetch(const Creds& creds, const std::optional<Json>&, const Progress&) const {
  const auto [token, query] = _creds(creds);
  const auto [ref, url] = _send_request(token, query);
  pugi::xml_document doc;
  return _parse(_get_statement(token, ref, url, doc));
}

std::shared_ptr<const Connector> CONNECTOR() {
  static const auto c = std::make_shared<const IbkrFlexConnector>();
  return c;
}

}  // namespace app::connectors::ibkr_flex
