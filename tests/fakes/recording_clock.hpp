#pragma once
// A connector time source for tests: its clock starts where the test puts it and moves only when
// a connector waits, and every wait is recorded instead of slept. Installed for the life of the
// object.
//
//   qvtest::RecordingClock clock(1'700'000'000.0);
//   ... run a sync ...
//   EXPECT_EQ(clock.waits(), (std::vector<double>{4, 8}));
#include <memory>
#include <mutex>
#include <vector>

#include "app/connectors/base.hpp"

namespace qvtest {

class RecordingClock {
 public:
  explicit RecordingClock(double start_seconds = 1'700'000'000.0);
  ~RecordingClock();
  RecordingClock(const RecordingClock&) = delete;
  RecordingClock& operator=(const RecordingClock&) = delete;

  double now() const;
  void set_now(double seconds);
  // Every wait so far, in seconds, in order.
  std::vector<double> waits() const;
  // The waits other than the given pacing pauses (a connector's fixed pause before each request).
  std::vector<double> waits_except(const std::vector<double>& pauses) const;
  void clear();

 private:
  struct Source;
  std::shared_ptr<Source> source_;
  std::shared_ptr<app::connectors::TimeSource> previous_;
};

}  // namespace qvtest
