#pragma once
// The one place that reads the system clock. Market data, the engine, the views and the analyses
// take a `const Clock&` for the wall time and for the local today, so that a test can fix the day
// (and move it) without waiting for midnight.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "app/series/calendar.hpp"

namespace app::series {

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, UTC.
  virtual Instant now() const = 0;
  // The local calendar date (the machine's zone, TZ honoured).
  virtual Day today() const = 0;
};

// The system clock; lives for the whole process.
const Clock& system_clock();

// A clock that says what it is told; readable from any thread while a test moves it.
class FixedClock final : public Clock {
 public:
  FixedClock(Instant now, Day today);
  Instant now() const override;
  Day today() const override;
  void set(Instant now, Day today);
  // Moves both the wall time and the local today by whole days.
  void advance_days(int days);

 private:
  std::atomic<std::int64_t> micros_;
  std::atomic<std::int64_t> day_;
};

}  // namespace app::series
