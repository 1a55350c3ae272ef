#pragma once
// What the market data core uses of the metered end-of-day price feed. The feed's client is its own
// module, installed at start-up; until one is installed the feed counts as "off" and the quote
// provider serves everything.
//
// The feed runs in one of three modes, read anew on every use: "off"; "live" (the feed serves daily
// histories and intraday series, the quote provider takes over on every failure); "shadow" (the
// quote provider serves and served histories are compared with the feed in the background).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/market/foundation.hpp"
#include "app/market/frame.hpp"
#include "app/core/metrics.hpp"

namespace app::market {

// The feed's raw end-of-day rows for one feed symbol: a dated table with `close`, `adj_close`,
// `split_factor` and `dividend`, empty when the feed had nothing, failed or refused; a refusal
// carries its reason (spend cap, quota block ...), else `refused` is empty.
struct RawEod {
  Frame rows;
  std::string refused;
  bool empty() const { return frame_empty(rows); }
};

class EodFeed {
 public:
  virtual ~EodFeed() = default;
  // "off", "live" or "shadow".
  virtual std::string mode() = 0;
  // The feed's symbol for a market symbol; nothing for symbols it cannot price (placeholders,
  // indices, crypto and currency pairs, exchanges not enabled).
  virtual std::optional<std::string> to_ms_symbol(const std::string& symbol) = 0;
  // Coverage memory for exactly that text: true (the feed had rows), false (it knows no such
  // symbol) or nothing (not known, or too old).
  virtual std::optional<bool> covers(const std::string& symbol) = 0;
  // Intraday points at "15min", "30min" or "1hour" from `days` days back; nothing when the request
  // was refused, an empty list when the feed failed or had no rows.
  virtual std::optional<std::vector<IntradayPoint>> fetch_intraday(const std::string& ms_symbol,
                                                                   const std::string& interval, int days) = 0;
  // End-of-day rows from `start` ("YYYY-MM-DD"); billed.
  virtual RawEod fetch_eod(const std::string& ms_symbol, const std::string& start) = 0;
  // The history frame of raw rows (`close`, `close_unadj`, `close_tr`, `split`), the corporate
  // actions on the texts of their rows (see `eod_splice.hpp`); empty when nothing is usable.
  virtual Frame derive_frame(const RawEod& raw, const std::string& symbol) = 0;
  // One deviation event of a kind ("cache_suspect", "backfill", "shadow", "live") with an alert.
  virtual void deviation(const std::string& kind, const std::string& symbol, const std::string& detail) = 0;
  // The background comparison of a served history with the feed's ("shadow" or "live").
  virtual void shadow_compare(const std::string& symbol, Frame served, const std::string& mode) = 0;
};

// The installed feed client (nullptr: none, the feed is off). `set_eod_feed` answers the previous.
std::shared_ptr<EodFeed> eod_feed();
std::shared_ptr<EodFeed> set_eod_feed(std::shared_ptr<EodFeed> feed);

// "divuruvav_marketstack_fallbacks", label "reason": requests that fell back to the quote
// provider, each event counted once.
metrics::Counter& MS_FALLBACKS();

}  // namespace app::market
