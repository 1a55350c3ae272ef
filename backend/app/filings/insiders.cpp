#include "app/filings/insiders.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <pugixml.hpp>

#include "app/compat/dates.hpp"
#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/filings/edgar.hpp"
#include "app/market/foundation.hpp"
#include "app/market/symbols.hpp"

namespace app::insiders {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kFileMax = 16u << 20;  // far above 40 rows; a bigger file is not ours

std::mutex _time_lock;
const series::Clock* _clock = nullptr;
std::function<bool(bg::Job)> _submit;
FetchSeam _seam;

const series::Clock& clk() {
  std::lock_guard g(_time_lock);
  return _clock ? *_clock : series::system_clock();
}

double now_seconds() { return std::chrono::duration<double>(clk().now().time_since_epoch()).count(); }

series::Day today_or(std::optional<series::Day> today) { return today ? *today : clk().today(); }

struct Entry {
  double stamp;
  Json payload;
};

std::mutex _lock;
std::unordered_map<std::string, Entry> _cache;
std::deque<std::string> _order;   // first stored first
std::int64_t _admitted = 0;       // entries ever put into `_cache`
std::set<std::string> _refreshing;

std::string normalise(std::string_view symbol) {
  std::string up = compat::text::upper(symbol);
  return std::string(compat::numbers::strip_spaces(up));
}

// Under `_lock`.
void store_locked(const std::string& sym, Entry entry) {
  auto it = _cache.find(sym);
  if (it != _cache.end()) {
    it->second = std::move(entry);
    return;
  }
  _cache.emplace(sym, std::move(entry));
  _order.push_back(sym);
  ++_admitted;
  while (_cache.size() > _CACHE_MAX && !_order.empty()) {
    _cache.erase(_order.front());
    _order.pop_front();
  }
}

std::optional<Entry> load_disk(const std::string& sym) {
  try {
    const fs::path path = _disk_path(sym);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > kFileMax) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    Json doc = compat::json::loads(ss.str());
    if (!doc.is_object() || !doc.contains("stamp") || !doc.contains("data")) return std::nullopt;
    const Json& st = doc["stamp"];
    std::optional<double> stamp;
    if (st.is_number()) stamp = st.get<double>();
    else if (st.is_string()) stamp = compat::numbers::parse_decimal(st.get<std::string>());
    if (!stamp || !std::isfinite(*stamp)) return std::nullopt;
    if (!doc["data"].is_object()) return std::nullopt;
    return Entry{*stamp, std::move(doc["data"])};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The memory entry, else the file's (then kept in memory).
std::optional<Entry> lookup(const std::string& sym) {
  {
    std::lock_guard g(_lock);
    auto it = _cache.find(sym);
    if (it != _cache.end()) return it->second;
  }
  auto loaded = load_disk(sym);
  if (!loaded) return std::nullopt;
  std::lock_guard g(_lock);
  auto it = _cache.find(sym);
  if (it != _cache.end()) return it->second;  // a fetch stored meanwhile wins
  store_locked(sym, *loaded);
  return loaded;
}

Json served(const Json& payload) {
  Json out = payload;
  Json tx = payload.contains("transactions") && payload["transactions"].is_array() ? payload["transactions"]
                                                                                     : Json::array();
  out["summary"] = summarize(tx);
  return out;
}

std::string utc_now_iso() {
  const auto t = std::chrono::floor<std::chrono::seconds>(clk().now());
  compat::dates::DateTime dt;
  dt.wall = std::chrono::local_time<compat::dates::Micros>(t.time_since_epoch());
  dt.offset = compat::dates::Micros(0);
  return compat::dates::isoformat(dt, 'T', compat::dates::Timespec::Seconds);
}

std::optional<double> finite_round(double x, int places) {
  if (!std::isfinite(x)) return std::nullopt;
  try {
    const double r = compat::numbers::round(x, places);
    if (!std::isfinite(r)) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double number_or_zero(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0.0;
  const double d = it->get<double>();
  return std::isfinite(d) ? d : 0.0;
}

std::string text_or_empty(const Json& row, const char* key) {
  auto it = row.find(key);
  return (it != row.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

pugi::xml_node at_path(const pugi::xml_node& el, std::string_view path) {
  pugi::xml_node cur = el;
  std::size_t start = 0;
  while (cur) {
    const std::size_t slash = path.find('/', start);
    const std::string step(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    cur = cur.child(step.c_str());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return cur;
}

void fetch_and_store(const std::string& sym, Json* result);

void refresh(const std::string& sym) {
  try {
    Json ignored;
    fetch_and_store(sym, &ignored);
  } catch (...) {
    std::lock_guard g(_lock);
    _refreshing.erase(sym);
    throw;
  }
  std::lock_guard g(_lock);
  _refreshing.erase(sym);
}

void refresh_bg(const std::string& sym) {
  {
    std::lock_guard g(_lock);
    if (!_refreshing.insert(sym).second) return;
  }
  std::function<bool(bg::Job)> submit;
  {
    std::lock_guard g(_time_lock);
    submit = _submit;
  }
  bg::Job job{"insiders._refresh", bg::detail::print_args(sym), [sym] { refresh(sym); }};
  const bool queued = submit ? submit(std::move(job)) : bg::submit(std::move(job));
  if (!queued) {
    std::lock_guard g(_lock);
    _refreshing.erase(sym);
  }
}

void fetch_and_store(const std::string& sym, Json* result) {
  FetchSeam seam;
  {
    std::lock_guard g(_time_lock);
    seam = _seam;
  }
  Json payload;
  bool ok = true;
  bool has_cik = false;
  try {
    const auto cik = seam.cik_for ? seam.cik_for(sym) : edgar::cik_for(sym);
    if (!cik || *cik == 0) {
      payload = _EMPTY();
    } else {
      has_cik = true;
      payload = seam.fetch ? seam.fetch(sym, *cik) : _fetch(sym, *cik);
    }
  } catch (const std::exception&) {
    ok = false;
  }
  const double stamp = now_seconds();
  if (!ok) {
    std::lock_guard g(_lock);
    auto it = _cache.find(sym);
    payload = it != _cache.end() ? it->second.payload : _EMPTY();
    store_locked(sym, Entry{stamp - _TTL + _RETRY, payload});
    *result = std::move(payload);
    return;
  }
  {
    std::lock_guard g(_lock);
    store_locked(sym, Entry{stamp, payload});
  }
  // A company without a CIK has nothing to keep: its answer lives in memory for the day only, so
  // made-up symbols cannot fill the cache folder.
  if (has_cik) {
    try {
      const fs::path path = _disk_path(sym);
      fs::create_directories(path.parent_path());
      fs::path tmp = path;
      tmp.replace_extension(".tmp");
      Json doc = Json::object();
      doc["stamp"] = stamp;
      doc["data"] = payload;
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << compat::json::dumps(doc);
        out.flush();
        if (!out) throw std::runtime_error("write failed");
      }
      fs::rename(tmp, path);
    } catch (const std::exception&) {
      // The memory entry stands; the older file stays.
    }
  }
  *result = std::move(payload);
}

}  // namespace

Json _EMPTY() {
  Json e = Json::object();
  e["transactions"] = Json::array();
  e["summary"] = nullptr;
  e["asOf"] = nullptr;
  return e;
}

// ---- Form 4 -------------------------------------------------------------------------------------

std::optional<std::string> _text(const pugi::xml_node& el, std::string_view path) {
  const pugi::xml_node node = at_path(el, path);
  if (!node) return std::nullopt;
  std::string text;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
  }
  const std::string_view t = compat::numbers::strip_spaces(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<double> _num(const pugi::xml_node& el, std::string_view path) {
  const auto t = _text(el, path);
  if (!t) return std::nullopt;
  // Only finite numbers: "nan" or "inf" would reach stored payloads and answers as values no
  // JSON reader accepts.
  return compat::numbers::parse_decimal(*t);
}

std::pair<std::string, std::string> _owner_of(const pugi::xml_node& root) {
  std::string name = _text(root, "reportingOwner/reportingOwnerId/rptOwnerName").value_or("");
  const pugi::xml_node rel = at_path(root, "reportingOwner/reportingOwnerRelationship");
  if (!rel) return {name, ""};
  auto flag = [&](std::string_view tag) {
    const std::string v = compat::text::lower(_text(rel, tag).value_or(""));
    return v == "1" || v == "true";
  };
  std::string title;
  if (flag("isOfficer")) title = _text(rel, "officerTitle").value_or("Officer");
  else if (flag("isDirector")) title = "Director";
  else if (flag("isTenPercentOwner")) title = "10% owner";
  else title = _text(rel, "otherText").value_or("");
  return {name, title};
}

std::vector<Json> parse_form4(std::string_view xml_text) {
  pugi::xml_document doc;
  const pugi::xml_parse_result res =
      doc.load_buffer(xml_text.data(), xml_text.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!res) throw std::runtime_error(std::string("not well-formed XML: ") + res.description());
  int roots = 0;
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    // No entity of a document type is ever expanded: a document that declares one is refused.
    if (c.type() == pugi::node_doctype) throw std::runtime_error("not well-formed XML: document type declaration");
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
      throw std::runtime_error("not well-formed XML: text outside the document element");
    if (c.type() == pugi::node_element) ++roots;
  }
  if (roots != 1) throw std::runtime_error("not well-formed XML: one document element expected");
  const pugi::xml_node root = doc.document_element();
  const auto [name, title] = _owner_of(root);
  std::vector<Json> rows;
  // Document order without recursion, so deep nesting costs no stack.
  pugi::xml_node n = root;
  while (n) {
    if (n.type() == pugi::node_element && std::string_view(n.name()) == "nonDerivativeTransaction") {
      const auto date = _text(n, "transactionDate/value");
      const std::string code = compat::text::upper(_text(n, "transactionCoding/transactionCode").value_or(""));
      const auto shares = _num(n, "transactionAmounts/transactionShares/value");
      if ((code == "P" || code == "S") && date && shares && *shares != 0.0) {
        const auto price = _num(n, "transactionAmounts/transactionPricePerShare/value");
        Json row = Json::object();
        row["date"] = *date;
        row["name"] = name;
        row["title"] = title;
        row["code"] = code;
        row["shares"] = *shares;
        row["price"] = price ? Json(*price) : Json(nullptr);
        std::optional<double> value;
        if (price && *price != 0.0) value = finite_round(*shares * *price, 2);
        row["value"] = value ? Json(*value) : Json(nullptr);
        rows.push_back(std::move(row));
      }
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return rows;
}

// ---- Fetch and summary --------------------------------------------------------------------------

std::string _cutoff(int days, std::optional<series::Day> today) {
  return series::format_day(today_or(today) - std::chrono::days(days));
}

std::string _window_start(std::optional<series::Day> today) {
  const std::chrono::year_month_day d{today_or(today)};
  const int months = static_cast<int>(d.year()) * 12 + (static_cast<int>(static_cast<unsigned>(d.month())) - 1) -
                     _WINDOW_MONTHS;
  const int year = months >= 0 ? months / 12 : -((-months + 11) / 12);
  const int month = months - year * 12 + 1;
  return series::format_day(series::make_day(year, static_cast<unsigned>(month), 1));
}

Json summarize(const Json& transactions, std::optional<series::Day> today) {
  if (!transactions.is_array() || transactions.empty()) return nullptr;
  const std::string since = _window_start(today);
  double net_shares = 0.0, net_value = 0.0;
  bool value_seen = false;
  std::set<std::string> buyers, sellers;
  for (const Json& row : transactions) {
    if (!row.is_object()) continue;
    if (text_or_empty(row, "date") < since) continue;
    const bool buy = text_or_empty(row, "code") == "P";
    const double sign = buy ? 1.0 : -1.0;
    net_shares += sign * number_or_zero(row, "shares");
    const double value = number_or_zero(row, "value");
    if (value != 0.0) {
      net_value += sign * value;
      value_seen = true;
    }
    (buy ? buyers : sellers).insert(text_or_empty(row, "name"));
  }
  Json out = Json::object();
  const auto shares = finite_round(net_shares, 4);
  out["netShares3m"] = shares ? Json(*shares) : Json(nullptr);
  const auto value = value_seen ? finite_round(net_value, 2) : std::nullopt;
  out["netValue3m"] = value ? Json(*value) : Json(nullptr);
  out["buyers3m"] = static_cast<std::int64_t>(buyers.size());
  out["sellers3m"] = static_cast<std::int64_t>(sellers.size());
  out["since"] = since;
  return out;
}

Json _fetch(const std::string& sym, std::int64_t cik) {
  const Json subs = edgar::_submissions(cik);
  Json recent = Json::object();
  if (subs.is_object() && subs.contains("filings") && subs["filings"].is_object() &&
      subs["filings"].contains("recent") && subs["filings"]["recent"].is_object()) {
    recent = subs["filings"]["recent"];
  }
  const Json forms = recent.contains("form") ? recent["form"] : Json::array();
  const std::string cutoff = _cutoff(_LOOKBACK_DAYS);
  std::vector<std::pair<std::string, std::string>> picks;
  for (std::size_t i = 0; i < forms.size() && picks.size() < _MAX_FILINGS; ++i) {
    if (!(forms[i].is_string() && forms[i].get<std::string>() == "4")) continue;
    const Json& fd = recent.at("filingDate").at(i);
    if (!fd.is_string()) throw std::invalid_argument("filing date is not text");
    if (fd.get<std::string>() < cutoff) continue;
    const Json& acc = recent.at("accessionNumber").at(i);
    const Json& doc = recent.at("primaryDocument").at(i);
    if (!acc.is_string() || !doc.is_string()) throw std::invalid_argument("a Form 4 filing without accession or document");
    picks.emplace_back(acc.get<std::string>(), doc.get<std::string>());
  }
  std::vector<Json> rows;
  std::size_t failures = 0;
  for (const auto& [acc, doc] : picks) {
    const std::size_t slash = doc.rfind('/');
    const std::string file = slash == std::string::npos ? doc : doc.substr(slash + 1);
    const std::string url = edgar::_accession_dir(cik, acc) + "/" + file;
    try {
      auto got = parse_form4(edgar::body_text(edgar::_get(url)));
      for (auto& r : got) rows.push_back(std::move(r));
    } catch (const std::exception&) {
      ++failures;
    }
  }
  if (!picks.empty() && failures == picks.size())
    throw std::runtime_error("all " + std::to_string(failures) + " Form 4 fetches failed for " + sym);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Json& a, const Json& b) { return a["date"].get<std::string>() > b["date"].get<std::string>(); });
  if (rows.size() > _MAX_TX) rows.resize(_MAX_TX);
  Json tx = Json::array();
  for (auto& r : rows) tx.push_back(std::move(r));
  Json out = Json::object();
  out["summary"] = nullptr;
  out["transactions"] = tx;
  out["summary"] = summarize(out["transactions"]);
  out["asOf"] = utc_now_iso();
  return out;
}

// ---- Cache --------------------------------------------------------------------------------------

fs::path _disk_path(std::string_view sym) {
  std::string safe(sym);
  for (char& c : safe) {
    if (c == '/' || c == '=' || c == '^') c = '_';
  }
  return market::CACHE_DIR() / ("insiders_" + safe + ".json");
}

Json get_insiders(std::string_view symbol) {
  const std::string sym = normalise(symbol);
  // A text that is no market symbol is never looked up, kept or written: callers cannot grow the
  // memory map or the cache folder with made-up names.
  if (sym.empty() || !market::market_symbol(sym)) return _EMPTY();
  if (auto entry = lookup(sym)) {
    if (now_seconds() - entry->stamp >= _TTL) refresh_bg(sym);
    return served(entry->payload);
  }
  Json payload;
  fetch_and_store(sym, &payload);
  return served(payload);
}

std::optional<Json> peek(std::string_view symbol) {
  const std::string sym = normalise(symbol);
  if (sym.empty() || !market::market_symbol(sym)) return std::nullopt;
  auto entry = lookup(sym);
  if (!entry) return std::nullopt;
  return served(entry->payload);
}

Json peek_summary(std::string_view symbol) {
  auto p = peek(symbol);
  if (!p) return nullptr;
  return (*p)["summary"];
}

std::vector<std::string> recent_buyers(std::string_view symbol, int days) {
  const std::string sym = normalise(symbol);
  if (sym.empty() || !market::market_symbol(sym)) return {};
  auto entry = lookup(sym);
  if (!entry) return {};
  const std::string cutoff = _cutoff(days);
  std::set<std::string> names;
  const Json& p = entry->payload;
  if (p.contains("transactions") && p["transactions"].is_array()) {
    for (const Json& row : p["transactions"]) {
      if (!row.is_object()) continue;
      if (text_or_empty(row, "code") != "P") continue;
      const std::string name = text_or_empty(row, "name");
      if (name.empty()) continue;
      const std::string date = text_or_empty(row, "date");
      if (date.empty() || date < cutoff) continue;
      names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

std::pair<std::int64_t, double> cache_revision() {
  std::lock_guard g(_lock);
  double best = 0.0;
  for (const auto& [k, e] : _cache) best = std::max(best, e.stamp);
  // Entries ever admitted, not the live count: with the map at its cap an admitted symbol still
  // moves the revision.
  return {_admitted, _cache.empty() ? 0.0 : best};
}

void set_clock(const series::Clock* clock) {
  std::lock_guard g(_time_lock);
  _clock = clock;
}

void set_submit(std::function<bool(bg::Job)> submit) {
  std::lock_guard g(_time_lock);
  _submit = std::move(submit);
}

void set_fetch(FetchSeam seam) {
  std::lock_guard g(_time_lock);
  _seam = std::move(seam);
}

void _clear_state() {
  {
    std::lock_guard g(_lock);
    _cache.clear();
    _order.clear();
    _admitted = 0;
    _refreshing.clear();
  }
  std::lock_guard g(_time_lock);
  _clock = nullptr;
  _submit = nullptr;
  _seam = {};
}

bool _refreshing_has(std::string_view sym) {
  std::lock_guard g(_lock);
  return _refreshing.count(std::string(sym)) > 0;
}

}  // namespace app::insiders
