#pragma once
// Moving series between calendars and looking into them by day: exact reindexing, alignment with
// forward then backward fill (exchange rates onto the days of an amount series), as-of lookups,
// slicing by dates, dropping missing values, boolean masks and their runs, weekly and month-end
// samples, thinning for charts, and the relative deviation of two histories.
#include <optional>
#include <span>
#include <vector>

#include "app/series/series.hpp"

namespace app::series {

// --- calendars -------------------------------------------------------------------------------------

// Exact reindex: the value of each day of the target where the source has that day, else missing.
DaySeries reindex(const DaySeries& s, Day first, Day last);
DaySeries reindex(const SparseSeries& s, Day first, Day last);
SparseSeries reindex(const SparseSeries& s, std::span<const Day> days);
// Every day of the dense series as a row (missing values kept).
SparseSeries to_sparse(const DaySeries& s);
// The sparse series on the consecutive days from its first to its last day, exactly.
DaySeries to_dense(const SparseSeries& s);

// Inclusive date slices; an absent bound is open.
DaySeries slice(const DaySeries& s, std::optional<Day> from, std::optional<Day> to);
SparseSeries slice(const SparseSeries& s, std::optional<Day> from, std::optional<Day> to);

SparseSeries dropna(const DaySeries& s);
SparseSeries dropna(const SparseSeries& s);

// --- alignment -------------------------------------------------------------------------------------

// The source's values carried onto the target days: the source is extended to the union of both
// day sets, filled forward (each day takes the latest known value on or before it), cut to the
// target days and filled backward there (target days before the first known value take the value of
// the next target day). Only NaN counts as unknown.
std::vector<double> align_ffill_bfill(const SparseSeries& source, std::span<const Day> target);
DaySeries align_to(const SparseSeries& source, const DaySeries& target);
SparseSeries align_to(const SparseSeries& source, const SparseSeries& target);

// The sorted union of the days of all series.
std::vector<Day> union_days(std::span<const SparseSeries* const> parts);
// Every series on the union of all their days, filled forward then backward; the results share one
// day index.
std::vector<SparseSeries> align_union(std::span<const SparseSeries* const> parts);

// --- as-of -------------------------------------------------------------------------------------------

// The last finite value (neither NaN nor infinite) on or before `upto` (no limit when absent).
std::optional<double> last_finite(const SparseSeries& s, std::optional<Day> upto = std::nullopt);
std::optional<double> last_finite(const DaySeries& s, std::optional<Day> upto = std::nullopt);
// The last finite value in the `max_days` days up to and including `when`; when there is none, the
// last finite value of the whole series, whatever its day; nullopt when the series has none.
std::optional<double> asof(const SparseSeries& s, Day when, int max_days);

// --- masks -------------------------------------------------------------------------------------------

using Mask = std::vector<bool>;

// Comparisons with a missing value are false, as the data-frame comparisons are.
template <class Pred> Mask mask(std::span<const double> v, Pred pred) {
  Mask out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = !is_missing(v[i]) && pred(v[i]);
  return out;
}

// A run of consecutive true positions.
struct Run {
  std::size_t begin = 0;
  std::size_t length = 0;
  bool operator==(const Run&) const = default;
};
std::vector<Run> runs(const Mask& m);

// The rows where the mask is true; std::invalid_argument when the lengths differ.
SparseSeries select(const DaySeries& s, const Mask& m);
SparseSeries select(const SparseSeries& s, const Mask& m);

// --- samples -------------------------------------------------------------------------------------------

// The last non-missing value of each Saturday-to-Friday week, labelled with its Friday; every week from
// the first to the last is present, missing when it holds no value.
SparseSeries weekly_friday_last(const SparseSeries& s);
SparseSeries weekly_friday_last(const DaySeries& s);
// The same per calendar month, labelled with the month's last day.
SparseSeries month_end_last(const SparseSeries& s);
SparseSeries month_end_last(const DaySeries& s);

// Positions kept when thinning n points with a step: `FromFirst` keeps 0, step, 2 step, ... and
// then n - 1 when `keep_last` and it was not reached; `FromLast` keeps n - 1, n - 1 - step, ... and
// returns them ascending. A step of 0 counts as 1.
enum class ThinFrom { First, Last };
std::vector<std::size_t> thin_positions(std::size_t n, std::size_t step, ThinFrom from, bool keep_last = false);
SparseSeries take(const DaySeries& s, std::span<const std::size_t> positions);
SparseSeries take(const SparseSeries& s, std::span<const std::size_t> positions);

// --- comparison ------------------------------------------------------------------------------------------

// |value - reference| / |reference| over the days both hold a finite value (the last `last_n` such days
// when given); days whose deviation is not finite (a zero reference) are left out. The median of an
// even count is the mean of the two middle values. nullopt when no day is left.
struct Deviation {
  std::size_t n = 0;
  double max = 0.0;
  double median = 0.0;
};
std::optional<Deviation> relative_deviation(const SparseSeries& value, const SparseSeries& reference,
                                            std::optional<std::size_t> last_n = std::nullopt);

}  // namespace app::series
