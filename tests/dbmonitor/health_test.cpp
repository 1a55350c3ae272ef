#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dbmonitor/monitor_fixture.hpp"

using montest::Harness;
using montest::observe;
using nlohmann::ordered_json;
namespace mon = app::db_monitor;

namespace {

// Non-ok signals of the snapshot as "label/signal" -> state.
std::map<std::string, std::string> alerts_of(const ordered_json& snap) {
  std::map<std::string, std::string> out;
  for (const auto& a : snap["alerts"])
    out[a["database"].get<std::string>() + "/" + a["signal"].get<std::string>()] = a["state"];
  return out;
}

mon::Config immediate() {
  mon::Config c;
  c.sustain_seconds = 0;
  c.recovery_seconds = 0;
  return c;
}

}  // namespace

// Reports at given times through the state machine with the default sustain 180 s, recovery 120 s
// and cooldown 3600 s; each step names the notice state it must send ("" for none).
TEST(DbMonitorHealth, DebouncesWarningsRecoveriesAndCooldowns) {
  struct Step {
    double t;
    const char* state;
    const char* notice;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* active_after;
  };
  const Case cases[] = {
      {"warning notifies on the fourth minute report",
       {{0, "warning", ""}, {60, "warning", ""}, {120, "warning", ""}, {179.9, "warning", ""}, {180, "warning", "warning"}},
       "warning"},
      {"a short warning changes nothing", {{0, "warning", ""}, {60, "ok", ""}, {400, "ok", ""}}, ""},
      {"critical at once, recovered after 120 s of ok",
       {{0, "critical", "critical"}, {60, "ok", ""}, {179, "ok", ""}, {180, "ok", "recovered"}},
       ""},
      {"an interrupting critical restarts the recovery count",
       {{0, "critical", "critical"}, {60, "ok", ""}, {120, "critical", ""}, {180, "ok", ""}, {299, "ok", ""}, {300, "ok", "recovered"}},
       ""},
      {"a persisting state is repeated after the cooldown",
       {{0, "critical", "critical"}, {60, "critical", ""}, {3599, "critical", ""}, {3600, "critical", "critical"}},
       "critical"},
      {"critical steps down to warning after the sustain time",
       {{0, "critical", "critical"}, {60, "warning", ""}, {239, "warning", ""}, {240, "warning", "warning"}},
       "warning"},
      {"each notice state has its own cooldown",
       {{0, "warning", ""}, {180, "warning", "warning"}, {200, "ok", ""}, {320, "ok", "recovered"},
        {400, "warning", ""}, {580, "warning", ""}, {600, "ok", ""}, {720, "ok", ""}, {800, "critical", "critical"}},
       "critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    qvfake::AlertRecorder rec;
    auto m = h.make();
    for (const auto& s : c.steps) {
      rec.clear();
      bool sent = m->signal("divuruvav", "disk", s.state, "Detail.", s.t);
      auto notices = rec.notices();
      EXPECT_EQ(sent, *s.notice != 0) << "at " << s.t;
      ASSERT_EQ(notices.size(), *s.notice ? 1u : 0u) << "at " << s.t;
      if (*s.notice) {
        EXPECT_EQ(notices[0].key, std::string("database:divuruvav:disk:") + s.notice);
      }
    }
    auto alerts = alerts_of(m->snapshot(0));
    if (*c.active_after) EXPECT_EQ(alerts["divuruvav/disk"], c.active_after);
    else EXPECT_TRUE(alerts.empty());
  }
}

TEST(DbMonitorHealth, NoticeCarriesKeySubjectBodyTagsLevelAndMetrics) {
  Harness h;
  qvfake::AlertRecorder rec;
  auto m = h.make();
  EXPECT_TRUE(m->signal("host", "memory", "critical", "Measured utilization ratio: 0.970.", 10,
                        {{"memory_used_ratio", 0.97}}));
  EXPECT_FALSE(m->signal("host", "memory", "ok", "Measured utilization ratio: 0.100.", 20));
  EXPECT_TRUE(m->signal("host", "memory", "ok", "Measured utilization ratio: 0.100.", 140));
  auto n = rec.notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].key, "database:host:memory:critical");
  EXPECT_EQ(n[0].subject, "Database monitor: host memory critical");
  EXPECT_EQ(n[0].body,
            "Measured utilization ratio: 0.970.\nSee docs/database-monitoring.md for investigation and thresholds.");
  EXPECT_EQ(n[0].tags, (std::map<std::string, std::string>{{"database", "host"}, {"db_signal", "memory"}, {"db_state", "critical"}}));
  EXPECT_EQ(n[0].level, "error");
  EXPECT_EQ(n[0].extra.dump(), R"({"database_metrics":{"memory_used_ratio":0.97}})");
  EXPECT_EQ(n[1].key, "database:host:memory:recovered");
  EXPECT_EQ(n[1].subject, "Database monitor: host memory recovered");
  EXPECT_EQ(n[1].level, "info");
  EXPECT_EQ(n[1].extra.dump(), R"({"database_metrics":{}})");
}

