#pragma once
// The routine every history fetch goes through on its way into the cache, and the background
// refresh that replaces a stale entry while the old one is still served.
//
// `_fetch_and_store` calls the fetch function with no lock held. A frame with rows is written to
// the disk entry (a failed write is logged and the frame is still kept in memory and returned) and
// put into the memory tier stamped now. Nothing else ever reaches the disk: an empty result (a
// failed fetch counts as empty) serves `keep` when the caller was reaching back from a shorter
// entry (and leaves a miss record), else `stale`, else the empty history frame, kept in memory with
// a stamp that turns stale ten minutes later. Background refreshes are single flight per key.
#include <optional>
#include <string>
#include <utility>

#include "app/market/foundation.hpp"
#include "app/market/frame.hpp"

namespace app::market {

// (start, frame) to fall back to when the fetch yields nothing.
using StaleFallback = std::pair<std::string, Frame>;

// `fetch` empty: the installed `_fetch_history` hook. Never throws for a failing fetch.
Frame _fetch_and_store(const std::string& symbol, const std::string& start,
                       std::optional<StaleFallback> stale, const Fetch& fetch = {},
                       const HistoryEntry* keep = nullptr);

// Queues one background refresh of the key unless one is queued or running; returns at once.
void _hist_refresh_bg(const std::string& symbol, const std::string& start, const Fetch& fetch = {});

// The background job: one `_fetch_and_store` with the current memory entry as the stale fallback.
void _refresh_history(const std::string& symbol, const std::string& start, const Fetch& fetch = {});

}  // namespace app::market
