#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/db_monitor/collector.hpp"
#include "app/core/metrics.hpp"
#include "dbmonitor/monitor_fixture.hpp"

namespace mon = app::db_monitor;
using nlohmann::ordered_json;

namespace {

std::string render(mon::MeterSnapshot meter, ordered_json snap) {
  app::metrics::Registry registry;
  registry.register_collector(std::make_shared<mon::Collector>([meter] { return meter; }, [snap] { return snap; }));
  return registry.render();
}

}  // namespace

TEST(DbMonitorExposition, FamiliesFromMeterAndSnapshot) {
  mon::MeterSnapshot meter;
  montest::observe(meter, "divuruvav", "read", 0.03);
  meter.errors[{"social", "busy"}] = 2;
  meter.errors[{"divuruvav", "io"}] = 1;
  meter.retries[{"divuruvav", "retry"}] = 3;
  ordered_json snap = ordered_json::parse(R"({
    "sampled_at": 1700000000.25,
    "databases": {
      "divuruvav": {"disk_free_bytes": 500, "disk_total_bytes": 1000, "file_bytes": 4096, "wal_bytes": 0,
                    "read_ok": true, "write_ok": true, "error": null, "duration_seconds": 0.002},
      "social": {"read_ok": false, "write_ok": false, "error": "unsupported"}},
    "resources": {"memory_used_ratio": 0.42},
    "age_seconds": 1.0, "stale": false, "ready": true,
    "alerts": [{"database": "divuruvav", "signal": "disk", "state": "warning"},
               {"database": "host", "signal": "memory", "state": "critical"}]})");
  std::string labels = R"({database="divuruvav",operation="read",outcome="ok")";
  std::string expected =
      "# HELP divuruvav_db_operation_seconds SQL cursor execution and DBAPI commit duration (not result fetching)\n"
      "# TYPE divuruvav_db_operation_seconds histogram\n";
  const std::pair<const char*, const char*> buckets[] = {
      {"0.005", "0.0"}, {"0.01", "0.0"}, {"0.025", "0.0"}, {"0.05", "1.0"}, {"0.1", "1.0"}, {"0.25", "1.0"},
      {"0.5", "1.0"},   {"1.0", "1.0"},  {"2.5", "1.0"},   {"5.0", "1.0"},  {"10.0", "1.0"}, {"+Inf", "1.0"}};
  for (auto [le, n] : buckets)
    expected += "divuruvav_db_operation_seconds_bucket" + labels + ",le=\"" + le + "\"} " + n + "\n";
  expected += "divuruvav_db_operation_seconds_count" + labels + "} 1.0\n";
  expected += "divuruvav_db_operation_seconds_sum" + labels + "} 0.03\n";
  expected += R"(# HELP divuruvav_db_errors Database errors since process start
# TYPE divuruvav_db_errors counter
divuruvav_db_errors_total{database="divuruvav",kind="io"} 1.0
divuruvav_db_errors_total{database="social",kind="busy"} 2.0
# HELP divuruvav_db_write_retries Database write_retries since process start
# TYPE divuruvav_db_write_retries counter
divuruvav_db_write_retries_total{database="divuruvav",outcome="retry"} 3.0
# HELP divuruvav_db_monitor_sample_timestamp_seconds Last completed monitor sample, zero before first sample
# TYPE divuruvav_db_monitor_sample_timestamp_seconds gauge
divuruvav_db_monitor_sample_timestamp_seconds 1700000000.25
# HELP divuruvav_db_monitor_ready Fresh read and commit checks pass
# TYPE divuruvav_db_monitor_ready gauge
divuruvav_db_monitor_ready 1.0
# HELP divuruvav_db_read_ok Database monitor read_ok
# TYPE divuruvav_db_read_ok gauge
divuruvav_db_read_ok{database="divuruvav"} 1.0
divuruvav_db_read_ok{database="social"} 0.0
# HELP divuruvav_db_write_ok Database monitor write_ok
# TYPE divuruvav_db_write_ok gauge
divuruvav_db_write_ok{database="divuruvav"} 1.0
divuruvav_db_write_ok{database="social"} 0.0
# HELP divuruvav_db_duration_seconds Database monitor duration_seconds
# TYPE divuruvav_db_duration_seconds gauge
divuruvav_db_duration_seconds{database="divuruvav"} 0.002
# HELP divuruvav_db_disk_free_bytes Database monitor disk_free_bytes
# TYPE divuruvav_db_disk_free_bytes gauge
divuruvav_db_disk_free_bytes{database="divuruvav"} 500.0
# HELP divuruvav_db_disk_total_bytes Database monitor disk_total_bytes
# TYPE divuruvav_db_disk_total_bytes gauge
divuruvav_db_disk_total_bytes{database="divuruvav"} 1000.0
# HELP divuruvav_db_data_file_bytes Database monitor file_bytes
# TYPE divuruvav_db_data_file_bytes gauge
divuruvav_db_data_file_bytes{database="divuruvav"} 4096.0
# HELP divuruvav_db_wal_bytes Database monitor wal_bytes
# TYPE divuruvav_db_wal_bytes gauge
divuruvav_db_wal_bytes{database="divuruvav"} 0.0
# HELP divuruvav_db_host_memory_used_ratio Linux/cgroup measured memory_used_ratio
# TYPE divuruvav_db_host_memory_used_ratio gauge
divuruvav_db_host_memory_used_ratio 0.42
# HELP divuruvav_db_alert Active database alarm state (1 warning, 2 critical)
# TYPE divuruvav_db_alert gauge
divuruvav_db_alert{database="divuruvav",signal="disk"} 1.0
divuruvav_db_alert{database="host",signal="memory"} 2.0
)";
  EXPECT_EQ(render(meter, snap), expected);
}

