#include "app/market/news.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "app/market/metrics.hpp"
#include "app/market/news_client.hpp"
#include "app/market/quote_service.hpp"

namespace app::market {

namespace {

using nlohmann::ordered_json;

std::unordered_map<std::string, std::pair<double, Shared>> news_cache;
std::mutex pool_lock;
NewsPool pool;

NewsPool current_pool() {
  std::lock_guard l(pool_lock);
  return pool;
}

ordered_json first(const ordered_json& list, int count) {
  ordered_json out = ordered_json::array();
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (count >= 0 && out.size() >= static_cast<std::size_t>(count)) break;
    out.push_back(v);
  }
  return out;
}

const ordered_json& at(const ordered_json& m, const char* key) {
  static const ordered_json null;
  if (!m.is_object()) return null;
  auto it = m.find(key);
  return it == m.end() ? null : *it;
}

// "url" of a mapping, else null; a value that is no mapping has none.
ordered_json url_of(const ordered_json& v) {
  if (!v.is_object()) return nullptr;
  const auto& u = at(v, "url");
  return u.is_null() ? ordered_json() : u;
}

ordered_json text_or_empty(const ordered_json& v) { return _non_empty(v) ? v : ordered_json(""); }

std::optional<std::string> utc_text(const ordered_json& v) {
  double d;
  if (v.is_number() && !v.is_boolean()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* e = nullptr;
    d = std::strtod(s.c_str(), &e);
    if (s.empty() || e != s.c_str() + s.size() || s.find_first_of("xX") != std::string::npos) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d) || d < -2208988800.0 || d > 253402300799.0) return std::nullopt;
  const auto ts = static_cast<std::int64_t>(std::trunc(d));
  const std::int64_t day = ts >= 0 ? ts / 86400 : -((-ts + 86399) / 86400);
  const std::int64_t sec = ts - day * 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(sec / 3600), int(sec / 60 % 60), int(sec % 60));
  return std::string(buf);
}

}  // namespace

void set_news_pool(NewsPool p) {
  std::lock_guard l(pool_lock);
  pool = std::move(p);
}

ordered_json get_news(const std::string& symbol, int count) {
  auto h = hooks();
  return h->get_news ? h->get_news(symbol, count) : own_get_news(symbol, count);
}

ordered_json own_get_news(const std::string& symbol, int count) {
  const NewsPool p = current_pool();
  if (p.note_demand) p.note_demand(symbol);
  {
    std::lock_guard l(_lock());
    if (auto it = news_cache.find(symbol); it != news_cache.end() && now_seconds() - it->second.first < _NEWS_TTL)
      return first(*it->second.second, count);
  }
  std::optional<ordered_json> pooled;
  if (p.pooled_news) pooled = p.pooled_news(symbol);
  if (pooled && pooled->is_array()) {
    auto items = std::make_shared<const ordered_json>(std::move(*pooled));
    {
      std::lock_guard l(_lock());
      news_cache[symbol] = {now_seconds(), items};
    }
    return first(*items, count);
  }
  ordered_json items = _fetch_news(symbol, count);
  if (p.store_news) p.store_news(symbol, items);
  std::lock_guard l(_lock());
  news_cache[symbol] = {now_seconds(), std::make_shared<const ordered_json>(items)};
  return items;
}

ordered_json _fetch_news(const std::string& symbol, int count) {
  if (marketaux::enabled()) {
    ordered_json items = marketaux::news(symbol, count);
    if (!items.empty()) return items;
  }
  ordered_json raw = ordered_json::array();
  try {
    YF_REQUESTS().inc({"news"});
    raw = quote_service()->news(symbol, count);
  } catch (...) {
    raw = ordered_json::array();
  }
  ordered_json out = ordered_json::array();
  if (raw.is_array()) {
    for (const auto& el : raw) {
      if (count >= 0 && out.size() >= static_cast<std::size_t>(count)) break;
      if (!el.is_object()) continue;  // a malformed element is skipped, not raised
      const auto& content = at(el, "content");
      const ordered_json& rec = content.is_object() && !content.empty() ? content : el;
      const auto& title = at(rec, "title");
      if (!_non_empty(title) || !title.is_string()) continue;
      const auto& provider = at(rec, "provider");
      ordered_json url = url_of(at(rec, "canonicalUrl"));
      if (url.is_null()) url = url_of(at(rec, "clickThroughUrl"));
      out.push_back(ordered_json{{"title", title},
                                 {"summary", text_or_empty(at(rec, "summary"))},
                                 {"publisher", text_or_empty(at(provider, "displayName"))},
                                 {"date", at(rec, "pubDate")},
                                 {"url", std::move(url)}});
    }
  }
  if (!out.empty()) return out;
  return _search_news(symbol, count);
}

ordered_json _search_news(const std::string& symbol, int count) {
  ordered_json raw = ordered_json::array();
  try {
    YF_REQUESTS().inc({"news_search"});
    raw = quote_service()->search(symbol, 1, count).news;
  } catch (...) {
    raw = ordered_json::array();
  }
  std::string want = symbol;
  for (auto& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ordered_json out = ordered_json::array();
  for (const auto& el : raw) {
    if (count >= 0 && out.size() >= static_cast<std::size_t>(count)) break;
    if (!el.is_object() || !_non_empty(at(el, "title"))) continue;
    bool named = false;
    if (const auto& rel = at(el, "relatedTickers"); rel.is_array()) {
      for (const auto& t : rel) {
        std::string s = t.is_string() ? t.get<std::string>() : t.dump();
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (s == want) {
          named = true;
          break;
        }
      }
    }
    if (!named) continue;
    auto date = utc_text(at(el, "providerPublishTime"));
    out.push_back(ordered_json{{"title", at(el, "title")},
                               {"summary", ""},
                               {"publisher", text_or_empty(at(el, "publisher"))},
                               {"date", date ? ordered_json(*date) : ordered_json()},
                               {"url", at(el, "link")}});
  }
  return out;
}

std::optional<std::pair<double, Shared>> _news_get_locked(const std::string& symbol) {
  auto it = news_cache.find(symbol);
  if (it == news_cache.end()) return std::nullopt;
  return it->second;
}

void _news_set_locked(const std::string& symbol, double stamp, Shared items) {
  news_cache[symbol] = {stamp, std::move(items)};
}

void _clear_news() {
  std::lock_guard l(_lock());
  news_cache.clear();
}

}  // namespace app::market
