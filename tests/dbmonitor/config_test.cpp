#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/db_monitor/config.hpp"
#include "db/db_fixture.hpp"

namespace mon = app::db_monitor;

TEST(DbMonitorConfig, EnvironmentOverridesAreParsedClampedAndOrdered) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    double mon::Config::*field;
    double expected;
  };
  const Case cases[] = {
      {{{"DB_MONITOR_INTERVAL_SECONDS", "5"}}, &mon::Config::interval_seconds, 10},
      {{{"DB_MONITOR_INTERVAL_SECONDS", "abc"}}, &mon::Config::interval_seconds, 60},
      {{{"DB_MONITOR_INTERVAL_SECONDS", ""}}, &mon::Config::interval_seconds, 60},
      {{{"DB_MONITOR_INTERVAL_SECONDS", "nan"}}, &mon::Config::interval_seconds, 60},
      {{{"DB_MONITOR_INTERVAL_SECONDS", "inf"}}, &mon::Config::interval_seconds, 60},
      {{{"DB_MONITOR_INTERVAL_SECONDS", " 1e3 "}}, &mon::Config::interval_seconds, 1000},
      {{{"DB_MONITOR_COOLDOWN_SECONDS", "1e20"}}, &mon::Config::cooldown_seconds, 1099511627776.0},
      {{{"DB_MONITOR_DISK_WARNING_RATIO", "1.5"}}, &mon::Config::disk_warning_ratio, 1},
      {{{"DB_MONITOR_DISK_WARNING_RATIO", "-2"}}, &mon::Config::disk_warning_ratio, 0.1},
      {{{"DB_MONITOR_DISK_WARNING_RATIO", "0.05"}}, &mon::Config::disk_warning_ratio, 0.1},
      {{{"DB_MONITOR_DISK_CRITICAL_RATIO", "0.3"}}, &mon::Config::disk_warning_ratio, 0.3},
      {{{"DB_MONITOR_DISK_CRITICAL_RATIO", "0.3"}}, &mon::Config::disk_critical_ratio, 0.3},
      {{{"DB_MONITOR_MEMORY_WARNING_RATIO", "0.99"}}, &mon::Config::memory_warning_ratio, 0.95},
      {{{"DB_MONITOR_MEMORY_WARNING_RATIO", "0.97"}}, &mon::Config::memory_critical_ratio, 0.95},
      {{{"DB_MONITOR_CPU_WARNING_RATIO", "2"}}, &mon::Config::cpu_warning_ratio, 1},
      {{{"DB_MONITOR_DISK_CRITICAL_BYTES", "200000000"}}, &mon::Config::disk_warning_bytes, 200000000},
      {{{"DB_MONITOR_WAL_WARNING_BYTES", "1000"}}, &mon::Config::wal_warning_bytes, 1000},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<dbtest::EnvVar>> env;
    for (auto [name, value] : c.env) env.push_back(std::make_unique<dbtest::EnvVar>(name, value));
    EXPECT_DOUBLE_EQ(mon::Config::environment().*c.field, c.expected) << c.env.front().first << "=" << c.env.front().second;
  }
}
