#include "app/db_monitor/monitor.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>

#include "app/compat/numbers.hpp"
#include "app/db/engine.hpp"
#include "app/db_monitor/probe.hpp"
#include "app/core/ops_alert.hpp"

namespace app::db_monitor {

using nlohmann::ordered_json;

struct Monitor::Notice {
  app::ops_alert::Notice notice;
};

namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string fixed3(double x) { return app::compat::numbers::format_fixed(x, 3); }

std::size_t bucket_index(double bound) {
  auto it = std::find(BUCKETS.begin(), BUCKETS.end(), bound);
  return static_cast<std::size_t>(it - BUCKETS.begin());
}

std::int64_t count_of(const std::map<CountKey, std::int64_t>& m, const std::string& label,
                      const std::string& kind) {
  auto it = m.find(CountKey{label, kind});
  return it == m.end() ? 0 : it->second;
}

// Free and total bytes of the volume that holds `file`.
std::optional<std::pair<std::int64_t, std::int64_t>> volume_usage(const std::string& file) {
  std::string folder = std::filesystem::path(file).parent_path().string();
  if (folder.empty()) folder = ".";
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{
      static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize),
      static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize)};
}

}  // namespace

Monitor::Monitor(std::optional<Config> config_, Sources sources)
    : config(config_ ? *config_ : Config::environment()),
      clock_(sources.clock ? std::move(sources.clock) : std::function<double()>(wall_seconds)),
      engines_(sources.engines ? std::move(sources.engines) : std::function<EngineMap()>(engines)),
      meter_(sources.meter ? std::move(sources.meter) : std::function<MeterSnapshot()>(meter_snapshot)),
      resources_(sources.resources ? std::move(*sources.resources) : Resources()),
      latest_({{"sampled_at", nullptr},
               {"databases", ordered_json::object()},
               {"resources", ordered_json::object()}}) {}

void Monitor::sample(std::optional<double> now_) {
  double now = now_ ? *now_ : clock_();
  EngineMap registered = engines_();
  ordered_json result = {{"sampled_at", now},
                         {"databases", ordered_json::object()},
                         {"resources", resources_.sample()}};
  for (const auto& [label, engine] : registered) {
    const std::string& file = engine->database_path();
    if (!engine->is_file_database() || file.empty() || file == ":memory:") {
      ordered_json record = {{"read_ok", false}, {"write_ok", false}, {"error", "unsupported"}};
      signal(label, "readiness", "warning", "Read success: 0; commit success: 0; class: unsupported.", now,
             {{"read_ok", false}, {"write_ok", false}});
      result["databases"][label] = std::move(record);
      continue;
    }
    ordered_json record = ordered_json::object();
    if (auto usage = volume_usage(file)) {
      record["disk_free_bytes"] = usage->first;
      record["disk_total_bytes"] = usage->second;
    }
    for (auto [suffix, key] : {std::pair<const char*, const char*>{"", "file_bytes"}, {"-wal", "wal_bytes"}}) {
      std::error_code ec;
      auto size = std::filesystem::file_size(file + suffix, ec);
      if (!ec) record[key] = static_cast<std::int64_t>(size);
      else if (ec == std::errc::no_such_file_or_directory && std::string(key) == "wal_bytes") record[key] = 0;
    }
    evaluate_storage(label, record, now);
    ProbeResult p = probe(file);
    record["read_ok"] = p.read_ok;
    record["write_ok"] = p.write_ok;
    if (!p.error.empty()) record["error"] = p.error;
    else record["error"] = nullptr;
    record["duration_seconds"] = p.duration_seconds;
    bool ready = p.read_ok && p.write_ok;
    bool severe = p.error == "full" || p.error == "readonly" || p.error == "io" || p.error == "corrupt";
    std::string detail = std::string("Read success: ") + (p.read_ok ? "1" : "0") +
                         "; commit success: " + (p.write_ok ? "1" : "0") +
                         "; class: " + (p.error.empty() ? "ok" : p.error) + ".";
    signal(label, "readiness", ready ? "ok" : severe ? "critical" : "warning", detail, now,
           {{"read_ok", p.read_ok}, {"write_ok", p.write_ok}, {"duration_seconds", p.duration_seconds}});
    result["databases"][label] = std::move(record);
  }
  evaluate_operations(now);
  evaluate_resources(result["resources"], now);
  signal("host", "monitor", "ok", "Database monitoring completed a sample.", now);
  std::lock_guard guard(lock_);
  latest_ = std::move(result);
}

