#include "fakes/recording_clock.hpp"

#include <algorithm>

namespace qvtest {

struct RecordingClock::Source : app::connectors::TimeSource {
  mutable std::mutex mu;
  double t = 0;
  std::vector<double> waits;
  double now() override {
    std::lock_guard l(mu);
    return t;
  }
  void sleep(double seconds) override {
    std::lock_guard l(mu);
    waits.push_back(seconds);
    if (seconds > 0) t += seconds;
  }
};

RecordingClock::RecordingClock(double start) : source_(std::make_shared<Source>()) {
  source_->t = start;
  previous_ = app::connectors::set_time_source(source_);
}

RecordingClock::~RecordingClock() { app::connectors::set_time_source(previous_); }

double RecordingClock::now() const { return source_->now(); }

void RecordingClock::set_now(double seconds) {
  std::lock_guard l(source_->mu);
  source_->t = seconds;
}

std::vector<double> RecordingClock::waits() const {
  std::lock_guard l(source_->mu);
  return source_->waits;
}

std::vector<double> RecordingClock::waits_except(const std::vector<double>& pauses) const {
  std::vector<double> out;
  for (double w : waits())
    if (std::find(pauses.begin(), pauses.end(), w) == pauses.end()) out.push_back(w);
  return out;
}

void RecordingClock::clear() {
  std::lock_guard l(source_->mu);
  source_->waits.clear();
}

}  // namespace qvtest
