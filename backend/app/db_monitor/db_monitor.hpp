#pragma once
// Database operation meter: times every statement and commit that runs on a monitored engine,
// sorts it into an operation kind and keeps process-wide totals in memory (a latency histogram per
// (database, operation, outcome), failed operations per (database, error kind), write-retry
// outcomes per (database, outcome)). Only the labels in DATABASES are accepted. Recording never
// makes a statement or a commit fail.
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

namespace app::db {
class Engine;
}

namespace app::db_monitor {

inline constexpr std::array<std::string_view, 2> DATABASES{"divuruvav", "social"};
inline constexpr std::array<std::string_view, 5> OPERATIONS{"read", "write", "commit", "lock_wait",
                                                            "other"};
inline constexpr std::array<double, 12> BUCKETS{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5,
                                               5.0,   10.0, std::numeric_limits<double>::infinity()};

struct OperationSample {
  std::int64_t count = 0;
  double sum = 0.0;
  std::array<std::int64_t, 12> buckets{};  // cumulative: entry i counts durations <= BUCKETS[i]
};

using OperationKey = std::tuple<std::string, std::string, std::string>;  // database, operation, outcome
using CountKey = std::pair<std::string, std::string>;  // (database, error kind | retry outcome)

struct MeterSnapshot {
  std::map<OperationKey, OperationSample> operations;
  std::map<CountKey, std::int64_t> errors;
  std::map<CountKey, std::int64_t> retries;
};

// Hooks `engine` under `database`; throws std::invalid_argument("unknown database label").
void install(const std::shared_ptr<const app::db::Engine>& engine, std::string_view database);

// Records one finished operation; unknown labels or kinds are ignored. `error` null means success.
void observe(std::string_view database, std::string_view operation, double seconds,
             const std::exception* error = nullptr);
// Same, swallowing any failure (what the statement hooks call).
void _observe(std::string_view database, std::string_view operation, double seconds,
              const std::exception* error = nullptr) noexcept;

// "busy", "full", "readonly", "io", "corrupt" or "other", from the SQLite code the error carries.
std::string error_kind(const std::exception& error);

// Operation kind of a statement text: "lock_wait", "read", "write" or "other".
std::string_view classify(std::string_view statement);

void retry(std::string_view database, std::string_view outcome);
void record_retry(std::string_view database, std::string_view outcome) noexcept;

MeterSnapshot meter_snapshot();

// Empties the statement meter (operation samples, error and retry counts); hooked engines stay
// registered and keep reporting. Used when the monitor is reset.
void clear_meter();

// The engine most recently installed under each label.
std::map<std::string, std::shared_ptr<const app::db::Engine>> engines();

}  // namespace app::db_monitor
