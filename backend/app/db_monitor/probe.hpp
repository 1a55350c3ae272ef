#pragma once
// Readiness probe of one SQLite database file: can it be read, and can a write transaction be
// committed on it, within a quarter of a second. It opens a connection of its own (never a pooled
// one), never creates the file, and keeps one row in the table `_qv_database_monitor` of the
// probed database. SQLite failures are classified into the result, never raised.
#include <optional>
#include <string>

namespace app::db_monitor {

struct ProbeResult {
  bool read_ok = false;
  bool write_ok = false;
  std::string error;  // "" or an error kind: "busy", "full", "readonly", "io", "corrupt", "other"
  double duration_seconds = 0.0;
};

inline constexpr double PROBE_BUDGET_SECONDS = 0.25;
inline constexpr int PROBE_BUSY_TIMEOUT_MS = 100;

ProbeResult probe(const std::string& path);

// "file:" URI of the absolute, link-resolved `path`, percent-encoded so that no character of the
// path can act as a URI query or fragment.
std::string file_uri(const std::string& path);

}  // namespace app::db_monitor
