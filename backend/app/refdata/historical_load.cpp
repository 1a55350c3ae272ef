// Building the historical records (prices with their corporate actions, exchange rates, filed
// facts and coverage notes) and the three-tier company-facts cache.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/compat/json.hpp"
#include "app/compat/numbers.hpp"
#include "app/compat/text.hpp"
#include "app/core/bg.hpp"
#include "app/market/eod_feed.hpp"
#include "app/market/eod_splice.hpp"
#include "app/market/foundation.hpp"
#include "app/market/history.hpp"
#include "app/market/metrics.hpp"
#include "app/market/refresh.hpp"
#include "app/market/store.hpp"
#include "app/refdata/historical_data.hpp"
#include "app/series/calendar.hpp"

namespace app::historical_data {

namespace {

namespace fs = std::filesystem;
using series::DatedTable;
using series::MISSING;

constexpr const char* FUND_CLASSIFICATION = "static instrument type; historical fund holdings unavailable";
constexpr const char* SEC_FUNDAMENTALS = "SEC filed facts; supported US-GAAP USD tags only";

// `_fact_lock` and what it guards. Both maps keep their keys in insertion order (a replaced key
// keeps its place), so the oldest insertion is the first element.
std::mutex fact_lock;
struct FactEntry {
  double stamp = 0.0;
  Document doc;
};
std::vector<std::pair<std::int64_t, FactEntry>> fact_cache;
std::vector<std::pair<std::string, double>> action_retries;

std::mutex edgar_lock;
EdgarSeam edgar;

EdgarSeam edgar_now() {
  std::lock_guard l(edgar_lock);
  return edgar;
}

template <class K, class V>
V* find_key(std::vector<std::pair<K, V>>& v, const K& key) {
  for (auto& [k, val] : v)
    if (k == key) return &val;
  return nullptr;
}

template <class K, class V>
void put_key(std::vector<std::pair<K, V>>& v, const K& key, V value) {
  if (V* have = find_key(v, key)) *have = std::move(value);
  else v.emplace_back(key, std::move(value));
}

template <class K, class V>
void trim(std::vector<std::pair<K, V>>& v) {
  if (v.size() > _FACT_MAX) v.erase(v.begin(), v.begin() + static_cast<long>(v.size() - _FACT_MAX));
}

// A company-facts document: an object whose "facts" is an object.
bool has_facts(const Json& doc) {
  if (!doc.is_object()) return false;
  auto it = doc.find("facts");
  return it != doc.end() && it->is_object();
}

std::optional<double> float_of(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return compat::numbers::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The cache file's document and time, or nothing when the file is missing, too large or fails a check.
// The file mapped read-only for the time of one parse: its bytes never sit on the heap beside the
// document read from them.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > _FACT_BYTES_MAX)
      return;
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const char*>(p);
    ok_ = true;
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  std::string_view text() const { return {data_ ? data_ : "", size_}; }

 private:
  int fd_ = -1;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

// The cache file's document and time, or nothing when the file is missing, too large or fails a check.
std::optional<std::pair<Document, double>> read_facts_file(const fs::path& path) {
  try {
    Json env;
    {
      MappedFile file(path);
      if (!file.ok()) return std::nullopt;
      env = _read_facts_json(file.text());
    }
    if (!env.is_object()) return std::nullopt;  // "SEC cache envelope is incomplete"
    auto data = env.find("data");
    if (data == env.end() || !has_facts(*data)) return std::nullopt;  // "SEC cached facts are incomplete"
    double ts = 0.0;
    if (auto t = env.find("ts"); t != env.end()) {
      auto v = float_of(*t);
      if (!v) return std::nullopt;
      ts = *v;
    }
    if (!std::isfinite(ts)) return std::nullopt;  // "SEC cache timestamp is invalid"
    return std::make_pair(std::make_shared<const Json>(std::move(*data)), ts);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The downloaded document, or nothing for a failed or unusable download.
Document download_facts(const EdgarSeam& seam, std::int64_t cik) {
  if (!seam.get) return nullptr;
  try {
    char path[64];
    std::snprintf(path, sizeof path, "/api/xbrl/companyfacts/CIK%010lld.json", static_cast<long long>(cik));
    std::string body = seam.get(path);
    if (body.size() > _FACT_BYTES_MAX) return nullptr;
    Json doc = _read_facts_json(body);
    body = std::string();
    if (!has_facts(doc)) return nullptr;  // "SEC company facts payload is incomplete"
    return std::make_shared<const Json>(std::move(doc));
  } catch (const std::exception&) {
    return nullptr;
  }
}

void write_facts_file(const fs::path& path, double stamp, const Json& doc) {
  std::ostringstream tid;
  tid << std::this_thread::get_id();
  fs::path tmp = path;
  tmp.replace_extension("." + tid.str() + ".tmp");
  try {
    std::string text = "{\"ts\": ";
    compat::numbers::append_repr(text, stamp);
    text += ", \"data\": ";
    compat::json::dump_to(text, doc);
    text += "}";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (!out) throw std::runtime_error("write failed");
    }
    fs::rename(tmp, path);
  } catch (const std::exception&) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
}

// The first member of `keys` that holds a non-empty text.
std::string first_text(const Json& meta, std::initializer_list<const char*> keys, const std::string& fallback = "") {
  if (meta.is_object())
    for (const char* k : keys)
      if (auto it = meta.find(k); it != meta.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
  return fallback;
}

// "available" with a value on every day, "partial" with some, else "unavailable".
const char* completeness(const std::vector<double>& v) {
  const auto known = std::count_if(v.begin(), v.end(), [](double x) { return !std::isnan(x); });
  if (!v.empty() && static_cast<std::size_t>(known) == v.size()) return "available";
  return known > 0 ? "partial" : "unavailable";
}

// The source frame's rows from `start` on, with the corporate actions written into their days.
struct Source {
  std::vector<Day> days;
  std::map<std::string, std::vector<double>> columns;  // close, close_unadj, close_tr, split, dividend
};

constexpr std::array<const char*, 5> SOURCE_COLUMNS{"close", "close_unadj", "close_tr", "split", "dividend"};

Source source_rows(const market::Frame& frame, Day start) {
  std::map<Day, std::array<double, 5>> rows;
  if (!market::frame_empty(frame)) {
    const auto days = frame->days();
    std::array<std::span<const double>, 5> cols;
    for (std::size_t c = 0; c < SOURCE_COLUMNS.size(); ++c)
      if (frame->has_column(SOURCE_COLUMNS[c])) cols[c] = frame->column(SOURCE_COLUMNS[c]);
    for (std::size_t i = 0; i < days.size(); ++i) {
      std::array<double, 5> row;
      for (std::size_t c = 0; c < 5; ++c) row[c] = cols[c].empty() ? MISSING : cols[c][i];
      rows[days[i]] = row;
    }
    if (frame->has_text()) {
      for (const std::string& t : frame->text()) {
        if (t.empty()) continue;
        const Json ev = compat::json::loads(t);
        if (!ev.is_object() || !ev.contains("date") || !ev["date"].is_string())
          throw std::invalid_argument("an action without a date");
        const auto day = series::parse_day(ev["date"].get_ref<const std::string&>().substr(0, 10));
        if (!day) throw std::invalid_argument("an action's date is not a day");
        for (std::size_t c : {std::size_t{4}, std::size_t{3}}) {
          auto it = ev.find(SOURCE_COLUMNS[c]);
          if (it == ev.end() || it->is_null()) continue;
          auto v = float_of(*it);
          if (!v) throw std::invalid_argument("an action's value is not a number");
          auto [row, added] = rows.try_emplace(*day);
          if (added) row->second.fill(MISSING);
          row->second[c] = *v;
        }
      }
    }
  }
  Source s;
  for (auto it = rows.lower_bound(start); it != rows.end(); ++it) {
    s.days.push_back(it->first);
    for (std::size_t c = 0; c < 5; ++c) s.columns[SOURCE_COLUMNS[c]].push_back(it->second[c]);
  }
  for (const char* c : SOURCE_COLUMNS) s.columns[c].resize(s.days.size(), MISSING);
  return s;
}

// True when the market would fill this symbol from the end-of-day feed's live fetcher.
bool feed_serves(const std::string& symbol) {
  if (bg::in_warm_origin()) return false;
  auto feed = market::eod_feed();
  return feed && feed->mode() == "live" && feed->to_ms_symbol(symbol) &&
         feed->covers(symbol) != std::optional<bool>(false);
}

bool fundamentals_kind(const std::string& asset_type) {
  static const std::set<std::string, std::less<>> none{"MUTUALFUND", "CRYPTOCURRENCY", "CURRENCY", "ETF", "INDEX"};
  return !none.count(compat::text::upper(asset_type));
}

}  // namespace

void set_edgar(EdgarSeam seam) {
  std::lock_guard l(edgar_lock);
  edgar = std::move(seam);
}

fs::path _facts_file(std::int64_t cik) { return market::CACHE_DIR() / ("companyfacts_" + std::to_string(cik) + ".json"); }

void _clear_state() {
  std::lock_guard l(fact_lock);
  fact_cache.clear();
  action_retries.clear();
}

std::size_t _fact_cache_size() {
  std::lock_guard l(fact_lock);
  return fact_cache.size();
}

bool _fact_cache_has(std::int64_t cik) {
  std::lock_guard l(fact_lock);
  return find_key(fact_cache, cik) != nullptr;
}

Document company_facts(const std::string& symbol) {
  const EdgarSeam seam = edgar_now();
  std::optional<std::int64_t> cik;
  if (seam.cik_for) {
    try {
      cik = seam.cik_for(symbol);
    } catch (const std::exception&) {
      cik.reset();
    }
  }
  if (!cik || *cik == 0) return empty_document();
  {
    std::lock_guard l(fact_lock);
    if (FactEntry* e = find_key(fact_cache, *cik); e && market::now_seconds() - e->stamp < _FACT_TTL) return e->doc;
  }
  const fs::path path = _facts_file(*cik);
  Document fallback = empty_document();
  if (auto file = read_facts_file(path)) {
    fallback = file->first;
    if (market::now_seconds() - file->second < _FACT_TTL) {
      std::lock_guard l(fact_lock);
      put_key(fact_cache, *cik, FactEntry{file->second, fallback});
      return fallback;
    }
  }
  Document got = download_facts(seam, *cik);
  const bool ok = got != nullptr;
  const Document result = ok ? got : fallback;
  const double stamp = ok ? market::now_seconds() : market::now_seconds() - (_FACT_TTL - _RETRY_TTL);
  {
    std::lock_guard l(fact_lock);
    put_key(fact_cache, *cik, FactEntry{stamp, result});
    trim(fact_cache);
  }
  if (ok) write_facts_file(path, stamp, *result);
  return result;
}

market::Frame _refresh_action_history(const std::string& symbol, std::string start, market::Frame stale) {
  {
    std::lock_guard l(market::_lock());
    if (auto hit = market::_hist_get_locked(symbol); hit && !market::frame_empty(hit->frame) && hit->start < start) {
      start = hit->start;
      stale = hit->frame;
    }
  }
  // The feed fetches the whole window instead of splicing a tail onto the cached history.
  const market::Fetch fetch =
      feed_serves(symbol) ? market::Fetch([](const std::string& s, const std::string& b) {
        return market::_fetch_history_ms(s, b, /*full=*/true);
      })
                          : market::_history_fetcher(symbol);
  return market::_fetch_and_store(symbol, start, market::StaleFallback{start, stale}, fetch);
}

market::Frame _history_with_actions(const std::string& symbol, const std::string& start, bool refresh) {
  market::Frame frame = market::get_history(symbol, start);
  bool missing = !frame || !frame->has_column(market::COL_DIVIDEND);
  if (!missing)
    for (double v : frame->column(market::COL_DIVIDEND))
      if (std::isnan(v)) {
        missing = true;
        break;
      }
  if (!refresh || market::frame_empty(frame) || !missing) return frame;
  {
    std::lock_guard l(fact_lock);
    const double now = market::now_seconds();
    const double* last = find_key(action_retries, symbol);
    if (now - (last ? *last : 0.0) < _RETRY_TTL) return frame;
    put_key(action_retries, symbol, now);
    trim(action_retries);
  }
  try {
    market::Frame fresh = _refresh_action_history(symbol, start, frame);
    if (!market::frame_empty(fresh)) return fresh;
  } catch (const std::exception&) {
  }
  return frame;
}

SymbolHistory load_symbol(const std::string& symbol, const std::string& start, const std::string& base,
                          const LoadOptions& options) {
  Json coverage = {{"baseCurrency", base},
                   {"analystTargets", "unavailable"},
                   {"forwardEstimates", "unavailable"},
                   {"classification", "unavailable"}};
  Json meta = Json::object();
  if (options.metadata) {
    meta = *options.metadata;
  } else {
    try {
      if (auto m = market::get_metrics(symbol)) meta = *m;
    } catch (const std::exception&) {
      meta = Json::object();
    }
  }
  SymbolHistory rec;
  rec.symbol = symbol;
  rec.name = first_text(meta, {"shortName", "name"}, symbol);
  rec.currency = first_text(meta, {"nativeCurrency", "originalCurrency", "currency"});
  rec.asset_type = first_text(meta, {"quoteType", "assetType"});
  rec.sector = first_text(meta, {"sector"});
  if (!rec.asset_type.empty()) coverage["classification"] = FUND_CLASSIFICATION;

  Source src;
  try {
    const auto first = series::parse_day(start);
    if (!first) throw std::invalid_argument("start is not a day");
    src = source_rows(_history_with_actions(symbol, start, options.refresh_actions), *first);
  } catch (const std::exception&) {
    src = Source{};
    for (const char* c : SOURCE_COLUMNS) src.columns[c] = {};
  }
  const std::size_t n = src.days.size();
  auto all_missing = [n] { return std::vector<double>(n, MISSING); };
  auto rates = [&](const std::string& ccy) {
    try {
      return exchange_series(ccy, base, src.days, start, options.fx_cache);
    } catch (const std::exception&) {
      return all_missing();
    }
  };
  const std::vector<double> fx = rec.currency.empty() ? all_missing() : rates(rec.currency);
  const std::vector<double> usd_fx = options.with_fundamentals ? rates("USD") : all_missing();

  std::vector<double> native = src.columns["close_unadj"];
  for (double& v : native)
    if (!(v > 0)) v = MISSING;
  std::vector<double> price(n), close_tr(n), dividend(n);
  const auto& tr = src.columns["close_tr"];
  const auto& div = src.columns["dividend"];
  for (std::size_t i = 0; i < n; ++i) {
    price[i] = native[i] * fx[i];
    close_tr[i] = tr[i] * fx[i];
    dividend[i] = div[i] * fx[i];
  }
  coverage["prices"] = std::any_of(price.begin(), price.end(), [](double v) { return !std::isnan(v); })
                           ? "available"
                           : "unavailable";
  coverage["fx"] = completeness(fx);
  coverage["dividends"] = completeness(dividend);
  rec.history = DatedTable(src.days, {{"price", std::move(price)},
                                      {"native_price", std::move(native)},
                                      {"close", src.columns["close"]},
                                      {"close_tr", std::move(close_tr)},
                                      {"split", src.columns["split"]},
                                      {"dividend", std::move(dividend)},
                                      {"fx", fx},
                                      {"usd_fx", usd_fx}});

  if (options.with_fundamentals && fundamentals_kind(rec.asset_type)) {
    try {
      rec.facts = company_facts(symbol);
    } catch (const std::exception&) {
      rec.facts = empty_document();
    }
  }
  bool facts = false;
  if (rec.facts->is_object())
    if (auto it = rec.facts->find("facts"); it != rec.facts->end() && it->is_object() && !it->empty()) facts = true;
  coverage["fundamentals"] = facts ? SEC_FUNDAMENTALS : "unavailable";
  rec.coverage = std::move(coverage);
  return rec;
}

std::vector<std::pair<std::string, SymbolHistory>> load_many(const std::vector<std::string>& symbols,
                                                             const std::string& start, const std::string& base,
                                                             const Progress& progress, const Cancel& cancel,
                                                             const std::map<std::string, Json>* metadata) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& s : symbols)
    if (seen.insert(s).second) distinct.push_back(s);
  std::vector<std::pair<std::string, SymbolHistory>> out;
  FxCache fx_cache;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const std::string& symbol = distinct[i];
    if (cancel && cancel()) throw Cancelled();
    LoadOptions opts;
    opts.fx_cache = &fx_cache;
    if (metadata)
      if (auto it = metadata->find(symbol); it != metadata->end()) opts.metadata = it->second;
    out.emplace_back(symbol, load_symbol(symbol, start, base, opts));
    if (progress) progress(i + 1, distinct.size(), symbol);
  }
  return out;
}

}  // namespace app::historical_data
