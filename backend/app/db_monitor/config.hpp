#pragma once
// Settings of the database monitor: sampling interval, debounce and cooldown times and the
// thresholds of its signals, each overridable by an environment variable "DB_MONITOR_" followed by
// the field name in upper case. Bad overrides never fail: they fall back to the default, and
// values outside a field's range are clamped.
#include <string>

namespace app::db_monitor {

struct Config {
  double interval_seconds = 60;
  double sustain_seconds = 180;
  double recovery_seconds = 120;
  double cooldown_seconds = 3600;
  double disk_warning_ratio = 0.2;
  double disk_critical_ratio = 0.1;
  double disk_warning_bytes = 134217728;   // 128 MiB
  double disk_critical_bytes = 67108864;   // 64 MiB
  double wal_warning_bytes = 268435456;    // 256 MiB
  double cpu_warning_ratio = 0.85;
  double memory_warning_ratio = 0.85;
  double memory_critical_ratio = 0.95;

  // The defaults with the environment's overrides applied; warning thresholds are then ordered
  // against their critical partners (disk warnings raised, the memory warning lowered).
  static Config environment();
};

// The environment variable `name` read as a number and clamped into [minimum, maximum]; `fallback`
// when it is unset, not a number or not finite.
double _number(const std::string& name, double fallback, double minimum, double maximum);

}  // namespace app::db_monitor
