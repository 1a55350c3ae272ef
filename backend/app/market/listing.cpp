#include "app/market/listing.hpp"

#include <unordered_map>

#include "app/market/day_bars.hpp"
#include "app/market/foundation.hpp"
#include "app/market/intraday.hpp"
#include "app/market/history.hpp"
#include "app/market/quote_client.hpp"
#include "app/market/symbols.hpp"

namespace app::market {

namespace {
// Guarded by _lock().
std::unordered_map<std::string, CurrencyEntry> _currency_cache;
std::unordered_map<std::string, MetaEntry> _meta_cache;

bool miss_still_believed(double stamp) { return now_seconds() - stamp < _MISS_TTL; }

std::optional<std::string> text_field(const nlohmann::ordered_json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::optional<CurrencyEntry> _currency_cache_get_locked(const std::string& symbol) {
  auto it = _currency_cache.find(symbol);
  if (it == _currency_cache.end()) return std::nullopt;
  return it->second;
}

void _currency_cache_set_locked(const std::string& symbol, CurrencyEntry entry) {
  _currency_cache[symbol] = std::move(entry);
}

std::optional<MetaEntry> _meta_cache_get_locked(const std::string& symbol) {
  auto it = _meta_cache.find(symbol);
  if (it == _meta_cache.end()) return std::nullopt;
  return it->second;
}

void _meta_cache_set_locked(const std::string& symbol, MetaEntry entry) { _meta_cache[symbol] = std::move(entry); }

void _clear_listing_caches() {
  std::lock_guard l(_lock());
  _currency_cache.clear();
  _meta_cache.clear();
}

bool _cached_answer(const std::optional<CurrencyEntry>& hit) {
  if (!hit) return false;
  if (hit->second && !hit->second->empty()) return true;
  return miss_still_believed(hit->first);
}

bool _cached_answer(const std::optional<MetaEntry>& hit) {
  if (!hit) return false;
  if (hit->second.is_object() && !hit->second.empty()) return true;
  return miss_still_believed(hit->first);
}

std::optional<std::string> get_currency(const std::string& symbol, bool force) {
  auto h = hooks();
  return h->get_currency(symbol, force);
}

nlohmann::ordered_json _history_meta(const std::string& symbol) {
  auto h = hooks();
  return h->_history_meta(symbol);
}

nlohmann::ordered_json own_history_meta(const std::string& symbol) {
  if (_unfetchable(symbol)) return nlohmann::ordered_json::object();
  {
    std::lock_guard l(_lock());
    auto hit = _meta_cache_get_locked(symbol);
    if (_cached_answer(hit)) return hit->second;
  }
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  try {
    record = provider_history_meta(symbol);
    if (!record.is_object()) record = nlohmann::ordered_json::object();
  } catch (const std::exception&) {
    record = nlohmann::ordered_json::object();
  }
  std::lock_guard l(_lock());
  _meta_cache_set_locked(symbol, {now_seconds(), record});
  return record;
}

std::optional<std::string> own_get_currency(const std::string& symbol, bool force) {
  if (_unfetchable(symbol)) return std::nullopt;
  if (!force) {
    std::lock_guard l(_lock());
    auto hit = _currency_cache_get_locked(symbol);
    if (_cached_answer(hit)) return hit->second;
  }
  std::optional<std::string> currency;
  try {
    currency = provider_quick_currency(symbol);
  } catch (const std::exception&) {
    try {
      currency = provider_meta_currency(symbol);
    } catch (const std::exception&) {
      currency = std::nullopt;
    }
  }
  std::lock_guard l(_lock());
  _currency_cache_set_locked(symbol, {now_seconds(), currency});
  return currency;
}

std::optional<std::string> quote_currency(const std::string& symbol, const std::optional<std::string>& fallback) {
  auto c = get_currency(symbol);
  if (c && !c->empty()) return c;
  if (fallback && !fallback->empty()) return fallback;
  return std::nullopt;
}

std::optional<std::string> get_shortname(const std::string& symbol) {
  auto meta = _history_meta(symbol);
  if (!meta.is_object()) return std::nullopt;
  if (auto s = text_field(meta, "shortName")) return s;
  auto it = meta.find("longName");
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool validate_symbol(const std::string& symbol) {
  if (_unfetchable(symbol)) return false;
  try {
    const auto start = series::format_day(clock().today() - std::chrono::days{30});
    auto df = get_history(symbol, start);
    return !frame_empty(df);
  } catch (const std::exception&) {
    return false;
  }
}

Hooks own_hooks() {
  Hooks h;
  h._fetch_history = [](const std::string& s, const std::string& st) { return provider_fetch_history(s, st); };
  h._history_meta = [](const std::string& s) { return own_history_meta(s); };
  h.get_currency = [](const std::string& s, bool force) { return own_get_currency(s, force); };
  h._fetch_day_bars = [](const std::vector<std::string>& symbols) { return provider_day_bars(symbols); };
  h._intraday_yf = [](const std::string& s, const std::string& i, const std::string& p) {
    return provider_intraday(s, i, p);
  };
  return h;
}

}  // namespace app::market
