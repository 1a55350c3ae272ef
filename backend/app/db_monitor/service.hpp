#pragma once
// The monitor thread "database-monitor" and the module's public operations. The hosted server
// calls `start` once its databases are configured and `stop` at shut-down; the desktop calls
// neither, so there `snapshot` answers from a monitor that never sampled (stale, not ready).
// Monitoring is enabled when DB_MONITOR_ENABLED is exactly "1"; unset, it defaults to "1" when
// FLY_APP_NAME (set by the hosting platform) is non-empty.
#include <nlohmann/json.hpp>

#include "app/db_monitor/monitor.hpp"

namespace app::db_monitor {

inline constexpr const char* THREAD_NAME = "database-monitor";

// True when the environment enables monitoring.
bool enabled();

// Starts the monitor thread with a fresh Monitor (settings read from the environment again) when
// monitoring is enabled and no monitor thread is alive; otherwise does nothing.
void start();

// Asks the thread to end and waits at most one second for it.
void stop();

// The current monitor's snapshot, taken now.
nlohmann::ordered_json snapshot();

// Stops the thread, empties the statement meter and replaces the monitor by a new one (no alarm
// states, no sample); hooked engines stay registered.
void reset_for_tests();

// True while a monitor thread is alive (it may be finishing a sample after stop()).
bool running();

// The monitor that the thread and `snapshot` use now.
std::shared_ptr<Monitor> current_monitor();

// Tests replace how the module builds its monitors (empty restores `Monitor()`); takes effect at
// the next start or reset.
void set_monitor_factory_for_tests(std::function<std::shared_ptr<Monitor>()> factory);

}  // namespace app::db_monitor
