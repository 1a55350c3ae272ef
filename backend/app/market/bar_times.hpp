#pragma once
// Placing the time stamps of a quote-provider answer on its exchange's clock: the calendar day of
// a bar and its start written as ISO 8601 with the exchange's UTC offset at that instant. The
// answer's IANA zone is used when the time-zone database knows it (so offsets follow summer time),
// else the fixed UTC offset the answer states, else UTC.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/series/calendar.hpp"

namespace app::market {

class AnswerClock {
 public:
  // From a chart answer's `meta` block (`exchangeTimezoneName`, `gmtoffset`); anything else is UTC.
  explicit AnswerClock(const nlohmann::json& meta);
  // Seconds east of UTC at the instant.
  std::int64_t offset_at(std::int64_t epoch_seconds) const;
  series::Day day_of(std::int64_t epoch_seconds) const;
  // "YYYY-MM-DDTHH:MM:SS+HH:MM".
  std::string iso_of(std::int64_t epoch_seconds) const;

 private:
  const void* zone_ = nullptr;  // date::time_zone, kept out of this header
  std::int64_t offset_ = 0;
};

// Instants the calendar can place (years 1900 to 9999); others are refused by the readers.
inline constexpr std::int64_t MIN_BAR_TS = -2208988800LL;
inline constexpr std::int64_t MAX_BAR_TS = 253402300799LL;

}  // namespace app::market
