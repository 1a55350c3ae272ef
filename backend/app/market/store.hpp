#pragma once
// The memory tier of the price history cache and the miss records of failed reach-backs, with the
// cache-only read `peek_history`.
//
// The memory tier maps a key to its history cache entry and keeps at most `_HIST_CACHE_MAX` of
// them, evicting first in, first out by the time a key entered: neither reads nor updates of a key
// move it back. A miss record means something only while the memory tier still holds the very
// frame object it names; `_hist_prune_locked` drops the others, and the old ones.
//
// Every function whose name ends in "_locked" expects `_lock()` held; the others take it.
#include <cstddef>
#include <optional>
#include <string>

#include "app/market/frame.hpp"

namespace app::market {

std::optional<HistoryEntry> _hist_get_locked(const std::string& symbol);
void _hist_put_locked(const std::string& symbol, double stamp, std::string start, Frame df);
void _hist_put(const std::string& symbol, double stamp, std::string start, Frame df);
void _hist_prune_locked();
std::size_t _hist_size_locked();

std::optional<MissRecord> _hist_short_get_locked(const std::string& symbol);
void _hist_short_set_locked(const std::string& symbol, MissRecord record);
void _hist_short_erase_locked(const std::string& symbol);

// The set of keys whose background refresh is queued or running.
bool _hist_refreshing_add_locked(const std::string& symbol);  // false when already there
void _hist_refreshing_erase_locked(const std::string& symbol);
bool _hist_refreshing_contains_locked(const std::string& symbol);
std::size_t _hist_refreshing_size_locked();

// What the tiers hold, with no fetch and no freshness test: the memory entry's frame, else the
// disk entry's (which then enters the memory tier), else nothing. An empty frame answers nothing.
Frame peek_history(const std::string& symbol);

// Empties the memory tier, the miss records and the refresh marks (the history part of the cache
// reset; tests use it to start clean).
void _clear_history_memory();

}  // namespace app::market