TEST(DbMonitorExposition, BeforeAnythingRanEveryFixedFamilyIsEmpty) {
  montest::Harness h;
  auto text = render({}, h.make()->snapshot(1000));
  std::string samples, families;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) families += line.substr(7, line.find(' ', 7) - 7) + " ";
    else if (line[0] != '#') samples += line + "\n";
  }
  EXPECT_EQ(families,
            "divuruvav_db_operation_seconds divuruvav_db_errors divuruvav_db_write_retries "
            "divuruvav_db_monitor_sample_timestamp_seconds divuruvav_db_monitor_ready divuruvav_db_read_ok "
            "divuruvav_db_write_ok divuruvav_db_duration_seconds divuruvav_db_disk_free_bytes "
            "divuruvav_db_disk_total_bytes divuruvav_db_data_file_bytes divuruvav_db_wal_bytes divuruvav_db_alert ");
  EXPECT_EQ(samples,
            "divuruvav_db_monitor_sample_timestamp_seconds 0.0\n"
            "divuruvav_db_monitor_ready 0.0\n");
}

TEST(DbMonitorExposition, OwnMetricsRenderInRegistrationOrder) {
  app::metrics::Registry registry;
  auto jobs = registry.counter("qv_jobs", "Jobs run", {"queue"});
  auto depth = registry.gauge("qv_depth", "Queue depth\\now");
  auto latency = registry.histogram("qv_latency_seconds", "Latency", {}, {0.1, 1});
  jobs->inc({"a\"b\\c\nd"});
  jobs->inc({"a\"b\\c\nd"}, 2);
  depth->set(1e16);
  latency->observe({}, 0.1);
  latency->observe({}, 5);
  EXPECT_EQ(registry.render(), R"(# HELP qv_jobs Jobs run
# TYPE qv_jobs counter
qv_jobs_total{queue="a\"b\\c\nd"} 3.0
# HELP qv_depth Queue depth\\now
# TYPE qv_depth gauge
qv_depth 1.0e+16
# HELP qv_latency_seconds Latency
# TYPE qv_latency_seconds histogram
qv_latency_seconds_bucket{le="0.1"} 1.0
qv_latency_seconds_bucket{le="1.0"} 1.0
qv_latency_seconds_bucket{le="+Inf"} 2.0
qv_latency_seconds_count 2.0
qv_latency_seconds_sum 5.1
)");
}

TEST(DbMonitorExposition, RegistryRefusesBadNamesAndLabels) {
  app::metrics::Registry registry;
  auto jobs = registry.counter("qv_jobs", "Jobs", {"queue"});
  EXPECT_THROW(registry.gauge("qv_jobs", "again"), std::invalid_argument);
  EXPECT_THROW(registry.gauge("9lives", "bad"), std::invalid_argument);
  EXPECT_THROW(registry.gauge("qv_x", "bad", {"__reserved"}), std::invalid_argument);
  EXPECT_THROW(registry.gauge("qv_y", "bad", {"le"}), std::invalid_argument);
  EXPECT_THROW(jobs->inc({}), std::invalid_argument);
  EXPECT_THROW(jobs->inc({"q"}, -1), std::invalid_argument);
}
