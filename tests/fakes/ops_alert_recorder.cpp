#include "fakes/ops_alert_recorder.hpp"

namespace qvfake {

AlertRecorder::AlertRecorder() {
  previous_ = app::ops_alert::set_sender([this](const app::ops_alert::Notice& n) {
    std::lock_guard lock(mutex_);
    notices_.push_back(n);
    return true;
  });
}

AlertRecorder::~AlertRecorder() { app::ops_alert::set_sender(std::move(previous_)); }

std::vector<app::ops_alert::Notice> AlertRecorder::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

void AlertRecorder::clear() {
  std::lock_guard lock(mutex_);
  notices_.clear();
}

}  // namespace qvfake
