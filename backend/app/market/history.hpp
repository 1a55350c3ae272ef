#pragma once
// The read road of daily histories: every part of the system reads a symbol's daily prices through
// `get_history` (market symbols) or `cached_series` (any key with its own fetch function).
//
// A covering memory entry is answered at once (a stale one also queues one background refresh);
// else a sound disk entry covering the request is adopted into memory and answered (refreshed in
// the background when stale or suspect); a request that starts earlier than what is cached reaches
// back with one fetch, remembering a failed reach-back for ten minutes; only a key with nothing
// usable cached makes the caller wait for a fetch. The frame answered is the cached object itself,
// whole (rows before the requested start are not cut off), and is read-only.
#include <string>

#include "app/market/foundation.hpp"
#include "app/market/frame.hpp"

namespace app::market {

// An empty or unfetchable symbol gives a new empty history frame without touching anything.
Frame get_history(const std::string& symbol, const std::string& start = std::string(DEFAULT_HISTORY_START));

Frame cached_series(const std::string& symbol, const std::string& start, const Fetch& fetch);

Frame _extend_history(const std::string& symbol, const std::string& start, const HistoryEntry& have,
                      const Fetch& fetch);

// The fetch function of a market symbol, chosen anew on every read by the end-of-day feed's mode
// (see eod_splice.hpp); the quote provider's goes through the hook installed at each fetch.
const Fetch& _history_fetcher(const std::string& symbol);

}  // namespace app::market
