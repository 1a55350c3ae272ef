#pragma once
// Host resource sampler: how busy the machine or container that runs the service is, from the
// kernel's /proc files and the service's own cgroup v2 files. CPU shares describe the time since
// the previous successful reading of the same counters; where a container limit applies, the
// container figure wins when it is the higher one. Missing or malformed files quietly yield
// nothing, so on a system without them every sample is empty. Used from one thread only.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app::db_monitor {

class Resources {
 public:
  // `monotonic` gives seconds on a monotonic clock (the steady clock unless a test supplies one).
  explicit Resources(std::string proc = "/proc", std::string cgroup = "/sys/fs/cgroup",
                     std::function<double()> monotonic = {});

  // Up to three members, in the order they were first measured: "cpu_busy_ratio",
  // "cpu_iowait_ratio" (host only) and "memory_used_ratio". CPU shares are clamped to [0, 1].
  nlohmann::ordered_json sample();

  struct HostCpu {
    long long total;
    long long idle;  // idle plus I/O wait
    long long iowait;
  };
  struct GroupCpu {
    double clock;
    double used;  // CPU seconds of the control group
  };
  const std::optional<HostCpu>& previous() const { return previous_; }
  const std::optional<GroupCpu>& previous_cgroup() const { return previous_cgroup_; }

 private:
  void host_cpu(nlohmann::ordered_json& out);
  void host_memory(nlohmann::ordered_json& out);
  void group_memory(nlohmann::ordered_json& out);
  void group_cpu(nlohmann::ordered_json& out);

  std::string proc_;
  std::string cgroup_;
  std::function<double()> monotonic_;
  std::optional<HostCpu> previous_;
  std::optional<GroupCpu> previous_cgroup_;
};

}  // namespace app::db_monitor
