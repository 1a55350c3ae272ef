// The ECB reference rates through a fake Frankfurter API: the time-series answer as a frame, every
// way an answer fails, the 7-day horizon, the fallback to the quote provider's pair, the market's
// FX series end to end, and hooks swapped after a fetch function was made.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/logging.hpp"
#include "app/market/fx.hpp"
#include "app/market/quote_client.hpp"
#include "app/refdata/fxrates.hpp"
#include "fakes/fake_frankfurter.hpp"
#include "fakes/fake_rates_fetcher.hpp"
#include "market/market_fixture.hpp"
#include "startup/env_guard.hpp"

namespace {

using namespace app;
using markettest::make_day;
using qvtest::FakeQuoteService;
using qvtest::Reply;

std::vector<double> values(const market::Frame& f, const char* col) {
  auto c = f->column(col);
  return {c.begin(), c.end()};
}
std::vector<std::string> days(const market::Frame& f) {
  std::vector<std::string> out;
  for (auto d : f->days()) out.push_back(series::format_day(d));
  return out;
}

class FxRatesTest : public markettest::MarketTest {
 protected:
  FxRatesTest() {
    ::setenv("QV_FRANKFURTER_URL", fx.base_url().c_str(), 1);
    logs = logging::capture();
  }
  ~FxRatesTest() override {
    fxrates::set_frankfurter({});
    market::set_rates_fetcher(nullptr);
  }

  startuptest::EnvGuard env{{"QV_FRANKFURTER_URL"}};
  qvtest::FakeFrankfurter fx;
  std::shared_ptr<logging::CaptureSink> logs;
};

TEST_F(FxRatesTest, TheTableOfPublishedCodes) {
  EXPECT_EQ(fxrates::ECB_CURRENCIES().size(), 30u);
  const std::vector<std::pair<const char*, bool>> cases{
      {"EUR", false}, {"usd", false}, {"CZK", true}, {"ISK", true}, {"RUB", false}, {" USD", false}};
  for (auto [code, want] : cases) EXPECT_EQ(fxrates::available(code), want) << code;
}

TEST_F(FxRatesTest, ATimeSeriesAnswerBecomesTheRateFrame) {
  // Listed out of order by the service: they come out ascending.
  fx.set_rates("USD", {{make_day(2024, 6, 12), 1.08}, {make_day(2024, 6, 3), 1.05}, {make_day(2024, 6, 14), 1.1}});
  auto f = fxrates::_frankfurter("USD", "2024-06-03");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->column_names(), (std::vector<std::string>{"close", "close_unadj", "close_tr", "split"}));
  EXPECT_EQ(days(f), (std::vector<std::string>{"2024-06-03", "2024-06-12", "2024-06-14"}));
  for (const char* c : {"close", "close_unadj", "close_tr"})
    EXPECT_EQ(values(f, c), (std::vector<double>{1.05, 1.08, 1.1})) << c;
  EXPECT_EQ(values(f, "split"), (std::vector<double>{0, 0, 0}));
  const auto rq = fx.requests().at(0);
  EXPECT_EQ(rq.path, "/v1/2024-06-03..");
  EXPECT_EQ(rq.query, "symbols=USD");

  // Days without the code, or with null for it, are skipped; a rate as numeric text is its number.
  fx.fail(Reply::json(R"({"rates": {"2024-06-14": {"USD": "1.25"}, "2024-06-13": {"GBP": 0.8},
                                    "2024-06-12": {"USD": null}, "2024-06-11": [1], "2024-06-10": {"USD": 1.2}}})"));
  f = fxrates::_frankfurter("USD", "2024-06-10");
  ASSERT_TRUE(f);
  EXPECT_EQ(days(f), (std::vector<std::string>{"2024-06-10", "2024-06-14"}));
  EXPECT_EQ(values(f, "close"), (std::vector<double>{1.2, 1.25}));
}

TEST_F(FxRatesTest, UnusableAnswersAreLoggedAndGiveNothing) {
  struct Case {
    const char* name;
    Reply reply;
    const char* warning;
  };
  const std::vector<Case> cases{
      {"empty rates", Reply::json(R"({"amount": 1.0, "base": "EUR", "rates": {}})"), "[fxrates] USD: Frankfurter answered no rates"},
      {"null body", Reply::json("null"), "[fxrates] USD: Frankfurter answered no rates"},
      {"code never quoted", Reply::json(R"({"rates": {"2024-06-14": {"GBP": 0.85}}})"), "answered no rates"},
      {"404", Reply::json(R"({"message": "not found"})", 404), "[fxrates] USD: Frankfurter fetch failed ("},
      {"500", Reply::text("oops", 500), "Frankfurter fetch failed ("},
      {"not json", Reply::text("<html>"), "Frankfurter fetch failed (Expecting value"},
      {"rates a list", Reply::json(R"({"rates": [1, 2]})"), "Frankfurter fetch failed ("},
      {"body a text", Reply::json(R"("busy")"), "Frankfurter fetch failed ("},
      {"rate not a number", Reply::json(R"({"rates": {"2024-06-14": {"USD": "abc"}}})"), "Frankfurter fetch failed ("},
      {"connection closed", Reply::close(), "Frankfurter fetch failed ("},
  };
  for (const auto& c : cases) {
    logs->clear();
    fx.fail(c.reply);
    EXPECT_EQ(fxrates::_frankfurter("USD", "2024-06-03"), nullptr) << c.name;
    EXPECT_NE(logs->text().find(c.warning), std::string::npos) << c.name << ": " << logs->text();
  }
}

