// The running service builds portfolios: the demo seed over HTTP with the launch secret stores the
// shipped statements, and the owner's engine, made at start-up, is replaced and built on the
// cache's timer with prices from the fake quote service.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_quote_service.hpp"
#include "startup/service.hpp"

namespace {

using namespace startuptest;
using qvtest::FakeQuoteService;
namespace fs = std::filesystem;

TEST(DesktopDemoEngine, SeedOverHttpBuildsThePortfolioInTheService) {
  TempBundle bundle;
  fs::copy(qvtest::source_dir() / "transaction_data_synthetic", bundle.path() / "transaction_data_synthetic",
           fs::copy_options::recursive);
  FakeQuoteService quotes;
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(app::series::make_day(2021, 1, 4), {120, 121, 122}));
  // Exchange rates on every weekday up to today: an amount with no rate to the display currency is
  // left out of the totals, so the demo's euro and pound holdings need them to be valued.
  const auto first = app::series::make_day(2019, 1, 1);
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  for (const auto& [pair, rate] : {std::pair{"EURUSD=X", 1.1}, std::pair{"EURGBP=X", 0.85}}) {
    std::vector<double> closes;
    for (auto d = first; d <= today; d += std::chrono::days{1})
      if (const auto wd = std::chrono::weekday{d}.c_encoding(); wd != 0 && wd != 6) closes.push_back(rate);
    quotes.set_chart(pair, FakeQuoteService::weekdays(first, closes));
  }
  const unsigned short port = free_port();
  Service svc(bundle.exe(), dev_env(bundle, port, {{"QV_QUOTE_BASE_URL", quotes.base_url()}, {"NO_BENCH_WARM", "1"}}));
  ASSERT_TRUE(svc.wait_listening(port)) << svc.log();

  auto r = post(port, "/api/demo/seed", "", {DEV_SECRET_HEADER});
  ASSERT_EQ(r.status, 200) << r.body << svc.log();
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["seeded"], true);
  EXPECT_EQ(body["labels"], nlohmann::json::array({"demo_degiro", "demo_revolut", "demo_kraken", "demo_ibkr"}));

  // Nobody asked for the portfolio: the cache's timer builds the new engine by itself.
  EXPECT_TRUE(qvtest::eventually([&] { return svc.log().find("[engine] build took") != std::string::npos; },
                                 std::chrono::seconds{60}, std::chrono::milliseconds{50}))
      << svc.log();
  EXPECT_NE(svc.log().find("13 components"), std::string::npos) << svc.log();
  EXPECT_GT(quotes.count(FakeQuoteService::Surface::history, "AAPL"), 0u);
  // The exchange's own coin codes ("XXBT") are read as the one canonical coin, which the market knows.
  EXPECT_GT(quotes.count(FakeQuoteService::Surface::history, "BTC-USD"), 0u) << svc.log();

  // The summary route answers the built portfolio: every holding valued, the total above zero.
  auto s = get(port, "/api/divuruvav/summary", {DEV_SECRET_HEADER});
  ASSERT_EQ(s.status, 200) << s.body;
  const auto summary = nlohmann::json::parse(s.body);
  ASSERT_EQ(summary["holdings"].size(), 13u) << s.body;
  EXPECT_GT(summary["totalEur"].get<double>(), 0.0) << svc.log();
  bool coin = false;
  for (const auto& h : summary["holdings"]) {
    EXPECT_GT(h["valueEur"].get<double>(), 0.0) << h.dump();
    const std::string key = h.value("key", "");
    if (key.size() >= 6 && key.compare(key.size() - 6, 6, "XC:BTC") == 0) coin = true;
  }
  EXPECT_TRUE(coin) << s.body;
  EXPECT_EQ(svc.stop(SIGTERM), 0) << svc.log();
}

}  // namespace