TEST(DbMonitorHealth, StorageThresholds) {
  struct Case {
    ordered_json record;
    std::map<std::string, std::string> alerts;
    const char* disk_body;  // start of the disk notice body, when one is sent
  };
  const Case cases[] = {
      {{{"disk_free_bytes", 67108864}, {"disk_total_bytes", 134217728}}, {{"divuruvav/disk", "warning"}},
       "Free bytes: 67108864; total bytes: 134217728; free ratio: 0.500."},
      {{{"disk_free_bytes", 67108863}, {"disk_total_bytes", 134217726}}, {{"divuruvav/disk", "critical"}}, nullptr},
      {{{"disk_free_bytes", 1000000000}, {"disk_total_bytes", 10000000000}}, {{"divuruvav/disk", "warning"}}, nullptr},
      {{{"disk_free_bytes", 999999999}, {"disk_total_bytes", 10000000000}}, {{"divuruvav/disk", "critical"}}, nullptr},
      {{{"disk_free_bytes", 2000000000}, {"disk_total_bytes", 10000000000}}, {}, nullptr},
      {{{"disk_free_bytes", 5}, {"disk_total_bytes", 0}}, {{"divuruvav/disk", "warning"}}, "Volume headroom could not be read."},
      {ordered_json::object(), {{"divuruvav/disk", "warning"}}, nullptr},
      {{{"disk_free_bytes", 5000000000}, {"disk_total_bytes", 10000000000}, {"wal_bytes", 268435456}},
       {{"divuruvav/wal", "warning"}}, nullptr},
      {{{"disk_free_bytes", 5000000000}, {"disk_total_bytes", 10000000000}, {"wal_bytes", 268435455}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    Harness h;
    qvfake::AlertRecorder rec;
    auto m = h.make(immediate());
    m->evaluate_storage("divuruvav", c.record, 100);
    EXPECT_EQ(alerts_of(m->snapshot(100)), c.alerts);
    if (c.disk_body) {
      ASSERT_FALSE(rec.notices().empty());
      EXPECT_EQ(rec.notices()[0].body.substr(0, rec.notices()[0].body.find('\n')), c.disk_body);
    }
  }
}

TEST(DbMonitorHealth, OperationSignalsFromMeterCounts) {
  using Fill = std::function<void(mon::MeterSnapshot&)>;
  struct Case {
    const char* name;
    Fill fill;
    std::map<std::string, std::string> alerts;
  };
  const Case cases[] = {
      {"19 slow reads are too few", [](auto& m) { observe(m, "divuruvav", "read", 0.3, 19); }, {}},
      {"one slow read in 20",
       [](auto& m) {
         observe(m, "divuruvav", "read", 0.01, 10);
         observe(m, "divuruvav", "commit", 0.01, 9);
         observe(m, "divuruvav", "read", 0.4, 1, "error");
       },
       {{"divuruvav/latency", "warning"}}},
      {"a 0.4 s write is not slow", [](auto& m) { observe(m, "social", "write", 0.4, 20); }, {}},
      {"other statements are not timed", [](auto& m) { observe(m, "social", "other", 3.0, 20); }, {}},
      {"one exhausted write", [](auto& m) { m.retries[{"divuruvav", "exhausted"}] = 1; }, {{"divuruvav/locks", "critical"}}},
      {"two busy failures", [](auto& m) { m.errors[{"social", "busy"}] = 2; }, {}},
      {"three busy failures", [](auto& m) { m.errors[{"social", "busy"}] = 3; }, {{"social/locks", "warning"}}},
      {"three retries", [](auto& m) { m.retries[{"divuruvav", "retry"}] = 3; }, {{"divuruvav/locks", "warning"}}},
      {"three slow lock waits", [](auto& m) { observe(m, "divuruvav", "lock_wait", 0.3, 3); },
       {{"divuruvav/locks", "warning"}}},
      {"a full disk", [](auto& m) { m.errors[{"divuruvav", "full"}] = 1; }, {{"divuruvav/errors", "critical"}}},
      {"one other failure", [](auto& m) { m.errors[{"divuruvav", "other"}] = 1; }, {{"divuruvav/errors", "warning"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    qvfake::AlertRecorder rec;
    c.fill(h.meter);
    auto m = h.make(immediate());
    m->evaluate_operations(100);
    EXPECT_EQ(alerts_of(m->snapshot(100)), c.alerts);
  }
}

TEST(DbMonitorHealth, OperationsCountOnlyWhatChangedSinceThePreviousPass) {
  Harness h;
  qvfake::AlertRecorder rec;
  h.meter.errors[{"social", "busy"}] = 3;
  auto m = h.make(immediate());
  m->evaluate_operations(100);
  EXPECT_EQ(alerts_of(m->snapshot(100)).at("social/locks"), "warning");
  m->evaluate_operations(160);  // nothing new
  EXPECT_TRUE(alerts_of(m->snapshot(160)).empty());
  h.meter.errors[{"social", "busy"}] = 5;
  m->evaluate_operations(220);  // two more: below the warning level
  EXPECT_TRUE(alerts_of(m->snapshot(220)).empty());
  ASSERT_EQ(rec.notices().size(), 2u);
  EXPECT_EQ(rec.notices()[1].key, "database:social:locks:recovered");
  EXPECT_EQ(rec.notices()[0].body.substr(0, rec.notices()[0].body.find('\n')),
            "Busy/locked failures or retries: 3; exhausted writes: 0; writer reservations over 250 ms: 0. "
            "Successful retries remain counted.");
}

TEST(DbMonitorHealth, ResourceThresholds) {
  struct Case {
    ordered_json resources;
    std::map<std::string, std::string> alerts;
  };
  const Case cases[] = {
      {{{"cpu_busy_ratio", 1.0}}, {{"host/cpu", "warning"}}},
      {{{"cpu_busy_ratio", 0.84}}, {}},
      {{{"memory_used_ratio", 0.95}}, {{"host/memory", "critical"}}},
      {{{"memory_used_ratio", 0.85}}, {{"host/memory", "warning"}}},
      {{{"cpu_iowait_ratio", 0.99}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources.dump());
    Harness h;
    qvfake::AlertRecorder rec;
    auto m = h.make(immediate());
    m->evaluate_resources(c.resources, 100);
    EXPECT_EQ(alerts_of(m->snapshot(100)), c.alerts);
  }
}

TEST(DbMonitorHealth, SnapshotBeforeAnyPass) {
  Harness h;
  auto m = h.make();
  auto snap = m->snapshot(5000);
  EXPECT_EQ(snap.dump(),
            R"({"sampled_at":null,"databases":{},"resources":{},"age_seconds":null,"stale":true,"ready":false,"alerts":[]})");
}

TEST(DbMonitorHealth, SamplingPassMeasuresProbesAndReportsReadiness) {
  Harness h;
  qvfake::AlertRecorder rec;
  h.engines["divuruvav"] = h.file_engine("main.db");
  h.engines["social"] = app::db::Engine::create("sqlite://");
  mon::Config config;  // the test machine's free space must not raise disk alarms
  config.disk_warning_ratio = config.disk_critical_ratio = 0;
  config.disk_warning_bytes = config.disk_critical_bytes = 0;
  auto m = h.make(config);
  m->sample(1000);
  auto snap = m->snapshot(1000);
  auto main = snap["databases"]["divuruvav"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : main.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"disk_free_bytes", "disk_total_bytes", "file_bytes", "wal_bytes",
                                            "read_ok", "write_ok", "error", "duration_seconds"}));
  EXPECT_TRUE(main["read_ok"].get<bool>());
  EXPECT_TRUE(main["write_ok"].get<bool>());
  EXPECT_GT(main["file_bytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(snap["databases"]["social"].dump(), R"({"read_ok":false,"write_ok":false,"error":"unsupported"})");
  EXPECT_EQ(snap["sampled_at"], 1000.0);
  EXPECT_EQ(snap["resources"].dump(), "{}");
  EXPECT_FALSE(snap["ready"].get<bool>());  // the in-memory database cannot pass

  // The unsupported database keeps warning; after the sustain time it is an active alarm.
  for (double t : {1060.0, 1120.0, 1180.0}) m->sample(t);
  auto alerts = alerts_of(m->snapshot(1180));
  EXPECT_EQ(alerts, (std::map<std::string, std::string>{{"social/readiness", "warning"}}));
  ASSERT_EQ(rec.notices().size(), 1u);
  EXPECT_EQ(rec.notices()[0].body.substr(0, rec.notices()[0].body.find('\n')),
            "Read success: 0; commit success: 0; class: unsupported.");
}

TEST(DbMonitorHealth, ReadinessNeedsEveryDatabaseAndAFreshPass) {
  struct Case {
    mon::Config config;
    std::vector<const char*> labels;
    double snapshot_at;
    bool stale;
    bool ready;
  };
  mon::Config fast;
  fast.interval_seconds = 10;
  const Case cases[] = {
      {{}, {"divuruvav", "social"}, 1180.0, false, true},
      {{}, {"divuruvav", "social"}, 1180.001, true, false},
      {fast, {"divuruvav", "social"}, 1030.0, false, true},
      {fast, {"divuruvav", "social"}, 1030.5, true, false},
      {{}, {"divuruvav"}, 1000.0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshot_at);
    Harness h;
    for (const char* label : c.labels) h.engines[label] = h.file_engine(std::string(label) + ".db");
    auto m = h.make(c.config);
    m->sample(1000);
    auto snap = m->snapshot(c.snapshot_at);
    EXPECT_EQ(snap["stale"].get<bool>(), c.stale);
    EXPECT_EQ(snap["ready"].get<bool>(), c.ready);
    EXPECT_DOUBLE_EQ(snap["age_seconds"].get<double>(), c.snapshot_at - 1000);
  }
}

TEST(DbMonitorHealth, FailedPassKeepsThePreviousSample) {
  Harness h;
  qvfake::AlertRecorder rec;
  auto m = h.make();
  m->sample(1000);
  h.meter_fails = true;
  EXPECT_THROW(m->sample(1060), std::runtime_error);
  EXPECT_EQ(m->snapshot(1060)["sampled_at"], 1000.0);
  EXPECT_TRUE(rec.notices().empty());
}