TEST_F(FxRatesTest, OnlyAPlainDayReachesTheRequestPath) {
  for (const char* start : {"2024-06-03/../../admin", "2024-6-3", "", "2024-02-30", "2024-06-03?x=1"}) {
    logs->clear();
    EXPECT_EQ(fxrates::_frankfurter("USD", start), nullptr) << start;
    EXPECT_NE(logs->text().find("[fxrates] USD: Frankfurter fetch failed ("), std::string::npos) << start;
  }
  EXPECT_EQ(fx.request_count(), 0u);
}

TEST_F(FxRatesTest, AnAnswerEndingMoreThanAWeekAgoIsTruncated) {
  clock.set(markettest::noon(make_day(2025, 6, 16)), make_day(2025, 6, 16));
  fx.set_rates("CZK", {{make_day(2025, 6, 2), 24.9}, {make_day(2025, 6, 9), 24.8}});
  auto f = fxrates::_frankfurter("CZK", "2025-06-01");
  ASSERT_TRUE(f);
  EXPECT_EQ(days(f).back(), "2025-06-09");

  fx.set_rates("CZK", {{make_day(2025, 6, 2), 24.9}, {make_day(2025, 6, 8), 24.8}});
  logs->clear();
  EXPECT_EQ(fxrates::_frankfurter("CZK", "2025-06-01"), nullptr);
  EXPECT_NE(logs->text().find("[fxrates] CZK: Frankfurter range ends 2025-06-08 \u2014 truncated, treating as failure"),
            std::string::npos)
      << logs->text();
}

TEST_F(FxRatesTest, AFailedFetchFallsBackToTheProvidersPair) {
  quotes.set_chart("EURUSD=X", FakeQuoteService::weekdays(make_day(2024, 6, 3), {1.07, 1.08}));
  fx.fail(Reply::json(R"({"rates": {}})"));
  const market::Fetch fetch = fxrates::fetcher("USD");
  EXPECT_EQ(fx.request_count(), 0u) << "making a fetch function asks nothing";
  auto f = fetch("ECB:whatever", "2024-06-03");
  ASSERT_TRUE(f);
  EXPECT_EQ(values(f, "close"), (std::vector<double>{1.07, 1.08}));
  EXPECT_EQ(history_requests("EURUSD=X"), 1u);
  EXPECT_EQ(fx.request_count(), 1u);
}

TEST_F(FxRatesTest, TheMarketsFxSeriesComesFromTheReferenceRates) {
  fxrates::install();
  fx.set_rates("USD", {{make_day(2024, 6, 3), 1.05}, {make_day(2024, 6, 14), 1.1}});
  auto s = market::fx_series("USD", "2024-06-03");
  EXPECT_EQ((std::vector<double>(s.values().begin(), s.values().end())), (std::vector<double>{1.05, 1.1}));
  EXPECT_EQ(history_requests("EURUSD=X"), 0u);
  // Pence read the pound's series: the request asks for GBP.
  fx.set_rates("GBP", {{make_day(2024, 6, 14), 0.85}});
  auto gbx = market::fx_series("GBX", "2024-06-03");
  ASSERT_EQ(gbx.size(), 1u);
  EXPECT_DOUBLE_EQ(gbx[0], 85.0);
  EXPECT_EQ(fx.requests().back().query, "symbols=GBP");
  // A code the ECB does not publish goes to the pair without asking Frankfurter.
  quotes.set_chart("EURRUB=X", FakeQuoteService::weekdays(make_day(2024, 6, 3), {99.0}));
  const auto before = fx.request_count();
  EXPECT_EQ(market::fx_series("RUB", "2024-06-03").size(), 1u);
  EXPECT_EQ(fx.request_count(), before);
}

TEST_F(FxRatesTest, SwappedHooksReachFetchFunctionsMadeEarlier) {
  const market::Fetch fetch = fxrates::fetcher("USD");
  fxrates::set_frankfurter([](const std::string& ccy, const std::string&) {
    EXPECT_EQ(ccy, "USD");
    return qvtest::FakeRatesFetcher::frame_of({{make_day(2024, 6, 14), 9.9}});
  });
  EXPECT_EQ(values(fetch("x", "2024-06-03"), "close"), (std::vector<double>{9.9}));
  EXPECT_EQ(fx.request_count(), 0u);

  // An empty frame from a replacement still falls back, through the market hook installed now.
  fxrates::set_frankfurter([](const std::string&, const std::string&) { return market::empty_history_frame(); });
  market::Hooks h;
  std::string asked;
  h._fetch_history = [&asked](const std::string& symbol, const std::string&) {
    asked = symbol;
    return qvtest::FakeRatesFetcher::frame_of({{make_day(2024, 6, 14), 1.5}});
  };
  market::HooksScope scope(std::move(h));
  EXPECT_EQ(values(fetch("x", "2024-06-03"), "close"), (std::vector<double>{1.5}));
  EXPECT_EQ(asked, "EURUSD=X");
  EXPECT_EQ(history_requests(), 0u);
}

}  // namespace
