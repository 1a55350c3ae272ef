#include "app/db_monitor/config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/compat/numbers.hpp"

namespace app::db_monitor {

namespace {

constexpr double LIMIT = 1099511627776.0;  // 2**40

struct Field {
  const char* name;
  double Config::*member;
  double minimum;
  double maximum;
};

constexpr Field FIELDS[] = {
    {"INTERVAL_SECONDS", &Config::interval_seconds, 10, LIMIT},
    {"SUSTAIN_SECONDS", &Config::sustain_seconds, 0, LIMIT},
    {"RECOVERY_SECONDS", &Config::recovery_seconds, 0, LIMIT},
    {"COOLDOWN_SECONDS", &Config::cooldown_seconds, 0, LIMIT},
    {"DISK_WARNING_RATIO", &Config::disk_warning_ratio, 0, 1},
    {"DISK_CRITICAL_RATIO", &Config::disk_critical_ratio, 0, 1},
    {"DISK_WARNING_BYTES", &Config::disk_warning_bytes, 0, LIMIT},
    {"DISK_CRITICAL_BYTES", &Config::disk_critical_bytes, 0, LIMIT},
    {"WAL_WARNING_BYTES", &Config::wal_warning_bytes, 0, LIMIT},
    {"CPU_WARNING_RATIO", &Config::cpu_warning_ratio, 0, 1},
    {"MEMORY_WARNING_RATIO", &Config::memory_warning_ratio, 0, 1},
    {"MEMORY_CRITICAL_RATIO", &Config::memory_critical_ratio, 0, 1},
};

}  // namespace

double _number(const std::string& name, double fallback, double minimum, double maximum) {
  const char* text = std::getenv(name.c_str());
  if (!text) return fallback;
  auto value = app::compat::numbers::parse_float(text);
  if (!value || !std::isfinite(*value)) return fallback;
  return std::min(maximum, std::max(minimum, *value));
}

Config Config::environment() {
  Config c;
  for (const auto& f : FIELDS)
    c.*f.member = _number(std::string("DB_MONITOR_") + f.name, c.*f.member, f.minimum, f.maximum);
  c.disk_warning_ratio = std::max(c.disk_warning_ratio, c.disk_critical_ratio);
  c.disk_warning_bytes = std::max(c.disk_warning_bytes, c.disk_critical_bytes);
  c.memory_warning_ratio = std::min(c.memory_warning_ratio, c.memory_critical_ratio);
  return c;
}

}  // namespace app::db_monitor
