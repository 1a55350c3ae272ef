#include <gtest/gtest.h>

#include "app/db/db.hpp"
#include "app/db_monitor/db_monitor.hpp"

namespace mon = app::db_monitor;
using app::db::Dialect;

TEST(DbMeter, ClassifiesStatements) {
  const std::pair<const char*, const char*> cases[] = {
      {"  begin immediate ; ", "lock_wait"},
      {"BEGIN IMMEDIATE TRANSACTION", "other"},
      {"BEGIN", "other"},
      {"COMMIT", "other"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", "read"},
      {"select 1", "read"},
      {"EXPLAIN QUERY PLAN SELECT 1", "read"},
      {"REPLACE INTO t VALUES (1)", "write"},
      {"INSERT OR REPLACE INTO t VALUES (1)", "write"},
      {"\n\tdelete from t", "write"},
      {"PRAGMA busy_timeout", "other"},
      {"-- note\nSELECT 1", "other"},
      {"", "other"},
  };
  for (auto [sql, kind] : cases) EXPECT_EQ(mon::classify(sql), kind) << sql;
}

TEST(DbMeter, ObservationsFillCumulativeBuckets) {
  struct Case {
    double seconds;
    int buckets_hit;
  };
  const Case cases[] = {{0.005, 12}, {0.0051, 11}, {12.0, 1}, {-1.0, 12}};
  for (const auto& c : cases) {
    auto before = mon::meter_snapshot().operations[{"social", "read", "ok"}];
    mon::observe("social", "read", c.seconds);
    auto after = mon::meter_snapshot().operations[{"social", "read", "ok"}];
    EXPECT_EQ(after.count - before.count, 1);
    int hit = 0;
    for (std::size_t i = 0; i < 12; ++i) hit += static_cast<int>(after.buckets[i] - before.buckets[i]);
    EXPECT_EQ(hit, c.buckets_hit) << c.seconds;
    EXPECT_EQ(after.buckets[11], after.count);
  }
  auto snap = mon::meter_snapshot();
  mon::observe("elsewhere", "read", 0.1);
  mon::observe("social", "vacuum", 0.1);
  mon::retry("social", "gave_up");
  mon::retry("nowhere", "retry");
  auto later = mon::meter_snapshot();
  EXPECT_EQ(later.operations.size(), snap.operations.size());
  EXPECT_EQ(later.retries, snap.retries);
  EXPECT_THROW(mon::install(app::db::Engine::create("sqlite://"), "other"), std::invalid_argument);
}

TEST(DbMeter, ErrorKinds) {
  const std::pair<int, const char*> cases[] = {{5, "busy"},  {517, "busy"},     {6, "busy"},  {13, "full"},
                                               {8, "readonly"}, {10, "io"},     {522, "io"},  {11, "corrupt"},
                                               {26, "corrupt"}, {14, "other"}, {9, "other"}, {0, "other"}};
  for (auto [code, kind] : cases)
    EXPECT_EQ(mon::error_kind(app::db::OperationalError("x", Dialect::sqlite, code)), kind) << code;
  EXPECT_EQ(mon::error_kind(std::runtime_error("x")), "other");
}

TEST(DbMeter, HooksTimeStatementsAndCommitsOnce) {
  auto engine = app::db::Engine::create("sqlite://");
  mon::install(engine, "social");
  mon::install(engine, "divuruvav");  // hooks stay under the first label
  EXPECT_EQ(mon::engines().at("divuruvav"), engine);
  auto key = [](const char* op, const char* outcome) { return mon::OperationKey{"social", op, outcome}; };
  auto before = mon::meter_snapshot();
  app::db::with_session(*engine, [](app::db::Session& s) {
    s.exec("CREATE TABLE t (v INTEGER UNIQUE)");
    s.exec("INSERT INTO t VALUES (1)");
    s.query("SELECT * FROM t");
  });
  EXPECT_THROW(app::db::with_session(*engine, [](app::db::Session& s) { s.exec("INSERT INTO t VALUES (1)"); }),
               app::db::IntegrityError);
  auto after = mon::meter_snapshot();
  auto delta = [&](const mon::OperationKey& k) { return after.operations[k].count - before.operations[k].count; };
  EXPECT_EQ(delta(key("write", "ok")), 1);
  EXPECT_EQ(delta(key("write", "error")), 1);
  EXPECT_EQ(delta(key("read", "ok")), 1);
  EXPECT_EQ(delta(key("other", "ok")), 1);
  EXPECT_EQ(delta(key("commit", "ok")), 1);
  EXPECT_EQ((after.errors[{"social", "other"}] - before.errors[{"social", "other"}]), 1);
  EXPECT_EQ(delta(mon::OperationKey{"divuruvav", "write", "ok"}), 0);
}
