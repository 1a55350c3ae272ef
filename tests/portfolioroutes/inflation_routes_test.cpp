// The return-history, consumer-price and real-returns routes over HTTP with the launch secret:
// one memo entry per normalised chart start, eight dated starts kept per chart, the display
// currency choosing the price series, and the real returns of a past day beside the live ones.
#include <gtest/gtest.h>

#include "app/refdata/inflation.hpp"
#include "app/routers/divuruvav_benchmarks.hpp"
#include "app/routers/divuruvav_simulate.hpp"
#include "routes_fixture.hpp"

namespace routestest {
namespace {

namespace api = app::routers::divuruvav_api;

class InflationRoutesTest : public RoutesTest {
 protected:
  InflationRoutesTest() {
    // Monthly levels from January 2024, for dollars and euros.
    const Json values = Json::array({120, 121, 122, 123, 124, 125, 126});
    app::inflation::set_snapshot(std::make_shared<const Json>(
        Json{{"series",
              {{"CPIAUCSL", {{"start", "2024-01"}, {"values", values}}},
               {"CP0000EZCCM086NEST", {{"start", "2024-01"}, {"values", values}}}}}}));
  }
  ~InflationRoutesTest() override { app::inflation::set_snapshot(nullptr); }

  void use_base(const std::string& base) {
    engines::_set_engine(app::divuruvav::Engine::make(sources(), base, nullptr, {}, route_services()));
  }
  app::divuruvav::Calendar first_calendar() {
    auto e = engines::_engine();
    e->ensure_built();
    return *e->state()->index;
  }
  std::string day(int d) { return "2024-06-" + std::string(d < 10 ? "0" : "") + std::to_string(d); }
};

TEST_F(InflationRoutesTest, ChartRoutesShareOneEntryPerNormalisedStart) {
  struct Route {
    const char* path;
    const char* name;
    Json whole_key;
  };
  const auto cal = first_calendar();
  const std::string first = app::series::format_day(cal.first);
  for (const Route& r : {Route{"/api/divuruvav/performance-history", "performance_history", nullptr},
                         Route{"/api/divuruvav/inflation", "inflation", ""}}) {
    const Reply whole = call("GET", r.path);
    ASSERT_EQ(whole.status, 200) << r.path << whole.body.dump();
    EXPECT_FALSE(whole.body["series"].empty()) << r.path;
    for (const std::string& q : {"?start=" + first, std::string("?start=nonsense"), std::string("?start=1999-01-01"),
                                std::string("?start=")})
      EXPECT_EQ(call("GET", std::string(r.path) + q).body, whole.body) << r.path << q;
    EXPECT_TRUE(engines::_memo_has(Json::array({r.name, r.whole_key}))) << r.path;
    // Nine dated starts keep the newest eight besides the whole chart.
    for (int d = 4; d <= 12; ++d) ASSERT_EQ(call("GET", std::string(r.path) + "?start=" + day(d)).status, 200);
    EXPECT_FALSE(engines::_memo_has(Json::array({r.name, day(4)}))) << r.path;
    EXPECT_TRUE(engines::_memo_has(Json::array({r.name, day(5)}))) << r.path;
    EXPECT_TRUE(engines::_memo_has(Json::array({r.name, day(12)}))) << r.path;
    EXPECT_TRUE(engines::_memo_has(Json::array({r.name, r.whole_key}))) << r.path;
  }
  // The inflation chart from a later start: the hurdle begins there, seeded with the value.
  const Reply later = call("GET", "/api/divuruvav/inflation?start=2024-06-10");
  EXPECT_EQ(later.body["from"], "2024-06-10");
  EXPECT_EQ(*api::divuruvav_inflation("2024-06-10"), later.body);
  EXPECT_EQ(call("GET", "/api/divuruvav/inflation?start=2030-01-01").body["from"], "2024-06-14");
}

TEST_F(InflationRoutesTest, TheDisplayCurrencyChoosesTheSeries) {
  use_base("USD");
  Reply r = call("GET", "/api/divuruvav/inflation");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["available"], true);
  EXPECT_EQ(r.body["currency"], "USD");
  EXPECT_EQ(r.body["index"]["id"], "CPIAUCSL");
  EXPECT_EQ(r.body["index"]["data"], "static");
  EXPECT_EQ(r.body["series"].size(), first_calendar().size());
  EXPECT_EQ(call("GET", "/api/divuruvav/real-returns").body["currency"], "USD");

  use_base("GBP");
  const Json gbp = app::inflation::unavailable("GBP");
  for (const char* path : {"/api/divuruvav/inflation", "/api/divuruvav/real-returns"}) {
    r = call("GET", path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, gbp) << path;
  }
}

TEST_F(InflationRoutesTest, RealReturnsLiveAndAsOfAPastDay) {
  const Reply live = call("GET", "/api/divuruvav/real-returns");
  ASSERT_EQ(live.status, 200) << live.body.dump();
  EXPECT_EQ(live.body["available"], true);
  EXPECT_EQ(live.body["endDate"], "2024-06-14");
  EXPECT_TRUE(live.body.contains("realTwr"));
  EXPECT_EQ(live.body, *api::divuruvav_real_returns());
  EXPECT_TRUE(engines::_memo_has(Json::array({"real_returns"})));

  const Reply past = call("GET", "/api/divuruvav/real-returns?asOf=2024-06-07");
  ASSERT_EQ(past.status, 200) << past.body.dump();
  EXPECT_EQ(past.body["endDate"], "2024-06-07");
  EXPECT_EQ(call("GET", "/api/divuruvav/real-returns").body, live.body);
  EXPECT_EQ(call("GET", "/api/divuruvav/real-returns?asOf=2024-13-01").status, 400);
}

}  // namespace
}  // namespace routestest
