#include "app/market/store.hpp"

#include <list>
#include <unordered_map>
#include <unordered_set>

#include "app/market/entry_file.hpp"
#include "app/market/foundation.hpp"

namespace app::market {

namespace {

struct Node {
  HistoryEntry entry;
  std::list<std::string>::iterator order;
};

// Guarded by _lock().
std::unordered_map<std::string, Node> _hist_cache;
std::list<std::string> _hist_order;  // insertion order, oldest first
std::unordered_map<std::string, MissRecord> _hist_short;
std::unordered_set<std::string> _hist_refreshing;

}  // namespace

std::optional<HistoryEntry> _hist_get_locked(const std::string& symbol) {
  auto it = _hist_cache.find(symbol);
  if (it == _hist_cache.end()) return std::nullopt;
  return it->second.entry;
}

void _hist_put_locked(const std::string& symbol, double stamp, std::string start, Frame df) {
  auto it = _hist_cache.find(symbol);
  if (it != _hist_cache.end()) {
    it->second.entry = HistoryEntry{stamp, std::move(start), std::move(df)};
  } else {
    _hist_order.push_back(symbol);
    _hist_cache.emplace(symbol, Node{HistoryEntry{stamp, std::move(start), std::move(df)},
                                     std::prev(_hist_order.end())});
    while (_hist_cache.size() > _HIST_CACHE_MAX) {
      _hist_cache.erase(_hist_order.front());
      _hist_order.pop_front();
    }
  }
  _hist_prune_locked();
}

void _hist_put(const std::string& symbol, double stamp, std::string start, Frame df) {
  std::lock_guard l(_lock());
  _hist_put_locked(symbol, stamp, std::move(start), std::move(df));
}

void _hist_prune_locked() {
  if (_hist_short.empty()) return;
  const double now = now_seconds();
  for (auto it = _hist_short.begin(); it != _hist_short.end();) {
    auto hit = _hist_cache.find(it->first);
    const bool dead = now - it->second.stamp >= _EXTEND_RETRY || hit == _hist_cache.end() ||
                      hit->second.entry.frame != it->second.frame;
    it = dead ? _hist_short.erase(it) : std::next(it);
  }
}

std::size_t _hist_size_locked() { return _hist_cache.size(); }

std::optional<MissRecord> _hist_short_get_locked(const std::string& symbol) {
  auto it = _hist_short.find(symbol);
  if (it == _hist_short.end()) return std::nullopt;
  return it->second;
}

void _hist_short_set_locked(const std::string& symbol, MissRecord record) {
  _hist_short[symbol] = std::move(record);
}

void _hist_short_erase_locked(const std::string& symbol) { _hist_short.erase(symbol); }

bool _hist_refreshing_add_locked(const std::string& symbol) { return _hist_refreshing.insert(symbol).second; }

void _hist_refreshing_erase_locked(const std::string& symbol) { _hist_refreshing.erase(symbol); }

bool _hist_refreshing_contains_locked(const std::string& symbol) { return _hist_refreshing.count(symbol) > 0; }

std::size_t _hist_refreshing_size_locked() { return _hist_refreshing.size(); }

Frame peek_history(const std::string& symbol) {
  {
    std::lock_guard l(_lock());
    _hist_prune_locked();
    if (auto hit = _hist_get_locked(symbol)) return frame_empty(hit->frame) ? nullptr : hit->frame;
  }
  try {
    auto entry = read_entry_file(symbol);
    if (!entry) return nullptr;
    Frame df = entry->frame;
    _hist_put(symbol, entry->stamp, std::move(entry->start), df);
    return frame_empty(df) ? nullptr : df;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void _clear_history_memory() {
  std::lock_guard l(_lock());
  _hist_cache.clear();
  _hist_order.clear();
  _hist_short.clear();
  _hist_refreshing.clear();
}

}  // namespace app::market
