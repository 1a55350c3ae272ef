#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "app/db_monitor/service.hpp"
#include "app/core/logging.hpp"
#include "db/db_fixture.hpp"
#include "dbmonitor/monitor_fixture.hpp"

namespace mon = app::db_monitor;
using dbtest::EnvVar;

namespace {

// Waits for a condition that the monitor thread brings about (no timing is asserted).
using qvtest::eventually;

struct DbMonitorService : ::testing::Test {
  montest::Harness h;
  void SetUp() override {
    mon::set_monitor_factory_for_tests([this] { return h.make(); });
    mon::reset_for_tests();
  }
  void TearDown() override {
    mon::reset_for_tests();
    mon::set_monitor_factory_for_tests({});
  }
};

}  // namespace

TEST_F(DbMonitorService, EnablingRule) {
  struct Case {
    std::optional<std::string> enabled;
    std::optional<std::string> app_name;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, "", false},   {std::nullopt, "qv-prod", true},
      {"0", "qv-prod", false},             {"", "qv-prod", false},       {"true", "qv-prod", false},
      {"yes", std::nullopt, false},        {"1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    EnvVar e("DB_MONITOR_ENABLED", c.enabled), a("FLY_APP_NAME", c.app_name);
    EXPECT_EQ(mon::enabled(), c.expected) << c.enabled.value_or("<unset>") << " " << c.app_name.value_or("<unset>");
    mon::start();
    EXPECT_EQ(mon::running(), c.expected);
    mon::stop();
    EXPECT_FALSE(mon::running());
  }
}

TEST_F(DbMonitorService, SnapshotBeforeStartIsStaleAndNotReady) {
  auto snap = mon::snapshot();
  EXPECT_TRUE(snap["sampled_at"].is_null());
  EXPECT_TRUE(snap["stale"].get<bool>());
  EXPECT_FALSE(snap["ready"].get<bool>());
}

TEST_F(DbMonitorService, StartSamplesOnceRunningAndIsIdempotent) {
  EnvVar e("DB_MONITOR_ENABLED", "1");
  mon::start();
  auto first = mon::current_monitor();
  ASSERT_TRUE(eventually([] { return !mon::snapshot()["sampled_at"].is_null(); }));
  mon::start();
  EXPECT_EQ(mon::current_monitor(), first);
  mon::stop();
  EXPECT_FALSE(mon::running());
  EXPECT_EQ(mon::snapshot()["sampled_at"], 1000.0);  // a stopped monitor keeps its last sample
  mon::start();
  EXPECT_NE(mon::current_monitor(), first);
  mon::stop();
}

TEST_F(DbMonitorService, FailedSampleNotifiesAndLogsOnce) {
  EnvVar e("DB_MONITOR_ENABLED", "1");
  qvfake::AlertRecorder rec;
  auto log = app::logging::capture();
  h.meter_fails = true;
  mon::start();
  ASSERT_TRUE(eventually([&] { return !rec.notices().empty(); }));
  mon::stop();
  ASSERT_EQ(rec.notices().size(), 1u);
  EXPECT_EQ(rec.notices()[0].key, "database:host:monitor:critical");
  EXPECT_EQ(rec.notices()[0].body.substr(0, rec.notices()[0].body.find('\n')), "Database monitor sample failed.");
  EXPECT_NE(log->text().find("Database monitor sample failed: meter unavailable"), std::string::npos);
  // Repeated failures within the cooldown neither notify nor log.
  log->clear();
  auto m = mon::current_monitor();
  EXPECT_FALSE(m->signal("host", "monitor", "critical", "Database monitor sample failed.", 1060));
  auto alerts = mon::snapshot()["alerts"];
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["signal"], "monitor");
}

TEST_F(DbMonitorService, ResetStopsTheThreadAndEmptiesTheMeterButKeepsEngines) {
  EnvVar e("DB_MONITOR_ENABLED", "1");
  auto engine = app::db::Engine::create("sqlite://");
  mon::install(engine, "social");
  app::db::with_session(*engine, [](app::db::Session& s) { s.query("SELECT 1"); });
  mon::observe("divuruvav", "write", 0.01, nullptr);
  app::db::OperationalError busy("database is locked", app::db::Dialect::sqlite, 5);
  mon::observe("divuruvav", "lock_wait", 1.0, &busy);
  mon::record_retry("divuruvav", "retry");
  auto before = mon::meter_snapshot();
  ASSERT_FALSE(before.operations.empty());
  ASSERT_FALSE(before.errors.empty());
  ASSERT_FALSE(before.retries.empty());

  mon::start();
  ASSERT_TRUE(eventually([] { return !mon::snapshot()["sampled_at"].is_null(); }));
  auto sampled = mon::current_monitor();
  mon::reset_for_tests();

  EXPECT_FALSE(mon::running());
  auto after = mon::meter_snapshot();
  EXPECT_TRUE(after.operations.empty());
  EXPECT_TRUE(after.errors.empty());
  EXPECT_TRUE(after.retries.empty());
  EXPECT_NE(mon::current_monitor(), sampled);
  EXPECT_TRUE(mon::snapshot()["sampled_at"].is_null());
  EXPECT_EQ(mon::engines().at("social"), engine);

  // The engine's hooks keep counting after the reset.
  app::db::with_session(*engine, [](app::db::Session& s) { s.query("SELECT 1"); });
  EXPECT_EQ((mon::meter_snapshot().operations[{"social", "read", "ok"}].count), 1);
}
