#include "app/market/day_bars.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "app/compat/numbers.hpp"
#include "app/market/bar_times.hpp"
#include "app/market/quote_client.hpp"
#include "app/market/symbols.hpp"
#include "app/net/client.hpp"
#include "app/net/url.hpp"

namespace app::market {

namespace {

using nlohmann::json;

// A one-shot signal any number of threads can wait on with a time limit.
class Flight {
 public:
  void set() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void wait_for(double seconds) {
    std::unique_lock l(m_);
    cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// `_quotes_cache`: entries in insertion order; replacing an entry keeps its place.
struct QuotesCache {
  std::list<std::string> order;
  std::unordered_map<std::string, std::pair<DayBar, std::list<std::string>::iterator>> entries;

  const DayBar* find(const std::string& s) const {
    auto it = entries.find(s);
    return it == entries.end() ? nullptr : &it->second.first;
  }
  void put(const std::string& s, DayBar bar) {
    if (auto it = entries.find(s); it != entries.end()) {
      it->second.first = std::move(bar);
    } else {
      order.push_back(s);
      entries.emplace(s, std::make_pair(std::move(bar), std::prev(order.end())));
    }
    while (entries.size() > _QUOTES_MAX) {
      entries.erase(order.front());
      order.pop_front();
    }
  }
};

// Guarded by `_lock()`.
QuotesCache quotes_cache;
std::unordered_map<std::string, std::shared_ptr<Flight>> quotes_flights;

std::atomic<double> flight_wait{_QUOTES_FLIGHT_WAIT};

DayBar negative(double now) { return DayBar{now, std::nullopt, std::nullopt, std::nullopt}; }

net::Request spark_request(const std::vector<std::string>& symbols) {
  const QuoteSettings s = quote_settings();
  std::string joined;
  for (const auto& sym : symbols) {
    if (!joined.empty()) joined += ',';
    joined += sym;
  }
  net::Request r;
  r.url = net::build_url(s.chart_base_url, {"v7", "finance", "spark"},
                         {{"symbols", joined}, {"range", "2d"}, {"interval", "1d"}});
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  r.max_body = s.max_body;
  r.headers = {{"Accept", "application/json"}};
  return r;
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

const json* first_of(const json* arr) { return arr && arr->is_array() && !arr->empty() ? &(*arr)[0] : nullptr; }

// The bars of one symbol's answer, or nothing when it holds no usable close.
std::optional<RawDayBar> bars_of(const json& response) {
  const json* stamps = member(response, "timestamp");
  const json* ind = member(response, "indicators");
  const json* quote = ind ? first_of(member(*ind, "quote")) : nullptr;
  const json* close = quote ? member(*quote, "close") : nullptr;
  if (!stamps || !close || !stamps->is_array() || !close->is_array()) return std::nullopt;
  const std::size_t n = std::min(stamps->size(), close->size());
  // The last two present closes, walking back from the end.
  std::optional<std::size_t> last, prev;
  for (std::size_t k = n; k-- > 0;) {
    const json& c = (*close)[k];
    if (!c.is_number() || !std::isfinite(c.get<double>())) continue;
    if (!last) {
      last = k;
    } else {
      prev = k;
      break;
    }
  }
  if (!last) return std::nullopt;
  const json& ts = (*stamps)[*last];
  if (!ts.is_number_integer()) return std::nullopt;
  static const json no_meta = json::object();
  const json* meta = member(response, "meta");
  const AnswerClock clock_of(meta ? *meta : no_meta);
  RawDayBar bar;
  try {
    bar.day = series::format_day(clock_of.day_of(ts.get<std::int64_t>()));
    bar.last = compat::numbers::round((*close)[*last].get<double>(), 6);
    if (prev) bar.prev = compat::numbers::round((*close)[*prev].get<double>(), 6);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return bar;
}

}  // namespace

std::map<std::string, RawDayBar> provider_day_bars(const std::vector<std::string>& symbols) {
  // Only clean market symbols go into the request; the rest have no data.
  std::vector<std::string> asked;
  for (const auto& s : symbols)
    if (_provider_symbol(s)) asked.push_back(s);
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  std::map<std::string, RawDayBar> out;
  if (asked.empty()) return out;
  YF_REQUESTS().inc({"day_bars"});
  auto r = net::request(spark_request(asked));
  if (!r.ok()) throw QuoteError("the quote service answered HTTP " + std::to_string(r.status));
  json doc = json::parse(r.body, nullptr, false);
  if (doc.is_discarded()) throw QuoteError("the quote service answered no JSON");
  const json* spark = member(doc, "spark");
  const json* results = spark ? member(*spark, "result") : nullptr;
  if (!results || !results->is_array()) return out;
  std::unordered_map<std::string, const json*> by_symbol;
  for (const json& res : *results) {
    const json* sym = member(res, "symbol");
    const json* response = first_of(member(res, "response"));
    if (sym && sym->is_string() && response) by_symbol.emplace(sym->get<std::string>(), response);
  }
  for (const auto& s : symbols) {
    auto it = by_symbol.find(s);
    if (it == by_symbol.end()) continue;
    if (auto bar = bars_of(*it->second)) out[s] = std::move(*bar);
  }
  return out;
}

std::map<std::string, RawDayBar> _fetch_day_bars(const std::vector<std::string>& symbols) {
  auto h = hooks();
  return h->_fetch_day_bars(symbols);
}

void _fetch_day_bars_into_cache(const std::vector<std::string>& symbols, double now, DayBars& out) {
  std::map<std::string, RawDayBar> got;
  try {
    got = _fetch_day_bars(symbols);
  } catch (...) {
    // A failed fetch is no data for every symbol asked: cached as such for the freshness window.
    got.clear();
  }
  std::lock_guard l(_lock());
  for (const auto& s : symbols) {
    DayBar bar = negative(now);
    if (auto it = got.find(s); it != got.end()) bar = DayBar{now, it->second.last, it->second.prev, it->second.day};
    out[s] = bar;
    quotes_cache.put(s, std::move(bar));
  }
}

DayBars get_day_bars(const std::vector<std::string>& symbols) {
  const double now = now_seconds();
  DayBars answer;
  std::vector<std::string> mine;
  std::vector<std::pair<std::string, std::shared_ptr<Flight>>> theirs;
  {
    std::lock_guard l(_lock());
    std::unordered_set<std::string_view> seen;
    for (const auto& s : symbols) {
      if (!seen.insert(s).second) continue;
      if (_unfetchable(s)) {
        answer[s] = negative(now);
      } else if (const DayBar* hit = quotes_cache.find(s); hit && now - hit->stamp < _QUOTES_TTL) {
        answer[s] = *hit;
      } else if (auto f = quotes_flights.find(s); f != quotes_flights.end()) {
        theirs.emplace_back(s, f->second);
      } else {
        quotes_flights.emplace(s, std::make_shared<Flight>());
        mine.push_back(s);
      }
    }
  }
  if (!mine.empty()) {
    // Whatever happens in the fetch, the flights go and their waiters are released.
    struct Release {
      const std::vector<std::string>& symbols;
      ~Release() {
        std::vector<std::shared_ptr<Flight>> done;
        {
          std::lock_guard l(_lock());
          for (const auto& s : symbols) {
            auto it = quotes_flights.find(s);
            if (it == quotes_flights.end()) continue;
            done.push_back(std::move(it->second));
            quotes_flights.erase(it);
          }
        }
        for (auto& f : done) f->set();
      }
    } release{mine};
    _fetch_day_bars_into_cache(mine, now, answer);
  }
  std::vector<std::string> late;
  const double wait = flight_wait.load();
  for (auto& [s, flight] : theirs) {
    flight->wait_for(wait);
    std::lock_guard l(_lock());
    if (const DayBar* hit = quotes_cache.find(s)) {
      answer[s] = *hit;
    } else {
      late.push_back(s);
    }
  }
  if (!late.empty()) _fetch_day_bars_into_cache(late, now, answer);
  return answer;
}

std::map<std::string, std::optional<double>> get_latest_closes(const std::vector<std::string>& symbols) {
  std::map<std::string, std::optional<double>> out;
  for (auto& [s, bar] : get_day_bars(symbols)) out[s] = bar.last;
  return out;
}

DayBars peek_day_bars(const std::vector<std::string>& symbols) {
  DayBars out;
  std::lock_guard l(_lock());
  for (const auto& s : symbols)
    if (const DayBar* hit = quotes_cache.find(s)) out[s] = *hit;
  return out;
}

void note_day_bars(const std::string& symbol, std::optional<double> last, std::optional<double> prev,
                   std::optional<std::string> day) {
  if (_unfetchable(symbol) || !last || !prev || *last == 0.0 || *prev == 0.0) return;
  if (!std::isfinite(*last) || !std::isfinite(*prev)) return;
  DayBar bar{now_seconds(), last, prev, std::move(day)};
  std::lock_guard l(_lock());
  quotes_cache.put(symbol, std::move(bar));
}

void _clear_day_bars() {
  std::lock_guard l(_lock());
  quotes_cache = QuotesCache{};
}

void _set_quotes_flight_wait(double seconds) { flight_wait.store(seconds); }

}  // namespace app::market
