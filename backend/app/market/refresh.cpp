#include "app/market/refresh.hpp"

#include <chrono>

#include <spdlog/spdlog.h>

#include "app/core/bg.hpp"
#include "app/compat/numbers.hpp"
#include "app/market/entry_file.hpp"
#include "app/market/quote_client.hpp"
#include "app/market/store.hpp"

namespace app::market {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string one_decimal(double s) { return compat::numbers::format_fixed(s, 1); }

}  // namespace

Frame _fetch_and_store(const std::string& symbol, const std::string& start,
                       std::optional<StaleFallback> stale, const Fetch& fetch, const HistoryEntry* keep) {
  const auto t0 = std::chrono::steady_clock::now();
  Frame df;
  try {
    df = fetch ? fetch(symbol, start) : _fetch_history(symbol, start);
  } catch (const std::exception& e) {
    log()->warn("[market] {}: fetch FAILED after {}s ({})", symbol, one_decimal(seconds_since(t0)), e.what());
    df = nullptr;
  }
  if (!df) df = empty_history_frame();
  double stamp = now_seconds();

  if (df->empty() && keep) {
    log()->warn("[market] {}: could not reach back to {}; serving the cache from {}", symbol, start, keep->start);
    std::lock_guard l(_lock());
    auto hit = _hist_get_locked(symbol);
    if (hit && hit->frame != keep->frame && !frame_empty(hit->frame))
      return hit->start <= keep->start ? hit->frame : keep->frame;
    _hist_short_set_locked(symbol, MissRecord{stamp, start, keep->frame});
    _hist_put_locked(symbol, keep->stamp, keep->start, keep->frame);
    return keep->frame;
  }

  if (df->empty()) {
    std::string entry_start = start;
    if (stale) {
      entry_start = stale->first;
      df = stale->second ? stale->second : empty_history_frame();
      log()->warn("[market] {}: serving stale cache instead", symbol);
    }
    stamp -= HISTORY_TTL - _EMPTY_RETRY;
    _hist_put(symbol, stamp, std::move(entry_start), df);
    return df;
  }

  log()->debug("[market] {}: fetched {} rows in {}s", symbol, df->size(), one_decimal(seconds_since(t0)));
  try {
    write_entry_file(symbol, HistoryEntry{stamp, start, df});
  } catch (const std::exception& e) {
    // The history is good even if the folder is not: serve it from memory and try the disk again
    // with the next fetch.
    log()->warn("[market] {}: could not write the cache file ({}); keeping the history in memory", symbol,
                e.what());
  }
  {
    std::lock_guard l(_lock());
    _hist_short_erase_locked(symbol);
  }
  _hist_put(symbol, stamp, start, df);
  return df;
}

void _hist_refresh_bg(const std::string& symbol, const std::string& start, const Fetch& fetch) {
  {
    std::lock_guard l(_lock());
    if (!_hist_refreshing_add_locked(symbol)) return;
  }
  bool queued = false;
  try {
    queued = bg::submit(
        "_refresh_history",
        [fetch](const std::string& s, const std::string& st) { _refresh_history(s, st, fetch); }, symbol,
        start);
  } catch (...) {
    std::lock_guard l(_lock());
    _hist_refreshing_erase_locked(symbol);
    throw;
  }
  if (!queued) {
    std::lock_guard l(_lock());
    _hist_refreshing_erase_locked(symbol);
  }
}

void _refresh_history(const std::string& symbol, const std::string& start, const Fetch& fetch) {
  struct Unmark {
    const std::string& symbol;
    ~Unmark() {
      std::lock_guard l(_lock());
      _hist_refreshing_erase_locked(symbol);
    }
  } unmark{symbol};
  std::optional<StaleFallback> stale;
  {
    std::lock_guard l(_lock());
    if (auto hit = _hist_get_locked(symbol)) stale = StaleFallback{hit->start, hit->frame};
  }
  _fetch_and_store(symbol, start, std::move(stale), fetch);
}

}  // namespace app::market
