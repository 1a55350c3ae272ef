#include "app/market/metrics.hpp"
#include "app/core/paths.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/market/calendar.hpp"
#include "app/market/earnings.hpp"
#include "app/market/listing.hpp"
#include "app/market/prepost.hpp"
#include "app/market/quote_service.hpp"
#include "app/market/store.hpp"
#include "app/market/symbols.hpp"

namespace app::market {

namespace {

using nlohmann::ordered_json;

// Text fields of the summary; every other field of `_METRIC_KEYS` is a number.
const std::unordered_set<std::string_view> TEXT_KEYS{
    "shortName", "longName", "symbol", "currency", "exchange", "fullExchangeName", "recommendationKey",
    "sector", "industry", "category", "quoteType", "country", "financialCurrency", "website"};

constexpr std::array<std::string_view, 15> DOLLAR_KEYS{
    "price", "currentPrice", "regularMarketPrice", "marketCap", "freeCashflow", "operatingCashflow",
    "targetMeanPrice", "fiftyTwoWeekLow", "fiftyTwoWeekHigh", "totalRevenue", "totalDebt",
    "totalCash", "ebitda", "trailingEps", "forwardEps"};

// A snapshot larger than this is not read (no build writes one anywhere near it).
constexpr std::uintmax_t SNAPSHOT_MAX_BYTES = 1ull << 30;

std::unordered_map<std::string, InfoEntry> info_cache;
std::vector<std::string> info_order;  // first insertion order, for `cached_metric_names`
std::unordered_map<std::string, double> quote_stamp;
std::unordered_map<std::string, double> first_miss;
std::unordered_map<std::string, double> first_miss_ccy;
std::unordered_set<std::string> info_refreshing;
std::unordered_set<std::string> ccy_refreshing;
double info_saved = 0.0;
std::unordered_map<std::string, std::pair<double, Shared>> eps_cache;
std::vector<std::string> eps_order;
std::unordered_set<std::string> eps_refreshing;

std::mutex seams_lock;
UsdRate usd_rate_fn;
Harvest harvest_fn;
Submit submit_fn;

const ordered_json& null_json() {
  static const ordered_json n;
  return n;
}

const ordered_json& at(const ordered_json& m, std::string_view key) {
  if (!m.is_object()) return null_json();
  auto it = m.find(std::string(key));
  return it == m.end() ? null_json() : *it;
}

std::optional<double> num(const ordered_json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A finite result, else null: an overflowing ratio is no figure.
ordered_json finite(double d) { return std::isfinite(d) ? ordered_json(d) : ordered_json(); }

bool non_empty_num(const std::optional<double>& d) { return d && *d != 0.0; }

std::optional<double> pos_in_range(std::optional<double> price, std::optional<double> lo, std::optional<double> hi) {
  if (!non_empty_num(price) || !non_empty_num(lo) || !non_empty_num(hi) || !(*hi > *lo)) return std::nullopt;
  return std::max(0.0, std::min(1.0, (*price - *lo) / (*hi - *lo)));
}

// A summary field as the record keeps it: text fields only as text, number fields only as finite
// numbers; anything else reads as null.
ordered_json clean_field(std::string_view key, const ordered_json& v) {
  if (TEXT_KEYS.count(key)) return v.is_string() ? v : ordered_json();
  if (v.is_number() && std::isfinite(v.get<double>())) return v;
  return nullptr;
}

void info_store_locked(const std::string& symbol, InfoEntry entry) {
  auto [it, inserted] = info_cache.try_emplace(symbol);
  if (inserted) info_order.push_back(symbol);
  it->second = std::move(entry);
}

void erase_refreshing(std::unordered_set<std::string>& set, const std::string& symbol) {
  std::lock_guard l(_lock());
  set.erase(symbol);
}

// Runs a fetch job body and releases the symbol's mark whatever happens.
template <class Fn>
void release_after(std::unordered_set<std::string>& set, const std::string& symbol, Fn fn) {
  try {
    fn();
  } catch (...) {
    erase_refreshing(set, symbol);
    throw;
  }
  erase_refreshing(set, symbol);
}

std::string month_year(std::int64_t local_seconds) {
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t d = local_seconds >= 0 ? local_seconds / 86400 : -((-local_seconds + 86399) / 86400);
  const std::chrono::year_month_day ymd{series::Day{std::chrono::days{d}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s %02d", MONTHS[unsigned(ymd.month()) - 1], int(ymd.year()) % 100);
  return buf;
}

void append_key(std::string& out, const std::string& key) { compat::json::dump_to(out, ordered_json(key)); }

}  // namespace

bool _present(const ordered_json& v) { return !v.is_null(); }

bool _non_empty(const ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();  // json::empty() is false for text
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// ---- seams ----------------------------------------------------------------------------------

void set_usd_rate(UsdRate rate) {
  std::lock_guard l(seams_lock);
  usd_rate_fn = std::move(rate);
}

std::optional<double> _usd_rate(const std::optional<std::string>& currency) {
  UsdRate fn;
  {
    std::lock_guard l(seams_lock);
    fn = usd_rate_fn;
  }
  try {
    if (fn) {
      auto r = fn(currency);
      if (r && !std::isfinite(*r)) return std::nullopt;
      return r;
    }
  } catch (...) {
    return std::nullopt;
  }
  if (!currency || currency->empty() || *currency == "USD") return 1.0;
  return std::nullopt;
}

void set_harvest(Harvest harvest) {
  std::lock_guard l(seams_lock);
  harvest_fn = std::move(harvest);
}

void set_submit(Submit submit) {
  std::lock_guard l(seams_lock);
  submit_fn = std::move(submit);
}

bool _submit(bg::Job job) {
  Submit fn;
  {
    std::lock_guard l(seams_lock);
    fn = submit_fn;
  }
  return fn ? fn(std::move(job)) : bg::submit(std::move(job));
}

// ---- the metrics fetch ----------------------------------------------------------------------

Shared _fetch_metrics(const std::string& symbol) {
  auto h = hooks();
  return h->_fetch_metrics ? h->_fetch_metrics(symbol) : own_fetch_metrics(symbol);
}

Shared _fetch_quote(const std::string& symbol) {
  auto h = hooks();
  return h->_fetch_quote ? h->_fetch_quote(symbol) : own_fetch_quote(symbol);
}

Shared own_fetch_quote(const std::string& symbol) { return _fetch_metrics(symbol); }

Shared own_fetch_metrics(const std::string& symbol) {
  // 1. Fetch: any failure is an empty answer.
  ordered_json info = ordered_json::object();
  try {
    YF_REQUESTS().inc({"metrics"});
    ordered_json answer = quote_service()->summary(symbol);
    if (answer.is_object()) info = std::move(answer);
  } catch (...) {
  }
  // 2. Harvest, whatever came back.
  try {
    Harvest fn;
    {
      std::lock_guard l(seams_lock);
      fn = harvest_fn;
    }
    if (fn) fn(symbol, info);
  } catch (...) {
  }

  ordered_json m = ordered_json::object();
  for (auto key : _METRIC_KEYS) m[std::string(key)] = clean_field(key, at(info, key));

  // 3. Without a price an earlier record stays, due again in half the quote lifetime.
  const bool priceless = !_non_empty(m["currentPrice"]) && !_non_empty(m["regularMarketPrice"]);
  if (priceless) {
    std::lock_guard l(_lock());
    if (auto it = info_cache.find(symbol); it != info_cache.end()) {
      it->second.stamp = now_seconds() - INFO_TTL / 2;
      quote_stamp.erase(symbol);
      return it->second.metrics;
    }
  }

  // 4. Extended-hours fields; copy.
  if (_non_empty(at(info, "marketState"))) _prepost_store(symbol, info);
  if (!_non_empty(m["symbol"])) m["symbol"] = symbol;
  m["price"] = _non_empty(m["currentPrice"]) ? m["currentPrice"] : m["regularMarketPrice"];

  // 5. Descriptive keys the answer lacks come from the earlier record.
  std::vector<std::string_view> missing;
  for (auto key : _CARRIED_KEYS)
    if (!_non_empty(m[std::string(key)])) missing.push_back(key);
  if (!missing.empty()) {
    Shared earlier;
    {
      std::lock_guard l(_lock());
      if (auto it = info_cache.find(symbol); it != info_cache.end()) earlier = it->second.metrics;
    }
    if (earlier)
      for (auto key : missing)
        if (const auto& v = at(*earlier, key); _non_empty(v)) m[std::string(key)] = v;
  }

  // 6. Dividend yield, in the listing currency, before any conversion.
  {
    const auto dy = num(m["dividendYield"]);
    const auto dr = num(m["dividendRate"]);
    const auto price = num(m["price"]);
    if (non_empty_num(dr) && non_empty_num(price))
      m["dividendYield"] = finite(*dr / *price);
    else if (dy)
      m["dividendYield"] = *dy / 100;
  }

  // 7. Expense ratio: a percentage of at most 5 % a year.
  const auto ner = num(m["netExpenseRatio"]);
  m.erase("netExpenseRatio");
  m["ter"] = (ner && *ner / 100 > 0 && *ner / 100 <= 0.05) ? ordered_json(*ner / 100) : ordered_json();

  // 8. Statement amounts into the listing currency.
  bool stmt_fx_failed = false;
  {
    const ordered_json fin = m["financialCurrency"];
    const ordered_json ccy = m["currency"];
    if (_non_empty(fin) && _non_empty(ccy) && fin != ccy) {
      const auto rf = _usd_rate(fin.get<std::string>());
      const auto rl = _usd_rate(ccy.get<std::string>());
      if (non_empty_num(rf) && non_empty_num(rl)) {
        for (auto key : _STATEMENT_KEYS)
          if (auto v = num(m[std::string(key)])) m[std::string(key)] = finite(*v * *rf / *rl);
      } else {
        stmt_fx_failed = true;
      }
    }
  }

  // 9. Amounts into US dollars.
  m["originalCurrency"] = nullptr;
  if (const auto ccy = m["currency"]; _non_empty(ccy) && ccy != "USD") {
    const auto r = _usd_rate(ccy.get<std::string>());
    if (non_empty_num(r)) {
      for (auto key : DOLLAR_KEYS)
        if (auto v = num(m[std::string(key)])) m[std::string(key)] = finite(*v * *r);
      m["originalCurrency"] = ccy;
      m["currency"] = "USD";
    }
  }

  // 10. to 15. Derived figures.
  const auto price = num(m["price"]);
  const auto mcap = num(m["marketCap"]);
  const auto fcf = num(m["freeCashflow"]);
  m["statementFxFailed"] = stmt_fx_failed;
  if (stmt_fx_failed) {
    m["fcfYield"] = nullptr;
    m["fcfPaybackYears"] = nullptr;
  } else {
    m["fcfYield"] = non_empty_num(fcf) && non_empty_num(mcap) ? finite(*fcf / *mcap) : ordered_json();
    m["fcfPaybackYears"] =
        non_empty_num(fcf) && *fcf > 0 && non_empty_num(mcap) ? finite(*mcap / *fcf) : ordered_json();
  }
  {
    const auto eg = num(m["earningsGrowth"]);
    const auto growth = non_empty_num(eg) ? eg : num(m["earningsQuarterlyGrowth"]);
    const auto fwd_pe = num(m["forwardPE"]);
    m["peg"] = non_empty_num(fwd_pe) && non_empty_num(growth) && *growth > 0 ? finite(*fwd_pe / (*growth * 100))
                                                                              : ordered_json();
  }
  {
    const auto target = num(m["targetMeanPrice"]);
    m["analystUpside"] = non_empty_num(price) && non_empty_num(target) ? finite(*target / *price - 1) : ordered_json();
  }
  {
    const auto debt = num(m["totalDebt"]);
    const auto cash = num(m["totalCash"]);
    const auto ebitda = num(m["ebitda"]);
    if (debt && cash && non_empty_num(ebitda) && *ebitda > 0) {
      m["netDebtToEbitda"] = finite((*debt - *cash) / *ebitda);
      m["evToEbitda"] = non_empty_num(mcap) ? finite((*mcap + *debt - *cash) / *ebitda) : ordered_json();
    } else {
      m["netDebtToEbitda"] = nullptr;
      m["evToEbitda"] = nullptr;
    }
  }
  {
    const auto pos = pos_in_range(price, num(m["fiftyTwoWeekLow"]), num(m["fiftyTwoWeekHigh"]));
    m["pos52w"] = pos ? ordered_json(*pos) : ordered_json();
  }
  {
    const auto ss = num(m["sharesShort"]);
    const auto ssp = num(m["sharesShortPriorMonth"]);
    m["shortInterestTrend"] =
        non_empty_num(ss) && non_empty_num(ssp) && *ss != *ssp ? ordered_json(*ss > *ssp ? "rising" : "falling")
                                                               : ordered_json();
  }

  // 16. Store.
  auto record = std::make_shared<const ordered_json>(std::move(m));
  std::lock_guard l(_lock());
  const double now = now_seconds();
  if (priceless) {
    info_store_locked(symbol, {now - FUND_TTL + _MISS_TTL, record});
    quote_stamp.erase(symbol);
  } else {
    info_store_locked(symbol, {now, record});
    quote_stamp[symbol] = now;
  }
  _info_persist_locked();
  return record;
}

ordered_json _apply_quote_overlay(const ordered_json& m, const ordered_json& quote) {
  ordered_json out = m.is_object() ? m : ordered_json::object();
  const auto cp = num(at(quote, "currentPrice"));
  auto price = non_empty_num(cp) ? cp : num(at(quote, "regularMarketPrice"));
  if (!non_empty_num(price)) return out;
  double r = 1.0;
  if (const auto& oc = at(m, "originalCurrency"); _non_empty(oc)) {
    const auto rate = oc.is_string() ? _usd_rate(oc.get<std::string>()) : std::nullopt;
    if (!non_empty_num(rate)) return out;
    r = *rate;
  }
  for (const char* k : {"currentPrice", "regularMarketPrice"}) {
    const auto v = num(at(quote, k));
    out[k] = v ? finite(*v * r) : ordered_json();
  }
  {
    const auto pct = num(at(quote, "regularMarketChangePercent"));
    out["regularMarketChangePercent"] = pct ? ordered_json(*pct) : ordered_json();
  }
  const double p = *price * r;
  out["price"] = finite(p);
  const auto pos = pos_in_range(p, num(at(out, "fiftyTwoWeekLow")), num(at(out, "fiftyTwoWeekHigh")));
  out["pos52w"] = pos ? ordered_json(*pos) : ordered_json();
  const auto target = num(at(out, "targetMeanPrice"));
  out["analystUpside"] = non_empty_num(target) && p != 0 ? finite(*target / p - 1) : ordered_json();
  return out;
}

void _refresh_metrics(const std::string& symbol) {
  release_after(info_refreshing, symbol, [&] { _fetch_metrics(symbol); });
}

void _refresh_quote(const std::string& symbol) {
  release_after(info_refreshing, symbol, [&] { _fetch_quote(symbol); });
}

// ---- the metrics cache ----------------------------------------------------------------------

Shared get_metrics(const std::string& symbol) {
  if (_unfetchable(symbol)) return std::make_shared<const ordered_json>(ordered_json::object());
  {
    std::lock_guard l(_lock());
    auto it = info_cache.find(symbol);
    if (it != info_cache.end()) {
      const double now = now_seconds();
      const InfoEntry& e = it->second;
      const bool fund_fresh = now - e.stamp < FUND_TTL;
      auto qs = quote_stamp.find(symbol);
      const double q = qs != quote_stamp.end() ? qs->second : e.stamp;
      const bool quote_fresh = now - q < INFO_TTL;
      if (fund_fresh && quote_fresh) return e.metrics;
      if (info_refreshing.insert(symbol).second) {
        const bool quote_only = fund_fresh && qs != quote_stamp.end();
        bg::Job job{quote_only ? "_refresh_quote" : "_refresh_metrics", bg::detail::print_args(symbol), {}};
        if (quote_only)
          job.run = [symbol] { _refresh_quote(symbol); };
        else
          job.run = [symbol] { _refresh_metrics(symbol); };
        if (!_submit(std::move(job))) info_refreshing.erase(symbol);
      }
      return e.metrics;
    }
  }
  return _fetch_metrics(symbol);
}

ordered_json get_cached_metrics(const std::string& symbol) {
  Shared m;
  {
    std::lock_guard l(_lock());
    auto it = info_cache.find(symbol);
    if (it == info_cache.end()) return ordered_json::object();
    m = it->second.metrics;
  }
  return m && m->is_object() ? *m : ordered_json::object();
}

ordered_json get_cached_metric(const std::string& symbol, const std::string& key) {
  Shared m;
  {
    std::lock_guard l(_lock());
    auto it = info_cache.find(symbol);
    if (it == info_cache.end()) return nullptr;
    m = it->second.metrics;
  }
  return m ? at(*m, key) : ordered_json();
}

std::optional<double> metrics_fetched_at(const std::string& symbol) {
  std::lock_guard l(_lock());
  auto it = info_cache.find(symbol);
  if (it == info_cache.end() || !it->second.metrics || it->second.metrics->empty()) return std::nullopt;
  return it->second.stamp;
}

ordered_json cached_metric_names() {
  std::vector<std::pair<std::string, Shared>> pairs;
  {
    std::lock_guard l(_lock());
    pairs.reserve(info_order.size());
    for (const auto& s : info_order)
      if (auto it = info_cache.find(s); it != info_cache.end()) pairs.emplace_back(s, it->second.metrics);
  }
  ordered_json out = ordered_json::object();
  for (const auto& [symbol, m] : pairs) {
    std::string key = symbol;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    ordered_json name;
    if (m) {
      if (const auto& s = at(*m, "shortName"); _non_empty(s))
        name = s;
      else if (const auto& n = at(*m, "longName"); _non_empty(n))
        name = n;
    }
    out[key] = std::move(name);
  }
  return out;
}

std::size_t cached_metrics_count() {
  std::lock_guard l(_lock());
  return info_cache.size();
}

bool metrics_pending(const std::string& symbol) {
  if (_unfetchable(symbol)) return false;
  double since;
  const double now = now_seconds();
  {
    std::lock_guard l(_lock());
    auto it = info_cache.find(symbol);
    if (it != info_cache.end() && it->second.metrics && !at(*it->second.metrics, "price").is_null()) {
      first_miss.erase(symbol);
      return false;
    }
    since = first_miss.try_emplace(symbol, now).first->second;
  }
  return now - since < PENDING_WINDOW;
}

bool currency_pending(const std::string& symbol) {
  if (_unfetchable(symbol)) return false;
  double since;
  const double now = now_seconds();
  {
    std::lock_guard l(_lock());
    auto hit = _currency_cache_get_locked(symbol);
    if (hit && hit->second && !hit->second->empty()) {
      first_miss_ccy.erase(symbol);
      return false;
    }
    since = first_miss_ccy.try_emplace(symbol, now).first->second;
  }
  return now - since < PENDING_WINDOW;
}

void retry_metrics(const std::string& symbol) {
  if (_unfetchable(symbol)) return;
  {
    std::lock_guard l(_lock());
    if (!info_refreshing.insert(symbol).second) return;
  }
  if (!_submit({"_refresh_metrics", bg::detail::print_args(symbol), [symbol] { _refresh_metrics(symbol); }}))
    erase_refreshing(info_refreshing, symbol);
}

void retry_currency(const std::string& symbol) {
  if (_unfetchable(symbol)) return;
  {
    std::lock_guard l(_lock());
    if (!ccy_refreshing.insert(symbol).second) return;
  }
  if (!_submit({"_refresh_currency", bg::detail::print_args(symbol), [symbol] { _refresh_currency(symbol); }}))
    erase_refreshing(ccy_refreshing, symbol);
}

void _refresh_currency(const std::string& symbol) {
  try {
    get_currency(symbol, true);
  } catch (const std::exception&) {
  }
  erase_refreshing(ccy_refreshing, symbol);
}

std::optional<InfoEntry> _info_get_locked(const std::string& symbol) {
  auto it = info_cache.find(symbol);
  if (it == info_cache.end()) return std::nullopt;
  return it->second;
}

void _info_set_locked(const std::string& symbol, InfoEntry entry) { info_store_locked(symbol, std::move(entry)); }

std::optional<double> _quote_stamp_get_locked(const std::string& symbol) {
  auto it = quote_stamp.find(symbol);
  if (it == quote_stamp.end()) return std::nullopt;
  return it->second;
}

void _quote_stamp_set_locked(const std::string& symbol, std::optional<double> stamp) {
  if (stamp)
    quote_stamp[symbol] = *stamp;
  else
    quote_stamp.erase(symbol);
}

bool _info_refreshing_contains_locked(const std::string& symbol) { return info_refreshing.count(symbol) > 0; }
std::size_t _info_refreshing_size_locked() { return info_refreshing.size() + ccy_refreshing.size() + eps_refreshing.size(); }

// ---- the snapshot ---------------------------------------------------------------------------

void _info_persist_locked() {
  const double now = now_seconds();
  if (now - info_saved < _INFO_PERSIST_EVERY) return;
  info_saved = now;
  try {
    std::string out;
    out.reserve(info_cache.size() * 2048 + 64);
    out += "{\"info\": {";
    bool first = true;
    for (const auto& symbol : info_order) {
      auto it = info_cache.find(symbol);
      if (it == info_cache.end()) continue;
      if (!first) out += ", ";
      first = false;
      append_key(out, symbol);
      out += ": [";
      compat::json::dump_to(out, ordered_json(it->second.stamp));
      out += ", ";
      compat::json::dump_to(out, it->second.metrics ? *it->second.metrics : ordered_json::object());
      out += ']';
    }
    out += "}, \"eps\": {";
    first = true;
    for (const auto& symbol : eps_order) {
      auto it = eps_cache.find(symbol);
      if (it == eps_cache.end()) continue;
      if (!first) out += ", ";
      first = false;
      append_key(out, symbol);
      out += ": [";
      compat::json::dump_to(out, ordered_json(it->second.first));
      out += ", ";
      compat::json::dump_to(out, it->second.second ? *it->second.second : ordered_json::array());
      out += ']';
    }
    out += "}}";
    const auto dir = CACHE_DIR();
    app::paths::create_private_dirs(dir);
    const auto path = dir / std::string(_INFO_DISK_NAME);
    auto tmp = path;
    tmp.replace_extension(".tmp");
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(out.data(), static_cast<std::streamsize>(out.size()));
      f.flush();
      if (!f) throw std::runtime_error("write failed");
    }
    std::filesystem::rename(tmp, path);
  } catch (...) {
    // The memory caches stay as they are; the next store after the interval tries again.
  }
}

void _fix_legacy_units(ordered_json& m) {
  if (!m.is_object() || m.contains("financialCurrency")) return;
  const auto dy = num(at(m, "dividendYield"));
  const auto dr = num(at(m, "dividendRate"));
  const auto price = num(at(m, "price"));
  if (non_empty_num(dr) && non_empty_num(price) && !_non_empty(at(m, "originalCurrency")))
    m["dividendYield"] = finite(*dr / *price);
  else if (dy)
    m["dividendYield"] = *dy / 100;
  m["financialCurrency"] = nullptr;
}

void _info_load() {
  ordered_json doc;
  try {
    const auto path = CACHE_DIR() / std::string(_INFO_DISK_NAME);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > SNAPSHOT_MAX_BYTES) return;
    std::ifstream f(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    doc = compat::json::loads(text);
  } catch (...) {
    return;  // missing, unreadable, or written in another encoding by an older build
  }
  if (!doc.is_object() || doc.empty()) return;
  auto entry_of = [](const ordered_json& v) -> std::optional<std::pair<double, ordered_json>> {
    if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !std::isfinite(v[0].get<double>()))
      return std::nullopt;
    return std::pair{v[0].get<double>(), v[1]};
  };
  std::lock_guard l(_lock());
  if (const auto& info = at(doc, "info"); info.is_object()) {
    for (const auto& [symbol, v] : info.items()) {
      auto e = entry_of(v);
      if (!e || !e->second.is_object()) return;  // a broken part drops the rest
      _fix_legacy_units(e->second);
      info_store_locked(symbol, {e->first, std::make_shared<const ordered_json>(std::move(e->second))});
    }
  } else if (!info.is_null()) {
    return;
  }
  if (const auto& eps = at(doc, "eps"); eps.is_object()) {
    for (const auto& [symbol, v] : eps.items()) {
      auto e = entry_of(v);
      if (!e || !e->second.is_array()) return;
      _eps_set_locked(symbol, e->first, std::make_shared<const ordered_json>(std::move(e->second)));
    }
  }
}

// ---- quarterly EPS growth -------------------------------------------------------------------

Shared get_quarterly_eps_growth(const std::string& symbol, int quarters) {
  {
    std::lock_guard l(_lock());
    auto it = eps_cache.find(symbol);
    if (it != eps_cache.end()) {
      const auto& [stamp, rows] = it->second;
      if (now_seconds() - stamp < _EPS_TTL) return rows;
      if (eps_refreshing.insert(symbol).second) {
        bg::Job job{"_refresh_eps", bg::detail::print_args(symbol, quarters),
                    [symbol, quarters] { _refresh_eps(symbol, quarters); }};
        if (!_submit(std::move(job))) eps_refreshing.erase(symbol);
      }
      return rows;
    }
  }
  return _fetch_eps(symbol, quarters);
}

Shared _fetch_eps(const std::string& symbol, int quarters) {
  auto h = hooks();
  return h->_fetch_eps ? h->_fetch_eps(symbol, quarters) : own_fetch_eps(symbol, quarters);
}

Shared own_fetch_eps(const std::string& symbol, int quarters) {
  ordered_json out = ordered_json::array();
  try {
    YF_REQUESTS().inc({"eps"});
    auto table = quote_service()->earnings_dates(symbol, quarters + 8);
    std::vector<std::pair<std::int64_t, std::pair<double, std::int32_t>>> past;
    for (const auto& r : table)
      if (auto v = num(r.reported_eps)) past.push_back({r.ts, {*v, r.offset}});
    std::stable_sort(past.begin(), past.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (std::size_t i = 4; i < past.size(); ++i) {
      const double prev = past[i - 4].second.first;
      const double cur = past[i].second.first;
      ordered_json growth;
      if (prev != 0) growth = finite(compat::numbers::round((cur - prev) / std::fabs(prev), 4));
      ordered_json row = ordered_json::object();
      row["quarter"] = month_year(past[i].first + past[i].second.second);
      row["eps"] = compat::numbers::round(cur, 2);
      row["growth"] = std::move(growth);
      out.push_back(std::move(row));
    }
    if (quarters >= 0 && out.size() > static_cast<std::size_t>(quarters))
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - quarters));
  } catch (...) {
    out = ordered_json::array();
  }
  std::lock_guard l(_lock());
  const double now = now_seconds();
  if (out.empty()) {
    if (auto it = eps_cache.find(symbol); it != eps_cache.end()) {
      it->second.first = now - _EPS_TTL / 2;
      return it->second.second;
    }
  }
  auto rows = std::make_shared<const ordered_json>(std::move(out));
  _eps_set_locked(symbol, now, rows);
  _info_persist_locked();
  return rows;
}

void _refresh_eps(const std::string& symbol, int quarters) {
  release_after(eps_refreshing, symbol, [&] { _fetch_eps(symbol, quarters); });
}

std::optional<std::pair<double, Shared>> _eps_get_locked(const std::string& symbol) {
  auto it = eps_cache.find(symbol);
  if (it == eps_cache.end()) return std::nullopt;
  return it->second;
}

void _eps_set_locked(const std::string& symbol, double stamp, Shared rows) {
  auto [it, inserted] = eps_cache.try_emplace(symbol);
  if (inserted) eps_order.push_back(symbol);
  it->second = {stamp, std::move(rows)};
}

bool _eps_refreshing_contains_locked(const std::string& symbol) { return eps_refreshing.count(symbol) > 0; }

// ---- across the caches ----------------------------------------------------------------------

Revision cache_revision() {
  std::lock_guard l(_lock());
  std::pair<std::size_t, double> info{info_cache.size(), 0.0};
  for (const auto& [s, e] : info_cache) info.second = std::max(info.second, e.stamp);
  return {info, _cal_revision_locked(), _earn_results_revision_locked()};
}

void clear_caches() {
  {
    std::lock_guard l(_lock());
    info_cache.clear();
    info_order.clear();
  }
  _clear_history_memory();
  std::error_code ec;
  const auto dir = CACHE_DIR();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe) || it->path().extension() != ".pkl") continue;
    std::filesystem::remove(it->path(), fe);  // one that cannot go stays; the sweep goes on
  }
}

void _clear_metrics_state() {
  std::lock_guard l(_lock());
  info_cache.clear();
  info_order.clear();
  quote_stamp.clear();
  first_miss.clear();
  first_miss_ccy.clear();
  info_refreshing.clear();
  ccy_refreshing.clear();
  info_saved = 0.0;
  eps_cache.clear();
  eps_order.clear();
  eps_refreshing.clear();
}

}  // namespace app::market
