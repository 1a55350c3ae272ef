#include "app/market/intraday.hpp"

#include <cmath>
#include <list>
#include <unordered_map>

#include "app/core/bg.hpp"
#include "app/compat/numbers.hpp"
#include "app/market/bar_times.hpp"
#include "app/market/eod_feed.hpp"
#include "app/market/quote_client.hpp"
#include "app/market/symbols.hpp"
#include "app/net/client.hpp"
#include "app/net/url.hpp"

namespace app::market {

namespace {

using nlohmann::json;

using Stored = std::pair<double, std::optional<IntradaySeries>>;

// `_intraday_cache`, guarded by `_lock()`: entries in insertion order, a replaced key keeps its place.
struct IntradayCache {
  std::list<std::string> order;
  std::unordered_map<std::string, std::pair<Stored, std::list<std::string>::iterator>> entries;
};
IntradayCache intraday_cache;

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

const json* first_of(const json* arr) { return arr && arr->is_array() && !arr->empty() ? &(*arr)[0] : nullptr; }

IntradaySeries points_of(const json& answer) {
  const json* chart = member(answer, "chart");
  const json* result = chart ? first_of(member(*chart, "result")) : nullptr;
  if (!result) return {};
  const json* stamps = member(*result, "timestamp");
  const json* ind = member(*result, "indicators");
  const json* quote = ind ? first_of(member(*ind, "quote")) : nullptr;
  const json* close = quote ? member(*quote, "close") : nullptr;
  if (!stamps || !stamps->is_array() || stamps->empty() || !close) return {};
  if (!close->is_array() || close->size() != stamps->size())
    throw QuoteError("the intraday answer's closes do not match its time stamps");
  static const json no_meta = json::object();
  const json* meta = member(*result, "meta");
  const AnswerClock clock_of(meta ? *meta : no_meta);
  IntradaySeries out;
  out.reserve(stamps->size());
  for (std::size_t i = 0; i < stamps->size(); ++i) {
    const json& c = (*close)[i];
    if (!c.is_number()) continue;
    const double v = c.get<double>();
    if (!std::isfinite(v)) continue;
    const json& ts = (*stamps)[i];
    if (!ts.is_number_integer()) throw QuoteError("an intraday time stamp is not a whole number");
    const auto t = ts.get<std::int64_t>();
    if (t < MIN_BAR_TS || t > MAX_BAR_TS) throw QuoteError("an intraday time stamp is out of range");
    out.push_back({clock_of.iso_of(t), compat::numbers::round(v, 4)});
  }
  return out;
}

}  // namespace

nlohmann::ordered_json IntradayAnswer::to_json() const {
  nlohmann::ordered_json pts = nlohmann::ordered_json::array();
  for (const auto& p : series) pts.push_back({{"date", p.date}, {"price", p.price}});
  nlohmann::ordered_json out;
  out["series"] = std::move(pts);
  out["interval"] = interval ? nlohmann::ordered_json(*interval) : nlohmann::ordered_json();
  return out;
}

IntradaySeries provider_intraday(const std::string& symbol, const std::string& interval, const std::string& period) {
  if (!_provider_symbol(symbol)) return {};
  std::optional<json> answer;
  try {
    YF_REQUESTS().inc({"intraday"});
    const QuoteSettings s = quote_settings();
    net::Request r;
    r.url = net::build_url(s.chart_base_url, {"v8", "finance", "chart", symbol},
                           {{"interval", interval}, {"range", period}, {"includePrePost", "false"}});
    r.connect_timeout = s.connect_timeout;
    r.timeout = s.timeout;
    r.max_body = s.max_body;
    r.headers = {{"Accept", "application/json"}};
    auto resp = net::request(r);
    if (!resp.ok()) return {};
    json doc = json::parse(resp.body, nullptr, false);
    if (doc.is_discarded()) return {};
    answer = std::move(doc);
  } catch (const std::exception&) {
    return {};
  }
  return points_of(*answer);
}

IntradaySeries _intraday_yf(const std::string& symbol, const std::string& interval, const std::string& period) {
  auto h = hooks();
  return h->_intraday_yf(symbol, interval, period);
}

std::optional<Stored> _intraday_cache_get(const std::string& key) {
  std::optional<Stored> hit;
  {
    std::lock_guard l(_lock());
    if (auto it = intraday_cache.entries.find(key); it != intraday_cache.entries.end()) hit = it->second.first;
  }
  if (hit && now_seconds() - hit->first < _INTRADAY_TTL) return hit;
  return std::nullopt;
}

void _intraday_cache_put(const std::string& key, std::optional<IntradaySeries> series) {
  Stored value{now_seconds(), std::move(series)};
  std::lock_guard l(_lock());
  auto& c = intraday_cache;
  if (auto it = c.entries.find(key); it != c.entries.end()) {
    it->second.first = std::move(value);
  } else {
    c.order.push_back(key);
    c.entries.emplace(key, std::make_pair(std::move(value), std::prev(c.order.end())));
  }
  while (c.entries.size() > _INTRADAY_MAX) {
    c.entries.erase(c.order.front());
    c.order.pop_front();
  }
}

void _clear_intraday_cache() {
  std::lock_guard l(_lock());
  intraday_cache = IntradayCache{};
}

IntradaySeries last_session(const IntradaySeries& series) {
  if (series.empty()) return series;
  const std::string day = series.back().date.substr(0, 10);
  IntradaySeries out;
  for (const auto& p : series)
    if (p.date.substr(0, 10) == day) out.push_back(p);
  return out;
}

IntradayAnswer get_intraday(const std::string& symbol, const std::string& rng) {
  const IntradaySpec* window = nullptr;
  for (const auto& s : _INTRADAY_SPEC)
    if (s.range == rng) window = &s;
  if (!window) return {};

  auto feed = eod_feed();
  std::optional<std::string> ms_sym;
  if (feed && feed->mode() == "live" && !bg::in_warm_origin() && (ms_sym = feed->to_ms_symbol(symbol)) &&
      feed->covers(symbol) != std::optional<bool>(false)) {
    const MsIntradaySpec* ms = nullptr;
    for (const auto& s : _MS_INTRADAY_SPEC)
      if (s.range == rng) ms = &s;
    const std::string key = "ms|" + symbol + "|" + std::string(ms->feed_interval) + "|" + std::to_string(ms->days);
    std::optional<IntradaySeries> got;
    bool refused = false;
    if (auto hit = _intraday_cache_get(key)) {
      got = hit->second;
    } else {
      got = feed->fetch_intraday(*ms_sym, std::string(ms->feed_interval), ms->days);
      refused = !got;
      // A refusal is not remembered: the next call asks the feed again.
      if (!refused) _intraday_cache_put(key, got->empty() ? std::nullopt : got);
    }
    if (got && !got->empty())
      return {rng == "1D" ? last_session(*got) : *got, std::string(ms->label)};
    if (!refused) MS_FALLBACKS().inc({"empty"});
  }

  const std::string interval(window->interval), period(window->period);
  const std::string key = symbol + "|" + interval + "|" + period;
  if (auto hit = _intraday_cache_get(key)) return {hit->second.value_or(IntradaySeries{}), interval};
  IntradaySeries series = _intraday_yf(symbol, interval, period);
  _intraday_cache_put(key, series);
  return {std::move(series), interval};
}

}  // namespace app::market
