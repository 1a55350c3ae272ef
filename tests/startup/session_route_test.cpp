#include <gtest/gtest.h>

#include "app/desktop.hpp"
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

}  // namespace
