// The as-of routes over HTTP with the launch secret, on the local owner's engine built from a small
// literal ledger priced by the fake quote service: status codes, refusal texts and the account
// fields that every answer with a summary carries afresh.
#include <gtest/gtest.h>

#include "app/portfolio/asof.hpp"
#include "app/db/db.hpp"
#include "app/portfolio/engines.hpp"
#include "app/routers/asof_api.hpp"
#include "app/session/record.hpp"
#include "app/store/store.hpp"
#include "app/store/accounts.hpp"
#include "app/web/server.hpp"
#include "engine_fixture.hpp"
#include "support/served_app.hpp"

namespace enginetest {
namespace {

namespace engines = app::engines;

const std::string SECRET(48, 's');

using Reply = qvtest::HttpReply;

class AsOfApi : public EngineTest {
 protected:
  void SetUp() override {
    qvtest::open_sqlite_store(dir.path());
    app::store::set_owner_id_hook([](const app::session::Session& s) { return s.id; });
    app::asof::clear_cache();

    symbols["US0378331005"] = "AAPL";
    chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    ledger.trade("A", "2024-06-04", "US0378331005", "APPLE INC", 10, -1010, "USD", 101).broker = "ibkr";
    ledger.trade("B", "2024-06-06", "OWN1", "Own Thing", 2, -20, "EUR", 10).broker = "ibkr";
    ledger.cash("C", "2024-06-05", 100, "EUR");

    served = std::make_unique<qvtest::GuardedApp>(SECRET, [](app::web::App& a) {
      app::web::include_flat(a, app::routers::asof_api::router());
    });
    engines::_set_engine(Engine::make(sources(), "EUR", nullptr, {}, services()));
  }
  void TearDown() override {
    served.reset();
    engines::_set_engine(Engine::make({}, "EUR"));
    app::asof::set_neighbours({});
    app::asof::clear_cache();
    app::db::get_engine()->dispose();
  }

  Reply get(const std::string& path, bool with_secret = true) {
    qvtest::HttpRequest rq;
    rq.path = path;
    rq.with_secret = with_secret;
    return served->call(rq);
  }

  std::unique_ptr<qvtest::GuardedApp> served;
};

TEST_F(AsOfApi, RoutesAnswerWithTheirStatusCodesAndRefusalTexts) {
  const std::string choose = " (choose from summary, performance, contributions, breakdown, risk, dividends).";
  struct Case {
    const char* path;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"/api/divuruvav/asof/range", 200, ""},
      {"/api/divuruvav/asof", 200, ""},
      {"/api/divuruvav/asof?date=2024-06-07&parts=risk", 200, ""},
      {"/api/divuruvav/asof?date=%202024-06-07T10:30", 200, ""},
      {"/api/divuruvav/asof?parts=Summary", 400, "Unknown part(s): Summary" + choose},
      {"/api/divuruvav/asof?parts=nope&date=garbage", 400, "Unknown part(s): nope" + choose},
      {"/api/divuruvav/asof?date=garbage", 400, "'garbage' is not a date (expected YYYY-MM-DD)."},
      {"/api/divuruvav/asof?date=2024-06-20", 400, "2024-06-20 is in the future."},
      {"/api/divuruvav/asof?date=2024-06-03", 400,
       "2024-06-03 is before the earliest day the price data supports for this portfolio (2024-06-04)."},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body.dump();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail) << c.path;
    }
  }
  for (const char* path : {"/api/divuruvav/asof/range", "/api/divuruvav/asof"})
    EXPECT_GE(get(path, false).status, 400) << path;

  Reply range = get("/api/divuruvav/asof/range");
  EXPECT_EQ(range.body["earliest"], "2024-06-04");
  EXPECT_EQ(range.body["latest"], "2024-06-14");
  Reply noon = get("/api/divuruvav/asof?date=%202024-06-07T10:30&parts=%20,%20");
  EXPECT_EQ(noon.body["asOf"], "2024-06-07");
  EXPECT_EQ(noon.body["live"], false);
  EXPECT_FALSE(noon.body.contains("summary"));
  EXPECT_EQ(noon.body["accounts"], Json::array({"A", "B", "C"}));
}

TEST_F(AsOfApi, SummaryCarriesTodaysAccountFieldsWhileTheMemoisedAnswerStaysBare) {
  app::store::set_account_names(Json{{"A", "Broker one"}});
  Reply first = get("/api/divuruvav/asof?date=2024-06-07&parts=summary,performance,contributions");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["summary"]["accountNames"]["A"], "Broker one");
  EXPECT_TRUE(first.body["summary"].contains("accountPlatforms"));
  EXPECT_TRUE(first.body["summary"]["bySource"].contains("A"));
  EXPECT_TRUE(first.body["performance"].is_object());
  // The day's contributions: the value of the view's day, not today's.
  EXPECT_EQ(first.body["contributions"]["asOf"], "2024-06-07");

  app::store::set_account_names(Json{{"A", "Renamed"}});
  Reply second = get("/api/divuruvav/asof?date=2024-06-07&parts=contributions,performance,summary");
  EXPECT_EQ(second.body["summary"]["accountNames"]["A"], "Renamed");
  second.body["summary"]["accountNames"] = first.body["summary"]["accountNames"];
  EXPECT_EQ(second.body, first.body);

  auto memoised = app::asof::state(engines::_engine(), "2024-06-07", {"summary", "performance", "contributions"});
  EXPECT_FALSE((*memoised)["summary"].contains("accountNames"));

  Reply live = get("/api/divuruvav/asof?parts=summary");
  EXPECT_EQ(live.body["live"], true);
  EXPECT_EQ(live.body["asOf"], "2024-06-14");
  EXPECT_EQ(live.body["summary"]["accountNames"]["A"], "Renamed");
}

}  // namespace
}  // namespace enginetest