void Monitor::evaluate_storage(const std::string& database, const ordered_json& data, double now) {
  if (data.contains("disk_free_bytes") && data.contains("disk_total_bytes") &&
      data["disk_total_bytes"].get<std::int64_t>() != 0) {
    auto free = data["disk_free_bytes"].get<std::int64_t>();
    auto total = data["disk_total_bytes"].get<std::int64_t>();
    double ratio = static_cast<double>(free) / static_cast<double>(total);
    double freed = static_cast<double>(free);
    std::string state = "ok";
    if (ratio < config.disk_critical_ratio || freed < config.disk_critical_bytes) state = "critical";
    else if (ratio < config.disk_warning_ratio || freed < config.disk_warning_bytes) state = "warning";
    signal(database, "disk", state,
           "Free bytes: " + std::to_string(free) + "; total bytes: " + std::to_string(total) +
               "; free ratio: " + fixed3(ratio) + ".",
           now, {{"disk_free_bytes", free}, {"disk_total_bytes", total}, {"free_ratio", ratio}});
  } else {
    signal(database, "disk", "warning", "Volume headroom could not be read.", now);
  }
  if (data.contains("wal_bytes")) {
    auto wal = data["wal_bytes"].get<std::int64_t>();
    signal(database, "wal", static_cast<double>(wal) >= config.wal_warning_bytes ? "warning" : "ok",
           "WAL bytes: " + std::to_string(wal) +
               ". Check long readers/checkpoint progress; do not delete a live WAL.",
           now, {{"wal_bytes", wal}});
  }
}

void Monitor::evaluate_operations(double now) {
  MeterSnapshot current = meter_();
  static const OperationSample empty{};
  for (std::string_view label_view : DATABASES) {
    std::string label(label_view);
    std::int64_t total = 0, slow = 0, lock_wait_slow = 0;
    for (const auto& [key, sample] : current.operations) {
      const auto& [name, operation, outcome] = key;
      if (name != label) continue;
      if (operation != "read" && operation != "write" && operation != "commit" && operation != "lock_wait")
        continue;
      auto old_it = previous_.operations.find(key);
      const OperationSample& old = old_it == previous_.operations.end() ? empty : old_it->second;
      std::int64_t count = sample.count - old.count;
      std::size_t i = bucket_index(operation == "write" ? 0.5 : 0.25);
      std::int64_t fast = sample.buckets[i] - old.buckets[i];
      total += count;
      slow += count - fast;
      if (operation == "lock_wait") lock_wait_slow += count - fast;
    }
    bool latency_warn = total >= 20 && static_cast<double>(slow) / static_cast<double>(total) >= 0.05;
    signal(label, "latency", latency_warn ? "warning" : "ok",
           "Operations: " + std::to_string(total) + "; over threshold: " + std::to_string(slow) +
               ". Read/commit 250 ms, write 500 ms.",
           now, {{"operations", total}, {"slow_operations", slow}});

    std::map<std::string, std::int64_t> deltas;
    for (const auto& [key, count] : current.errors)
      if (key.first == label) deltas[key.second] = count - count_of(previous_.errors, label, key.second);
    auto delta = [&](const char* kind) {
      auto it = deltas.find(kind);
      return it == deltas.end() ? std::int64_t{0} : it->second;
    };
    std::int64_t retries = count_of(current.retries, label, "retry") - count_of(previous_.retries, label, "retry");
    std::int64_t exhausted =
        count_of(current.retries, label, "exhausted") - count_of(previous_.retries, label, "exhausted");
    std::int64_t contention = std::max({delta("busy"), retries, lock_wait_slow});
    std::string locks = exhausted != 0 ? "critical" : contention >= 3 ? "warning" : "ok";
    signal(label, "locks", locks,
           "Busy/locked failures or retries: " + std::to_string(contention) +
               "; exhausted writes: " + std::to_string(exhausted) +
               "; writer reservations over 250 ms: " + std::to_string(lock_wait_slow) +
               ". Successful retries remain counted.",
           now, {{"contention", contention}, {"exhausted_writes", exhausted}, {"slow_lock_waits", lock_wait_slow}});

    std::int64_t severe = delta("full") + delta("readonly") + delta("io") + delta("corrupt");
    std::int64_t errors = 0;
    for (const auto& [kind, d] : deltas)
      if (kind != "busy") errors += d;
    std::string state = severe != 0 ? "critical" : errors != 0 ? "warning" : "ok";
    signal(label, "errors", state,
           "Non-lock SQL failures: " + std::to_string(errors) +
               "; storage/integrity failures: " + std::to_string(severe) + ". Original exceptions remain visible.",
           now, {{"errors", errors}, {"storage_errors", severe}});
  }
  previous_ = std::move(current);
}

