#include "app/db_monitor/collector.hpp"

#include "app/db_monitor/service.hpp"

namespace app::db_monitor {

using app::metrics::Family;
using app::metrics::Type;
using nlohmann::ordered_json;

namespace {

double number(const ordered_json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  return 0.0;
}

}  // namespace

Collector::Collector(std::function<MeterSnapshot()> meter, std::function<ordered_json()> snapshot_fn)
    : meter_(meter ? std::move(meter) : std::function<MeterSnapshot()>(meter_snapshot)),
      snapshot_(snapshot_fn ? std::move(snapshot_fn)
                            : std::function<ordered_json()>([] { return snapshot(); })) {}

void Collector::collect(const std::function<void(Family&&)>& emit) {
  MeterSnapshot meter = meter_();

  // The meter's maps are ordered by their text keys already.
  Family histogram("divuruvav_db_operation_seconds",
                   "SQL cursor execution and DBAPI commit duration (not result fetching)",
                   Type::histogram, {"database", "operation", "outcome"});
  for (const auto& [key, sample] : meter.operations) {
    const auto& [database, operation, outcome] = key;
    std::vector<std::pair<std::string, double>> buckets;
    for (std::size_t i = 0; i < BUCKETS.size(); ++i)
      buckets.emplace_back(app::metrics::format_value(BUCKETS[i]), static_cast<double>(sample.buckets[i]));
    histogram.add_histogram({database, operation, outcome}, std::move(buckets), sample.sum);
  }
  emit(std::move(histogram));

  for (auto [word, label, counts] : {std::tuple{"errors", "kind", &meter.errors},
                                     std::tuple{"write_retries", "outcome", &meter.retries}}) {
    Family counter(std::string("divuruvav_db_") + word,
                   std::string("Database ") + word + " since process start", Type::counter,
                   {"database", label});
    for (const auto& [key, count] : *counts) counter.add({key.first, key.second}, static_cast<double>(count));
    emit(std::move(counter));
  }

  ordered_json snap = snapshot_();
  Family sampled("divuruvav_db_monitor_sample_timestamp_seconds",
                 "Last completed monitor sample, zero before first sample", Type::gauge);
  sampled.add({}, snap.contains("sampled_at") ? number(snap["sampled_at"]) : 0.0);
  emit(std::move(sampled));
  Family ready("divuruvav_db_monitor_ready", "Fresh read and commit checks pass", Type::gauge);
  ready.add({}, snap.value("ready", false) ? 1.0 : 0.0);
  emit(std::move(ready));

  const ordered_json databases = snap.value("databases", ordered_json::object());
  for (const char* field :
       {"read_ok", "write_ok", "duration_seconds", "disk_free_bytes", "disk_total_bytes", "file_bytes", "wal_bytes"}) {
    std::string name = std::string(field) == "file_bytes" ? "data_file_bytes" : field;
    Family gauge("divuruvav_db_" + name, std::string("Database monitor ") + field, Type::gauge, {"database"});
    for (const auto& [database, record] : databases.items())
      if (record.is_object() && record.contains(field)) gauge.add({database}, number(record[field]));
    emit(std::move(gauge));
  }

  for (const auto& [resource, value] : snap.value("resources", ordered_json::object()).items()) {
    Family gauge("divuruvav_db_host_" + resource, "Linux/cgroup measured " + resource, Type::gauge);
    gauge.add({}, number(value));
    emit(std::move(gauge));
  }

  Family alerts("divuruvav_db_alert", "Active database alarm state (1 warning, 2 critical)", Type::gauge,
                {"database", "signal"});
  for (const auto& a : snap.value("alerts", ordered_json::array()))
    alerts.add({a.value("database", ""), a.value("signal", "")}, a.value("state", "") == "critical" ? 2.0 : 1.0);
  emit(std::move(alerts));
}

}  // namespace app::db_monitor
