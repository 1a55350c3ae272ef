#pragma once
// Per-holding reads of the engine: the last points the level alerts watch (total, each holding's
// value, each market-priced holding's observed prices), each holding's drawdown from the high of a
// look-back window, and the first day each holding was held. Drawdowns are kept until new quotes
// or a new build, first held days until a new build; level marks are computed on every call.
#include <memory>

#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

inline constexpr long DRAWDOWN_WINDOW_DAYS = 365;

// {"base", "dates", "total", "values", "prices"} over the last max(2, rows) calendar days.
Json level_marks(Engine& e, long rows = 3);
// Symbol -> {"pct", "peak", "peakPrice"} or null; a negative look-back counts as 0 (the whole history).
std::shared_ptr<const Json> holdings_drawdowns(Engine& e, long days = DRAWDOWN_WINDOW_DAYS);
// Symbol -> first day held ("YYYY-MM-DD"); symbols never held are absent.
std::shared_ptr<const Json> first_held_dates(Engine& e);

}  // namespace app::divuruvav
