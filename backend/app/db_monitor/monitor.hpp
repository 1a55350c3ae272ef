#pragma once
// Database health evaluation. One sampling pass measures every database registered with the
// statement meter (volume headroom, file and write-ahead-log sizes, a readiness probe), the
// meter's statement counters since the previous pass and the host's CPU and memory use, turns
// them into named signals ("ok", "warning" or "critical"), debounces each signal and hands every
// state change that survives the debouncing to the operator-alert service. The last complete pass
// is kept as a snapshot for the health routes and the metrics exposition.
//
// Times are wall-clock seconds since the epoch as real numbers. Every operation that takes an
// optional `now` reads the monitor's clock once when it is not given.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/db_monitor/db_monitor.hpp"
#include "app/db_monitor/config.hpp"
#include "app/db_monitor/resources.hpp"

namespace app::db_monitor {

using EngineMap = std::map<std::string, std::shared_ptr<const app::db::Engine>>;

// Where a monitor takes its measurements; every member left empty means the process's own source
// (the wall clock, the meter's engine registry, the meter's counters, /proc and /sys/fs/cgroup).
struct Sources {
  std::function<double()> clock;
  std::function<EngineMap()> engines;
  std::function<MeterSnapshot()> meter;
  std::optional<Resources> resources;
};

class Monitor {
 public:
  // Without a config the settings come from the environment (Config::environment()).
  explicit Monitor(std::optional<Config> config = std::nullopt, Sources sources = {});

  const Config config;

  // One complete pass; replaces the latest sample at its end. Errors propagate (the pass then
  // leaves the latest sample as it was).
  void sample(std::optional<double> now = std::nullopt);

  // Feeds one observation into the alarm state machine; true when it sent an operator notice.
  bool signal(const std::string& database, const std::string& signal, const std::string& state,
              const std::string& detail, std::optional<double> now = std::nullopt,
              const nlohmann::ordered_json& metrics = nlohmann::ordered_json::object());

  // Deep copy of the latest pass with "age_seconds", "stale", "ready" and "alerts" added; keys in
  // the order sampled_at, databases, resources, age_seconds, stale, ready, alerts. Absent times
  // are null. Safe from any thread.
  nlohmann::ordered_json snapshot(std::optional<double> now = std::nullopt) const;

  void evaluate_storage(const std::string& database, const nlohmann::ordered_json& data, double now);
  void evaluate_operations(double now);
  void evaluate_resources(const nlohmann::ordered_json& data, double now);

  double now() const { return clock_(); }

 private:
  struct SignalState {
    std::string candidate;
    double since;
    std::string active = "ok";
  };
  struct Notice;
  std::optional<Notice> _signal(const std::string& database, const std::string& signal,
                                const std::string& state, const std::string& detail, double now,
                                const nlohmann::ordered_json& metrics);

  std::function<double()> clock_;
  std::function<EngineMap()> engines_;
  std::function<MeterSnapshot()> meter_;
  Resources resources_;
  // Signal states in creation order, and their index by (label, signal name).
  std::vector<std::pair<std::pair<std::string, std::string>, SignalState>> states_;
  std::map<std::pair<std::string, std::string>, std::size_t> state_index_;
  std::map<std::string, double> last_alert_;
  MeterSnapshot previous_;
  nlohmann::ordered_json latest_;
  mutable std::mutex lock_;
};

}  // namespace app::db_monitor
