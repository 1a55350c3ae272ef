#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/db/engine.hpp"
#include "app/db_monitor/probe.hpp"
#include "support/test_support.hpp"

namespace mon = app::db_monitor;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<const app::db::Engine> database(const fs::path& file) {
  auto e = app::db::Engine::create("sqlite:///" + file.string());
  e->connect().exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
  return e;
}

}  // namespace

TEST(DbMonitorProbe, ClassifiesGoodMissingCorruptAndLockedFiles) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& dir, std::shared_ptr<const app::db::Engine>& keep,
                              std::optional<app::db::Connection>& lock)>
        prepare;
    bool read_ok;
    bool write_ok;
    const char* error;
  };
  const Case cases[] = {
      {"good file",
       [](const fs::path& dir, auto& keep, auto&) {
         keep = database(dir / "good.db");
         return (dir / "good.db").string();
       },
       true, true, ""},
      {"path with URI characters",
       [](const fs::path& dir, auto&, auto&) {
         auto plain = dir / "plain.db";
         database(plain)->dispose();
         auto p = dir / "odd ?mode=ro#x%41.db";
         fs::rename(plain, p);
         return p.string();
       },
       true, true, ""},
      {"missing path", [](const fs::path& dir, auto&, auto&) { return (dir / "absent.db").string(); }, false, false,
       "other"},
      {"missing folder", [](const fs::path& dir, auto&, auto&) { return (dir / "no" / "x.db").string(); }, false,
       false, "other"},
      {"not a database",
       [](const fs::path& dir, auto&, auto&) {
         qvtest::write_file(dir / "junk.db", std::string(4096, 'x'));
         return (dir / "junk.db").string();
       },
       false, false, "corrupt"},
      {"write lock held elsewhere",
       [](const fs::path& dir, auto& keep, auto& lock) {
         keep = database(dir / "locked.db");
         lock.emplace(keep->connect());
         lock->begin_immediate();
         lock->exec("INSERT INTO t VALUES (1)");
         return (dir / "locked.db").string();
       },
       true, false, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    std::shared_ptr<const app::db::Engine> keep;
    std::optional<app::db::Connection> lock;
    std::string path = c.prepare(dir.path(), keep, lock);
    bool existed = fs::exists(path);
    auto r = mon::probe(path);
    EXPECT_EQ(r.read_ok, c.read_ok);
    EXPECT_EQ(r.write_ok, c.write_ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_GE(r.duration_seconds, 0.0);
    EXPECT_EQ(fs::exists(path), existed) << "the probe must never create a database";
    if (lock) lock->rollback();
  }
}

TEST(DbMonitorProbe, KeepsOneRowWithTheLatestTime) {
  qvtest::TempDir dir;
  auto e = database(dir.path() / "main.db");
  auto c = e->connect();
  c.exec("CREATE TABLE IF NOT EXISTS _qv_database_monitor (id INTEGER PRIMARY KEY CHECK(id=1), checked_at INTEGER NOT NULL)");
  c.exec("INSERT INTO _qv_database_monitor VALUES (1, 5)");
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(mon::probe((dir.path() / "main.db").string()).write_ok);
  EXPECT_EQ(c.scalar<std::int64_t>("SELECT COUNT(*) FROM _qv_database_monitor"), 1);
  EXPECT_GT(c.scalar<std::int64_t>("SELECT checked_at FROM _qv_database_monitor").value_or(0), 1700000000);
}

TEST(DbMonitorProbe, LockedProbeLeavesThePreviousRow) {
  qvtest::TempDir dir;
  auto e = database(dir.path() / "main.db");
  auto c = e->connect();
  c.exec("CREATE TABLE IF NOT EXISTS _qv_database_monitor (id INTEGER PRIMARY KEY CHECK(id=1), checked_at INTEGER NOT NULL)");
  c.exec("INSERT INTO _qv_database_monitor VALUES (1, 5)");
  c.begin_immediate();
  EXPECT_EQ(mon::probe((dir.path() / "main.db").string()).error, "busy");
  c.rollback();
  EXPECT_EQ(c.scalar<std::int64_t>("SELECT checked_at FROM _qv_database_monitor"), 5);
}
