#include "app/series/clock.hpp"

#include <ctime>

namespace app::series {

using namespace std::chrono;

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return time_point_cast<microseconds>(system_clock::now()); }

  Day today() const override {
    // localtime_r follows TZ and the machine's zone the way the desktop user sees the date.
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return make_day(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                    static_cast<unsigned>(tm.tm_mday));
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

FixedClock::FixedClock(Instant now, Day today)
    : micros_(now.time_since_epoch().count()), day_(today.time_since_epoch().count()) {}

Instant FixedClock::now() const { return Instant{microseconds{micros_.load()}}; }

Day FixedClock::today() const { return Day{days{day_.load()}}; }

void FixedClock::set(Instant now, Day today) {
  micros_.store(now.time_since_epoch().count());
  day_.store(today.time_since_epoch().count());
}

void FixedClock::advance_days(int n) {
  micros_.fetch_add(duration_cast<microseconds>(days{n}).count());
  day_.fetch_add(n);
}

}  // namespace app::series
