#pragma once
// The history frame every price consumer reads, and the cache entry that holds one.
//
// A history frame is a dated table of one row per trading day (ascending, unique, midnight without
// a zone) with the columns `close` (split-adjusted close), `close_unadj` (as traded that day),
// `close_tr` (total return), `split` (ratio on a split day, 0 elsewhere) and, from some sources,
// `dividend` (as paid). Frames are published read-only and shared, never copied: the memory tier,
// every caller and the miss records hold the same object, and identity of that object is what the
// miss records compare.
#include <memory>
#include <optional>
#include <string>

#include "app/series/table.hpp"

namespace app::market {

using Frame = std::shared_ptr<const series::DatedTable>;

inline constexpr const char* COL_CLOSE = "close";
inline constexpr const char* COL_CLOSE_UNADJ = "close_unadj";
inline constexpr const char* COL_CLOSE_TR = "close_tr";
inline constexpr const char* COL_SPLIT = "split";
inline constexpr const char* COL_DIVIDEND = "dividend";

// A new empty frame with exactly `close`, `close_unadj`, `close_tr`, `split`.
Frame empty_history_frame();
// What the provider's empty answer carries: `close`, `close_unadj`, `split` only.
Frame empty_provider_frame();

inline bool frame_empty(const Frame& f) { return !f || f->empty(); }

// (stamp, start, frame): stamp in epoch seconds when fetched, start the ISO day asked of the source.
struct HistoryEntry {
  double stamp = 0.0;
  std::string start;
  Frame frame;
};

// A failed reach-back: when it was tried, the start it tried to reach, the frame served instead.
struct MissRecord {
  double stamp = 0.0;
  std::string start;
  Frame frame;
};

// Nothing when the frame looks sound, else "non_positive_close" or "split_regime" (the closes still
// step by about the split ratio across a split day, so the series mixes price levels).
std::optional<std::string> history_suspect(const series::DatedTable* df);

}  // namespace app::market
