#pragma once
// Which source fills a symbol's daily history, and the joining of the end-of-day feed's days onto
// the quote provider's history. `_history_fetcher` picks the fetch function on every history read
// by the feed's mode: the quote provider's (off, unmapped symbols, cache warming, symbols the feed
// knows it does not cover), the shadow fetcher (the provider serves, the feed is compared in the
// background) or the live fetcher.
//
// The live fetcher refreshes a sound cached history by asking the feed only for the days since a
// week before the cached last day and splicing them on when both sources agree within 0.5 % on the
// days they share. Otherwise it rebuilds the whole window from the feed (never further back than
// ten years less 30 days) and fills older days from the cache or the provider, rescaled onto the
// feed's level when the seam steps by more than 0.5 %. Every failure of the feed serves the
// provider's history, counted once by reason.
//
// Corporate actions travel on the text of their day's row (a JSON record with "date", "dividend"
// and "split"); a frame without a text column, or with only empty texts, carries none. Frames given
// to these functions are never modified: rescaling works on a copy and joins build new frames.
#include <optional>
#include <string>

#include "app/market/foundation.hpp"
#include "app/market/frame.hpp"
#include "app/series/calendar.hpp"

namespace app::market {

inline constexpr int _MS_TAIL_OVERLAP_DAYS = 7;
inline constexpr double _MS_SEAM_RTOL = 0.005;
inline constexpr long _MS_BACKFILL_GAP_BDAYS = 5;
inline constexpr double _MS_BACKFILL_RTOL = 0.005;

// The first day the feed is ever asked for: today minus 10 calendar years plus 30 days.
series::Day _ms_floor();

Frame _fetch_history_ms(const std::string& symbol, const std::string& start, bool full = false);
Frame _fetch_history_shadow(const std::string& symbol, const std::string& start);
// The provider's history in place of the feed's; counts `reason` unless the feed refused (it
// counted the refusal itself).
Frame _ms_fallback(const std::string& symbol, const std::string& start, const std::string& reason,
                   const std::string& refused = "");
// The cached rows before the tail's first day followed by the tail; nullptr when the tail is empty,
// shares no day with the cache, or differs from it by more than `_MS_SEAM_RTOL` on a shared day.
Frame _ms_splice_tail(const Frame& cached, const Frame& tail);
// The rows of `older` then those of `newer` (columns united); the actions of `older` before
// `boundary` and of `newer` on or after it.
Frame _join_history(const Frame& older, const Frame& newer, series::Day boundary);
// The days before the feed's window filled from `cached` (when it reaches back to `start`) or from
// the provider, chained onto the feed's level.
Frame _ms_backfill(const std::string& symbol, const std::string& start, const Frame& frame, const Frame& cached);

}  // namespace app::market
