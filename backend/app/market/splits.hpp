#pragma once
// Split events of a history frame, and whether a day lies within a few calendar days of one.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"
#include "app/series/calendar.hpp"
#include "app/series/table.hpp"

namespace app::market {

struct SplitEvent {
  series::Day date;                      // the row that carries the split
  double ratio = 0.0;                    // new shares per old share
  std::optional<double> priceBefore;     // last unadjusted close before the day, 4 decimals
  std::optional<double> priceAfter;      // first unadjusted close on the day or later, 4 decimals
  // {"date", "ratio", "priceBefore", "priceAfter"}, absent prices as null.
  nlohmann::ordered_json to_json() const;
};

// The events in day order; none for an empty frame or one without `split`.
std::vector<SplitEvent> split_events(const series::DatedTable* df);

// True when some event's day is at most `days` calendar days from `when`.
bool near_split(std::span<const SplitEvent> events, series::Day when, int days = SPLIT_FOLD_DAYS);
// The same over a list that mixes event records (day under "date"), arrays whose first element is
// the day, and plain day texts ("YYYY-MM-DD", a time of day may follow after "T" or a blank).
// Entries without a readable day are skipped; null is no list. std::invalid_argument when `when`
// cannot be read as a day.
bool near_split(const nlohmann::ordered_json& events, std::string_view when, int days = SPLIT_FOLD_DAYS);

// The day of a day text or time-stamp text as `near_split` reads it.
std::optional<series::Day> read_day_text(std::string_view text);

}  // namespace app::market
