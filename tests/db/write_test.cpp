#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <condition_variable>
#include <thread>

#include "app/db/db.hpp"
#include "app/db_monitor/db_monitor.hpp"
#include "db_fixture.hpp"
#include "process_lock.hpp"

using app::db::Session;

namespace {

std::int64_t retries(const char* outcome) {
  auto snap = app::db_monitor::meter_snapshot();
  auto it = snap.retries.find({"divuruvav", outcome});
  return it == snap.retries.end() ? 0 : it->second;
}

// Holds SQLite's write lock on its own connection until released (or for a fixed time).
class LockHolder {
 public:
  LockHolder(const app::db::Engine& engine, std::chrono::milliseconds hold) {
    thread_ = std::thread([this, &engine, hold] {
      auto c = engine.connect();
      c.begin_immediate();
      {
        std::lock_guard lock(mu_);
        held_ = true;
      }
      cv_.notify_all();
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, hold, [this] { return release_; });
      lock.unlock();
      c.commit();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return held_; });
  }
  ~LockHolder() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, release_ = false;
  std::thread thread_;
};

class DbWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    app::db_monitor::install(db_.shared(), "divuruvav");
    app::db::with_session(engine(), [](Session& s) { s.exec("CREATE TABLE t (v INTEGER)"); });
  }
  const app::db::Engine& engine() { return db_.engine(); }
  std::int64_t count() {
    return *app::db::with_session(engine(), [](Session& s) { return s.scalar<std::int64_t>("SELECT count(*) FROM t"); });
  }
  dbtest::TestDb db_{"sqlite"};
};

}  // namespace

TEST_F(DbWrite, UncontendedReturnsValueAndRestoresTimeout) {
  auto before = app::db_monitor::meter_snapshot();
  int value = app::db::write(engine(), [](Session& s) {
    s.exec("INSERT INTO t VALUES (1)");
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(app::db_monitor::meter_snapshot().retries, before.retries);
  auto c = engine().connect();  // the pooled connection the write used
  EXPECT_EQ(c.scalar<std::int64_t>("PRAGMA busy_timeout"), 5000);
  // The lock statement is timed as lock waiting.
  auto ops = app::db_monitor::meter_snapshot().operations;
  EXPECT_GT((ops[{"divuruvav", "lock_wait", "ok"}].count), (before.operations[{"divuruvav", "lock_wait", "ok"}].count));
}

TEST_F(DbWrite, ShortLockIsWaitedOutInsideSqlite) {
  auto retry0 = retries("retry");
  LockHolder holder(engine(), std::chrono::milliseconds(50));
  app::db::write(engine(), [](Session& s) { s.exec("INSERT INTO t VALUES (1)"); });
  EXPECT_EQ(retries("retry"), retry0);
}

TEST_F(DbWrite, LongerLockRecovers) {
  auto retry0 = retries("retry"), recovered0 = retries("recovered");
  int calls = 0;
  {
    LockHolder holder(engine(), std::chrono::milliseconds(1500));
    app::db::write(engine(), [&](Session& s) {
      ++calls;
      s.exec("INSERT INTO t VALUES (1)");
    });
  }
  EXPECT_EQ(calls, 1);  // the failing attempts stop at the lock statement
  EXPECT_GE(retries("retry") - retry0, 1);
  EXPECT_EQ(retries("recovered") - recovered0, 1);
  EXPECT_EQ(count(), 1);
}

TEST_F(DbWrite, HeldLockExhaustsTheBudget) {
  auto retry0 = retries("retry"), exhausted0 = retries("exhausted");
  LockHolder holder(engine(), std::chrono::seconds(60));
  try {
    app::db::write(engine(), [](Session& s) { s.exec("INSERT INTO t VALUES (1)"); });
    FAIL() << "write should fail";
  } catch (const app::db::OperationalError& e) {
    EXPECT_TRUE(app::db::sqlite_busy(e));
  }
  EXPECT_EQ(retries("exhausted") - exhausted0, 1);
  auto r = retries("retry") - retry0;
  EXPECT_GE(r, 4);
  EXPECT_LE(r, app::db::_WRITE_ATTEMPTS - 1);
}

// Another writer, on a connection of this process or in another process on the same file, holds
// the write lock: a session that reads and then writes waits for it (up to the busy timeout) instead
// of failing at its first write, and a session that only reads never waits for it.
TEST_F(DbWrite, WriteSessionWaitsForAnotherWriterAndReadsDoNot) {
  using std::chrono::milliseconds;
  struct Holder {
    std::optional<LockHolder> here;
    std::optional<dbtest::ProcessLock> there;
  };
  const auto file = db_.dir() / "test.db";
  for (bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "another process" : "another connection");
    auto hold = [&](milliseconds ms) {
      auto h = std::make_unique<Holder>();
      if (other_process) h->there.emplace(file, ms);
      else h->here.emplace(engine(), ms);
      return h;
    };
    const std::int64_t before = count();
    {
      auto h = hold(milliseconds(60000));  // released at the end of this block
      EXPECT_EQ(count(), before);
    }
    {
      auto h = hold(milliseconds(300));
      const auto n = app::db::with_write_session(engine(), [](Session& s) {
        auto seen = *s.scalar<std::int64_t>("SELECT count(*) FROM t");
        s.exec("INSERT INTO t VALUES (?)", {seen});
        return seen;
      });
      EXPECT_EQ(n, before);
    }
    EXPECT_EQ(count(), before + 1);
  }
}

TEST_F(DbWrite, OtherErrorsAreNotRetried) {
  auto before = app::db_monitor::meter_snapshot().retries;
  int calls = 0;
  EXPECT_THROW(app::db::write(engine(),
                              [&](Session& s) {
                                ++calls;
                                s.exec("INSERT INTO t VALUES (1)");
                                throw std::runtime_error("own error");
                              }),
               std::runtime_error);
  EXPECT_THROW(app::db::write(engine(),
                              [&](Session& s) {
                                ++calls;
                                s.exec("INSERT INTO no_such_table VALUES (1)");
                              }),
               app::db::OperationalError);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(app::db_monitor::meter_snapshot().retries, before);
}

DB_TEST(DbWriteAny, RunsOnceInATransaction) {
  app::db::with_session(db.engine(), [](Session& s) { s.exec("CREATE TABLE w (v INTEGER)"); });
  auto n = app::db::write(db.engine(), [](Session& s) {
    s.exec("INSERT INTO w VALUES (1), (2)");
    return s.scalar<std::int64_t>("SELECT count(*) FROM w");
  });
  EXPECT_EQ(n, 2);
  EXPECT_THROW(app::db::write(db.engine(),
                              [](Session& s) {
                                s.exec("INSERT INTO w VALUES (3)");
                                throw std::runtime_error("no");
                              }),
               std::runtime_error);
  EXPECT_EQ(app::db::with_session(db.engine(), [](Session& s) { return s.scalar<std::int64_t>("SELECT count(*) FROM w"); }), 2);
  // A write session commits at its end and rolls back on an error, like any session.
  app::db::with_write_session(db.engine(), [](Session& s) {
    EXPECT_TRUE(s.in_transaction());
    s.exec("INSERT INTO w VALUES (4)");
  });
  EXPECT_THROW(app::db::with_write_session(db.engine(),
                                           [](Session& s) {
                                             s.exec("INSERT INTO w VALUES (5)");
                                             throw std::runtime_error("no");
                                           }),
               std::runtime_error);
  EXPECT_EQ(app::db::with_session(db.engine(), [](Session& s) { return s.scalar<std::int64_t>("SELECT sum(v) FROM w"); }), 7);
}
