// The shipped service serves the return-history, consumer-price and real-returns routes on the
// demo portfolio: the owner's default display currency (USD) reads its series from the bundle's
// snapshot file, an unreadable start shares the chart from the first day, and a past day's real
// returns come from that day's view.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/fake_quote_service.hpp"
#include "startup/service.hpp"

namespace {

using namespace startuptest;
using qvtest::FakeQuoteService;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(DesktopInflationRoutes, DemoPortfolioInItsDisplayCurrency) {
  TempBundle bundle;
  fs::copy(qvtest::source_dir() / "transaction_data_synthetic", bundle.path() / "transaction_data_synthetic",
           fs::copy_options::recursive);
  // A snapshot of the US series: 72 months from January 2020, rising 0.3 % a month.
  Json values = Json::array();
  for (int m = 0; m < 72; ++m) values.push_back(250.0 * (1.0 + 0.003 * m));
  fs::create_directories(bundle.data());
  std::ofstream(bundle.data() / "cpi_static.json")
      << Json{{"series", {{"CPIAUCSL", {{"start", "2020-01"}, {"values", values}}}}}}.dump();

  FakeQuoteService quotes;
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(app::series::make_day(2021, 1, 4), {120, 121, 122}));
  const unsigned short port = free_port();
  Service svc(bundle.exe(), dev_env(bundle, port, {{"QV_QUOTE_BASE_URL", quotes.base_url()}, {"NO_BENCH_WARM", "1"}}));
  ASSERT_TRUE(svc.wait_listening(port)) << svc.log();
  const std::vector<std::string> secret{DEV_SECRET_HEADER};
  ASSERT_EQ(post(port, "/api/demo/seed", "", secret).status, 200) << svc.log();
  ASSERT_TRUE(qvtest::eventually([&] { return svc.log().find("[engine] build took") != std::string::npos; },
                                 std::chrono::seconds{60}, std::chrono::milliseconds{50}))
      << svc.log();
  auto json = [](const Reply& r) { return Json::parse(r.body, nullptr, false); };

  const Reply history = get(port, "/api/divuruvav/performance-history", secret);
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_TRUE(json(history).contains("series"));

  const Reply chart = get(port, "/api/divuruvav/inflation", secret);
  ASSERT_EQ(chart.status, 200) << chart.body;
  const Json c = json(chart);
  EXPECT_EQ(c["available"], true) << chart.body.substr(0, 400);
  EXPECT_EQ(c["currency"], "USD");
  EXPECT_EQ(c["index"]["id"], "CPIAUCSL");
  EXPECT_EQ(c["index"]["data"], "static");
  EXPECT_EQ(c["index"]["firstMonth"], "2020-01");
  EXPECT_FALSE(c["series"].empty());
  EXPECT_EQ(get(port, "/api/divuruvav/inflation?start=nonsense", secret).body, chart.body);

  const Reply real = get(port, "/api/divuruvav/real-returns", secret);
  ASSERT_EQ(real.status, 200) << real.body;
  EXPECT_EQ(json(real)["available"], true);
  EXPECT_EQ(json(real)["currency"], "USD");
  EXPECT_EQ(get(port, "/api/divuruvav/real-returns?asOf=2022-06-30", secret).status, 200);
  EXPECT_EQ(get(port, "/api/divuruvav/real-returns", secret).body, real.body);
  EXPECT_EQ(get(port, "/api/divuruvav/inflation").status, 401) << "the launch guard stands before the routes";
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

}  // namespace
