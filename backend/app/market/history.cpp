#include "app/market/history.hpp"

#include <spdlog/spdlog.h>

#include "app/market/entry_file.hpp"
#include "app/market/quote_client.hpp"
#include "app/market/refresh.hpp"
#include "app/market/store.hpp"
#include "app/market/symbols.hpp"

namespace app::market {

Frame get_history(const std::string& symbol, const std::string& start) {
  if (_unfetchable(symbol)) return empty_history_frame();
  return cached_series(symbol, start, _history_fetcher(symbol));
}

Frame cached_series(const std::string& symbol, const std::string& start, const Fetch& fetch) {
  // A key that may not name a file is no key of this cache.
  if (!_storable_key(symbol)) return empty_history_frame();
  std::optional<HistoryEntry> hit;
  {
    std::lock_guard l(_lock());
    _hist_prune_locked();
    hit = _hist_get_locked(symbol);
  }
  if (hit && hit->start <= start) {
    if (now_seconds() - hit->stamp >= HISTORY_TTL) _hist_refresh_bg(symbol, hit->start, fetch);
    return hit->frame;
  }
  std::optional<HistoryEntry> shallow;
  if (hit && !frame_empty(hit->frame)) shallow = hit;

  try {
    if (auto file = read_entry_file(symbol)) {
      const Frame& df = file->frame;
      const bool sound = df->has_column(COL_SPLIT) && df->has_column(COL_CLOSE_TR);
      if (sound && file->start > start && !shallow && !df->empty()) shallow = *file;
      if (sound && file->start <= start) {
        _hist_put(symbol, file->stamp, file->start, df);
        auto why = history_suspect(df.get());
        if (!why && now_seconds() - file->stamp < HISTORY_TTL) return df;
        if (why)
          log()->warn("[market] {}: cached history is suspect ({}) \u2014 refreshing in full", symbol, *why);
        _hist_refresh_bg(symbol, file->start, fetch);
        return df;
      }
    }
  } catch (const std::exception&) {
    // Whatever went wrong with the file, the caller gets the extension or a fetch instead.
  }
  if (shallow) return _extend_history(symbol, start, *shallow, fetch);
  return _fetch_and_store(symbol, start, std::nullopt, fetch);
}

Frame _extend_history(const std::string& symbol, const std::string& start, const HistoryEntry& have,
                      const Fetch& fetch) {
  std::optional<MissRecord> miss;
  {
    std::lock_guard l(_lock());
    miss = _hist_short_get_locked(symbol);
  }
  if (miss && miss->frame == have.frame && miss->start <= start && now_seconds() - miss->stamp < _EXTEND_RETRY)
    return have.frame;
  return _fetch_and_store(symbol, start, std::nullopt, fetch, &have);
}

}  // namespace app::market
