#pragma once
// Records every operator notice sent while it lives, in place of the real delivery channels.
#include <mutex>
#include <vector>

#include "app/core/ops_alert.hpp"

namespace qvfake {

class AlertRecorder {
 public:
  AlertRecorder();
  ~AlertRecorder();
  AlertRecorder(const AlertRecorder&) = delete;
  AlertRecorder& operator=(const AlertRecorder&) = delete;

  std::vector<app::ops_alert::Notice> notices() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<app::ops_alert::Notice> notices_;
  app::ops_alert::Sender previous_;
};

}  // namespace qvfake
