#include <gtest/gtest.h>

#include "app/db_monitor/db_monitor.hpp"
#include "app/desktop/desktop.hpp"
#include "db/process_lock.hpp"
#include "startup/store_fixture.hpp"

namespace {

TEST(SessionRouteTest, EmptyOnlyWithoutTheOwnersOwnRows) {
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    bool empty;
  };
  const Case cases[] = {
      {"fresh installation", {}, true},
      {"settings row only", {"INSERT INTO settings (owner_sid, data) VALUES ('local', '{}')"}, false},
      {"favourites only", {"INSERT INTO favourites (owner_sid, symbol, added_at) VALUES ('local', 'AAPL', '2024-01-01 00:00:00.000000')"}, false},
      {"manual asset only",
       {"INSERT INTO manual_assets (owner_sid, asset_id, name, date, price, currency, apy, enabled) "
        "VALUES ('local', 'a', 'A', '', 0, 'EUR', 0, 1)"},
       false},
      {"disabled source only",
       {"INSERT INTO sources (owner_sid, label, kind, filename, raw_content, enabled, uploaded_at, raw_rev) "
        "VALUES ('local', 'L', 'csv', 'f', '', 0, '2024-01-01 00:00:00.000000', 6)"},
       false},
      {"market assets only",
       {"INSERT INTO market_assets (owner_sid, asset_id, symbol, name, quantity, date, price, currency, enabled) "
        "VALUES ('local', 'm', 'AAPL', 'Apple', 1, '', 1, 'USD', 1)"},
       true},
      {"another owner's rows",
       {"INSERT INTO sources (owner_sid, label, kind, filename, raw_content, enabled, uploaded_at, raw_rev) "
        "VALUES ('someone', 'L', 'csv', 'f', '', 1, '2024-01-01 00:00:00.000000', 6)",
        "INSERT INTO settings (owner_sid, data) VALUES ('someone', '{}')"},
       true},
  };
  for (const auto& c : cases) {
    startuptest::StoreFixture db;
    for (const auto& sql : c.sql) db.exec(sql);
    const auto answer = app::desktop::session_info();
    EXPECT_EQ(answer.dump(), std::string(R"({"ephemeral":false,"empty":)") + (c.empty ? "true" : "false") +
                                 R"(,"user":null,"desktop":true})")
        << c.what;
  }
}

std::int64_t statements_run() {
  std::int64_t n = 0;
  for (const auto& [key, sample] : app::db_monitor::meter_snapshot().operations)
    if (std::get<0>(key) == "divuruvav") n += sample.count;
  return n;
}

bool empty_now() { return app::desktop::session_info().at("empty").get<bool>(); }

// The answer is read once and kept while nothing is written: repeated calls run no statement, and
// a committed write shows at the next call. A writer holding the database does not stop it.
TEST(SessionRouteTest, AnswerIsKeptUntilAWriteIsCommitted) {
  startuptest::StoreFixture db;
  EXPECT_TRUE(empty_now());
  const auto before = statements_run();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(empty_now());
  EXPECT_EQ(statements_run(), before);

  db.exec("INSERT INTO favourites (owner_sid, symbol, added_at) VALUES ('local', 'AAPL', '2024-01-01 00:00:00.000000')");
  EXPECT_FALSE(empty_now());
  {
    // Uncommitted rows of an open transaction are not taken as the answer.
    app::db::Session open(app::db::get_engine()->connect());
    open.exec("DELETE FROM favourites");
    EXPECT_FALSE(empty_now());
  }
  EXPECT_FALSE(empty_now());
  db.exec("DELETE FROM favourites");
  {
    dbtest::ProcessLock writer(db.data().parent_path() / "main.db", std::chrono::milliseconds(60000));
    EXPECT_TRUE(empty_now());
  }
}

}  // namespace
