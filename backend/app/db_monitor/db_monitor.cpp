#include "app/db_monitor/db_monitor.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "app/db/engine.hpp"
#include "app/db/errors.hpp"

namespace app::db_monitor {

namespace {

std::mutex _lock;
std::map<std::string, std::shared_ptr<const app::db::Engine>> _engines;
std::map<OperationKey, OperationSample> _operations;
std::map<CountKey, std::int64_t> _errors;
std::map<CountKey, std::int64_t> _retries;

bool known_database(std::string_view d) {
  return std::find(DATABASES.begin(), DATABASES.end(), d) != DATABASES.end();
}

}  // namespace

void install(const std::shared_ptr<const app::db::Engine>& engine, std::string_view database) {
  if (!known_database(database)) throw std::invalid_argument("unknown database label");
  {
    std::lock_guard lock(_lock);
    _engines[std::string(database)] = engine;
  }
  // Hooks are added once per engine; a second label does not move them.
  engine->mark_monitored(database);
}

std::string_view classify(std::string_view statement) {
  std::size_t b = 0;
  while (b < statement.size() && std::isspace(static_cast<unsigned char>(statement[b]))) ++b;
  std::string prefix(statement.substr(b, 32));
  for (auto& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string trimmed = prefix;
  while (!trimmed.empty() && (trimmed.back() == ';' || trimmed.back() == ' ')) trimmed.pop_back();
  if (trimmed == "BEGIN IMMEDIATE") return "lock_wait";
  std::size_t e = 0;
  while (e < prefix.size() && !std::isspace(static_cast<unsigned char>(prefix[e]))) ++e;
  std::string_view token(prefix.data(), e);
  if (token == "SELECT" || token == "WITH" || token == "EXPLAIN") return "read";
  if (token == "INSERT" || token == "UPDATE" || token == "DELETE" || token == "REPLACE") return "write";
  return "other";
}

std::string error_kind(const std::exception& error) {
  int code = 0;
  if (auto db = dynamic_cast<const app::db::DatabaseError*>(&error); db && db->dialect() == app::db::Dialect::sqlite)
    code = db->code();
  switch (code & 255) {
    case 5: case 6: return "busy";
    case 13: return "full";
    case 8: return "readonly";
    case 10: return "io";
    case 11: case 26: return "corrupt";
    default: return "other";
  }
}

void observe(std::string_view database, std::string_view operation, double seconds,
             const std::exception* error) {
  if (!known_database(database)) return;
  if (std::find(OPERATIONS.begin(), OPERATIONS.end(), operation) == OPERATIONS.end()) return;
  if (!(seconds >= 0.0)) seconds = 0.0;
  std::lock_guard lock(_lock);
  auto& sample = _operations[OperationKey{std::string(database), std::string(operation), error ? "error" : "ok"}];
  sample.count += 1;
  sample.sum += seconds;
  for (std::size_t i = 0; i < BUCKETS.size(); ++i)
    if (seconds <= BUCKETS[i]) sample.buckets[i] += 1;
  if (error) _errors[CountKey{std::string(database), error_kind(*error)}] += 1;
}

void _observe(std::string_view database, std::string_view operation, double seconds,
              const std::exception* error) noexcept {
  try {
    observe(database, operation, seconds, error);
  } catch (...) {
  }
}

void retry(std::string_view database, std::string_view outcome) {
  if (!known_database(database)) return;
  if (outcome != "retry" && outcome != "recovered" && outcome != "exhausted") return;
  std::lock_guard lock(_lock);
  _retries[CountKey{std::string(database), std::string(outcome)}] += 1;
}

void record_retry(std::string_view database, std::string_view outcome) noexcept {
  try {
    retry(database, outcome);
  } catch (...) {
  }
}

MeterSnapshot meter_snapshot() {
  std::lock_guard lock(_lock);
  return MeterSnapshot{_operations, _errors, _retries};
}

void clear_meter() {
  std::lock_guard lock(_lock);
  _operations.clear();
  _errors.clear();
  _retries.clear();
}

std::map<std::string, std::shared_ptr<const app::db::Engine>> engines() {
  std::lock_guard lock(_lock);
  return _engines;
}

}  // namespace app::db_monitor