void Monitor::evaluate_resources(const ordered_json& data, double now) {
  struct Row {
    const char* signal;
    const char* field;
    double warning;
    double critical;
  };
  const Row rows[] = {
      {"cpu", "cpu_busy_ratio", config.cpu_warning_ratio, std::numeric_limits<double>::infinity()},
      {"memory", "memory_used_ratio", config.memory_warning_ratio, config.memory_critical_ratio},
  };
  for (const auto& row : rows) {
    if (!data.contains(row.field)) continue;
    double ratio = data[row.field].get<double>();
    std::string state = ratio >= row.critical ? "critical" : ratio >= row.warning ? "warning" : "ok";
    signal("host", row.signal, state, "Measured utilization ratio: " + fixed3(ratio) + ".", now,
           {{row.field, ratio}});
  }
}

std::optional<Monitor::Notice> Monitor::_signal(const std::string& database, const std::string& name,
                                                const std::string& state, const std::string& detail,
                                                double now, const ordered_json& metrics) {
  auto id = std::make_pair(database, name);
  auto found = state_index_.find(id);
  SignalState* s;
  if (found == state_index_.end()) {
    state_index_[id] = states_.size();
    states_.push_back({id, SignalState{state, now, "ok"}});
    s = &states_.back().second;
  } else {
    s = &states_[found->second].second;
    if (state != s->candidate) {
      s->candidate = state;
      s->since = now;
    }
  }
  double delay = state == "ok" ? config.recovery_seconds : state == "critical" ? 0.0 : config.sustain_seconds;
  if (now - s->since < delay) return std::nullopt;
  if (state == "ok" && s->active == "ok") return std::nullopt;
  std::string notice_state = state == "ok" ? "recovered" : state;
  std::string key = "database:" + database + ":" + name + ":" + notice_state;
  if (auto last = last_alert_.find(key); last != last_alert_.end() && now - last->second < config.cooldown_seconds) {
    s->active = state;
    return std::nullopt;
  }
  last_alert_[key] = now;
  s->active = state;
  Notice n;
  n.notice.key = key;
  n.notice.subject = "Database monitor: " + database + " " + name + " " + notice_state;
  n.notice.body = detail + "\nSee docs/database-monitoring.md for investigation and thresholds.";
  n.notice.tags = {{"database", database}, {"db_signal", name}, {"db_state", notice_state}};
  n.notice.level = state == "critical" ? "error" : state == "ok" ? "info" : "warning";
  n.notice.extra = {{"database_metrics", metrics.is_object() ? metrics : ordered_json::object()}};
  return n;
}

bool Monitor::signal(const std::string& database, const std::string& name, const std::string& state,
                     const std::string& detail, std::optional<double> now_, const ordered_json& metrics) {
  double now = now_ ? *now_ : clock_();
  std::optional<Notice> notice;
  {
    std::lock_guard guard(lock_);
    notice = _signal(database, name, state, detail, now, metrics);
  }
  if (!notice) return false;
  // Outside the lock: a slow alert channel must never block snapshot readers.
  app::ops_alert::notify(notice->notice);
  return true;
}

ordered_json Monitor::snapshot(std::optional<double> now_) const {
  double now = now_ ? *now_ : clock_();
  ordered_json result;
  ordered_json alerts = ordered_json::array();
  {
    std::lock_guard guard(lock_);
    result = latest_;
    for (const auto& [id, s] : states_)
      if (s.active != "ok") alerts.push_back({{"database", id.first}, {"signal", id.second}, {"state", s.active}});
  }
  const auto& sampled = result["sampled_at"];
  bool absent = sampled.is_null();
  double age = absent ? 0.0 : now - sampled.get<double>();
  result["age_seconds"] = absent ? ordered_json(nullptr) : ordered_json(std::max(0.0, age));
  bool stale = absent || age > std::max(3 * config.interval_seconds, 30.0);
  result["stale"] = stale;
  bool ready = !stale;
  std::set<std::string> labels;
  for (const auto& [label, record] : result["databases"].items()) {
    labels.insert(label);
    if (!(record.value("read_ok", false) && record.value("write_ok", false))) ready = false;
  }
  if (labels != std::set<std::string>(DATABASES.begin(), DATABASES.end())) ready = false;
  result["ready"] = ready;
  result["alerts"] = std::move(alerts);
  return result;
}

}  // namespace app::db_monitor
