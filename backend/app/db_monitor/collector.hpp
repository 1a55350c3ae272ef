#pragma once
// Metrics of the database layer for the hosted server's registry: statement latency histogram,
// error and write-retry counters, the monitor's probe results, host resource use and active
// alarms. Holds no state: every collection reads a fresh copy of the meter and of the monitor's
// snapshot. On the desktop no registry collects it.
#include <functional>

#include <nlohmann/json.hpp>

#include "app/db_monitor/db_monitor.hpp"
#include "app/core/metrics.hpp"

namespace app::db_monitor {

class Collector : public app::metrics::Collector {
 public:
  // Empty sources mean the process's meter (meter_snapshot) and monitor (snapshot).
  explicit Collector(std::function<MeterSnapshot()> meter = {},
                     std::function<nlohmann::ordered_json()> snapshot = {});

  void collect(const std::function<void(app::metrics::Family&&)>& emit) override;

 private:
  std::function<MeterSnapshot()> meter_;
  std::function<nlohmann::ordered_json()> snapshot_;
};

}  // namespace app::db_monitor
