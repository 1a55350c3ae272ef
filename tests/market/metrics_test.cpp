#include <cmath>
#include <filesystem>

#include "app/compat/json.hpp"
#include "metrics_fixture.hpp"

namespace markettest {
namespace {

using app::market::Shared;

// A priced euro listing whose statements are in Danish kroner.
json euro_summary() {
  return json{{"price",
               {{"symbol", "NOVO.DE"}, {"shortName", "Novo"}, {"longName", "Novo Nordisk A/S"},
                {"currency", "EUR"}, {"exchange", "GER"}, {"fullExchangeName", "XETRA"},
                {"regularMarketPrice", wrap(100)}, {"regularMarketChangePercent", wrap(1.5)},
                {"marketState", "PRE"}, {"preMarketPrice", wrap(101)}, {"quoteType", "EQUITY"}}},
              {"summaryDetail",
               {{"trailingPE", wrap(30)}, {"forwardPE", wrap(20)}, {"dividendRate", wrap(2)},
                {"dividendYield", wrap(1.7)}, {"fiftyTwoWeekLow", wrap(80)}, {"fiftyTwoWeekHigh", wrap(120)},
                {"marketCap", wrap(1e10)}, {"netExpenseRatio", wrap(0.2)}}},
              {"defaultKeyStatistics",
               {{"sharesShort", wrap(1000001)}, {"sharesShortPriorMonth", wrap(1000000)},
                {"earningsQuarterlyGrowth", wrap(0.2)}, {"trailingEps", wrap(5)}}},
              {"financialData",
               {{"currentPrice", wrap(100)}, {"financialCurrency", "DKK"}, {"freeCashflow", wrap(-5e9)},
                {"totalDebt", wrap(4e9)}, {"totalCash", wrap(1e9)}, {"ebitda", wrap(3e9)},
                {"targetMeanPrice", wrap(110)}, {"earningsGrowth", wrap(0)}}},
              {"assetProfile", {{"sector", "Healthcare"}, {"website", "https://novo.example"}, {"country", "Denmark"}}}};
}

void rates(double eur, std::optional<double> dkk) {
  app::market::set_usd_rate([eur, dkk](const std::optional<std::string>& c) -> std::optional<double> {
    if (!c || *c == "USD") return 1.0;
    if (*c == "EUR") return eur;
    if (*c == "DKK") return dkk;
    return std::nullopt;
  });
}

TEST_F(MetricsTest, FetchBuildsTheConvertedRecordWithEveryKeyInOrder) {
  quotes.set_summary("NOVO.DE", euro_summary());
  rates(1.1, 0.15);
  json harvested;
  app::market::set_harvest([&](const std::string&, const ordered_json& info) { harvested = json::parse(info.dump()); });
  const double before = metrics_requests("metrics");
  Shared m = app::market::get_metrics("NOVO.DE");

  std::vector<std::string> keys;
  for (const auto& [k, v] : m->items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 56u);
  EXPECT_EQ(keys[0], "shortName");
  EXPECT_EQ(keys[43], "grossMargins");
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 44, keys.end()),
            (std::vector<std::string>{"price", "ter", "originalCurrency", "statementFxFailed", "fcfYield",
                                      "fcfPaybackYears", "peg", "analystUpside", "netDebtToEbitda", "evToEbitda",
                                      "pos52w", "shortInterestTrend"}));
  const auto& r = *m;
  EXPECT_EQ(r["currency"], "USD");
  EXPECT_EQ(r["originalCurrency"], "EUR");
  EXPECT_DOUBLE_EQ(r["price"].get<double>(), 110.0);
  EXPECT_DOUBLE_EQ(r["currentPrice"].get<double>(), 110.0);
  EXPECT_DOUBLE_EQ(r["dividendRate"].get<double>(), 2.0);   // never converted
  EXPECT_DOUBLE_EQ(r["dividendYield"].get<double>(), 0.02);  // rate / price, in euros
  EXPECT_DOUBLE_EQ(r["ter"].get<double>(), 0.002);
  // Statements: kroner -> euros (x 0.15 / 1.1) -> dollars (x 1.1).
  EXPECT_NEAR(r["freeCashflow"].get<double>(), -5e9 * 0.15, 1);
  EXPECT_NEAR(r["fcfYield"].get<double>(), -5e9 * 0.15 / 1.1e10, 1e-12);
  EXPECT_TRUE(r["fcfPaybackYears"].is_null());
  EXPECT_DOUBLE_EQ(r["peg"].get<double>(), 1.0);  // growth 0 falls back to the quarterly 0.2
  EXPECT_NEAR(r["analystUpside"].get<double>(), 0.1, 1e-12);
  EXPECT_NEAR(r["netDebtToEbitda"].get<double>(), 1.0, 1e-12);
  EXPECT_NEAR(r["pos52w"].get<double>(), 0.5, 1e-12);  // the range is converted too
  EXPECT_EQ(r["shortInterestTrend"], "rising");
  EXPECT_EQ(r["statementFxFailed"], false);
  EXPECT_FALSE(r.contains("netExpenseRatio"));
  EXPECT_EQ(r["sector"], "Healthcare");
  EXPECT_EQ(harvested["website"], "https://novo.example");
  EXPECT_EQ(metrics_requests("metrics"), before + 1);
  EXPECT_EQ(quotes.path_count("summary", "NOVO.DE"), 1u);
  // The extended-hours fields went to their cache with the fetch.
  std::lock_guard l(app::market::_lock());
  auto pp = app::market::_prepost_get_locked("NOVO.DE");
  ASSERT_TRUE(pp);
  EXPECT_EQ((*pp->second)["marketState"], "PRE");
  EXPECT_DOUBLE_EQ((*pp->second)["preMarketPrice"].get<double>(), 101.0);
}

TEST_F(MetricsTest, MissingStatementRateAndOddTypesKeepTheRecordSound) {
  json s = euro_summary();
  s["summaryDetail"]["trailingPE"] = "thirty";            // text where a number belongs
  s["summaryDetail"]["forwardPE"] = json{{"fmt", "20"}};  // wrapped without a raw value
  s["price"]["shortName"] = 42;                           // a number where text belongs
  s["summaryDetail"]["netExpenseRatio"] = wrap(6);
  quotes.set_summary("NOVO.DE", s);
  rates(1.1, std::nullopt);
  Shared m = app::market::get_metrics("NOVO.DE");
  EXPECT_TRUE((*m)["trailingPE"].is_null());
  EXPECT_TRUE((*m)["forwardPE"].is_null());
  EXPECT_TRUE((*m)["peg"].is_null());
  EXPECT_TRUE((*m)["shortName"].is_null());
  EXPECT_TRUE((*m)["ter"].is_null());
  EXPECT_EQ((*m)["statementFxFailed"], true);
  EXPECT_TRUE((*m)["fcfYield"].is_null());
  EXPECT_DOUBLE_EQ((*m)["totalDebt"].get<double>(), 4e9 * 1.1);  // kroner, then the dollar step
  EXPECT_FALSE((*m)["netDebtToEbitda"].is_null());
}

TEST_F(MetricsTest, FailedFetchesKeepOrMarkTheEntry) {
  struct Case {
    const char* name;
    qvtest::Reply reply;
  };
  const std::vector<Case> cases{{"500", qvtest::Reply::json("{}", 500)},
                                {"429", qvtest::Reply::json("{}", 429)},
                                {"close", qvtest::Reply::close()},
                                {"reset", qvtest::Reply::reset()},
                                {"not json", qvtest::Reply::text("<html>")},
                                {"wrong shape", qvtest::Reply::json(R"({"quoteSummary": {"result": [[1, 2]]}})")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    quotes.set_summary("NOVO.DE", euro_summary());
    // A new symbol: a miss entry that is fresh for 900 s of fundamentals.
    quotes.script_path("summary", "NEW", c.reply);
    Shared miss = app::market::_fetch_metrics("NEW");
    EXPECT_EQ((*miss)["symbol"], "NEW");
    EXPECT_TRUE((*miss)["price"].is_null());
    EXPECT_EQ((*miss)["statementFxFailed"], false);
    {
      std::lock_guard l(app::market::_lock());
      EXPECT_DOUBLE_EQ(app::market::_info_get_locked("NEW")->stamp, now() - 85500);
      EXPECT_FALSE(app::market::_quote_stamp_get_locked("NEW"));
    }
    // A known symbol: the earlier record, due again in 900 s.
    Shared good = app::market::_fetch_metrics("NOVO.DE");
    quotes.script_path("summary", "NOVO.DE", c.reply);
    Shared kept = app::market::_fetch_metrics("NOVO.DE");
    EXPECT_EQ(kept.get(), good.get());
    std::lock_guard l(app::market::_lock());
    EXPECT_DOUBLE_EQ(app::market::_info_get_locked("NOVO.DE")->stamp, now() - 900);
    EXPECT_FALSE(app::market::_quote_stamp_get_locked("NOVO.DE"));
  }
}

TEST_F(MetricsTest, StaleEntriesQueueOneRefreshOfTheRightKind) {
  struct Case {
    double quote_age, fund_age;
    bool has_quote_stamp;
    std::vector<std::string> queued;
  };
  const std::vector<Case> cases{{1799, 1799, true, {}},
                                {1800, 1800, true, {"_refresh_quote"}},
                                {1800, 86399, true, {"_refresh_quote"}},
                                {1800, 86400, true, {"_refresh_metrics"}},
                                {1000, 1000, false, {}},
                                {2000, 2000, false, {"_refresh_metrics"}}};
  auto record = std::make_shared<const ordered_json>(ordered_json{{"price", 1.0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quote_age);
    SCOPED_TRACE(c.fund_age);
    reset();
    jobs.clear();
    {
      std::lock_guard l(app::market::_lock());
      app::market::_info_set_locked("X", {now() - c.fund_age, record});
      if (c.has_quote_stamp) app::market::_quote_stamp_set_locked("X", now() - c.quote_age);
    }
    EXPECT_EQ(app::market::get_metrics("X").get(), record.get());
    EXPECT_EQ(app::market::get_metrics("X").get(), record.get());  // a second read queues nothing
    EXPECT_EQ(job_names(), c.queued);
  }
  EXPECT_EQ(quotes.path_count("summary"), 0u);
}

TEST_F(MetricsTest, RefusedQueueAndFailingJobsLeaveNoMark) {
  auto record = std::make_shared<const ordered_json>(ordered_json{{"price", 1.0}});
  {
    std::lock_guard l(app::market::_lock());
    app::market::_info_set_locked("X", {now() - 90000, record});
  }
  refuse = true;
  EXPECT_EQ(app::market::get_metrics("X").get(), record.get());
  {
    std::lock_guard l(app::market::_lock());
    EXPECT_FALSE(app::market::_info_refreshing_contains_locked("X"));
  }
  refuse = false;
  app::market::get_metrics("X");
  EXPECT_EQ(job_names(), std::vector<std::string>{"_refresh_metrics"});
  app::market::Hooks failing_hooks;
  failing_hooks._fetch_metrics = [](const std::string&) -> Shared { throw std::runtime_error("boom"); };
  app::market::HooksScope failing(failing_hooks);
  EXPECT_THROW(run_jobs(), std::runtime_error);
  std::lock_guard l(app::market::_lock());
  EXPECT_FALSE(app::market::_info_refreshing_contains_locked("X"));
}

TEST_F(MetricsTest, ReadersGetCopiesOrSharedReadOnlyValues) {
  quotes.set_summary("NOVO.DE", euro_summary());
  Shared m = app::market::get_metrics("NOVO.DE");
  ordered_json copy = app::market::get_cached_metrics("NOVO.DE");
  copy["price"] = 1;
  EXPECT_NE((*app::market::get_metrics("NOVO.DE"))["price"], 1);
  EXPECT_EQ(app::market::get_cached_metrics("NONE"), ordered_json::object());
  EXPECT_EQ(app::market::get_cached_metric("NOVO.DE", "exchange"), "GER");
  EXPECT_FALSE(app::market::metrics_fetched_at("NONE"));
  EXPECT_EQ(app::market::get_metrics("MANUAL:1")->size(), 0u);
  EXPECT_EQ(app::market::cached_metrics_count(), 1u);
}

TEST_F(MetricsTest, PendingWindowsAndNames) {
  EXPECT_TRUE(app::market::metrics_pending("AAA"));
  advance_seconds(899);
  EXPECT_TRUE(app::market::metrics_pending("AAA"));
  advance_seconds(1);
  EXPECT_FALSE(app::market::metrics_pending("AAA"));
  EXPECT_FALSE(app::market::metrics_pending("MANUAL:x"));
  {
    std::lock_guard l(app::market::_lock());
    app::market::_info_set_locked("abc", {now(), std::make_shared<const ordered_json>(ordered_json{{"shortName", ""}, {"longName", "Acme Corp"}})});
    app::market::_info_set_locked("ABC", {now(), std::make_shared<const ordered_json>(ordered_json{{"shortName", "Acme"}})});
    app::market::_info_set_locked("N", {now(), std::make_shared<const ordered_json>(ordered_json::object())});
  }
  EXPECT_EQ(app::market::cached_metric_names(), (ordered_json{{"ABC", "Acme"}, {"N", nullptr}}));
}

TEST_F(MetricsTest, SnapshotRoundTripsLegacyUnitsAndTheReset) {
  quotes.set_summary("NOVO.DE", euro_summary());
  Shared m = app::market::get_metrics("NOVO.DE");
  const auto file = app::market::CACHE_DIR() / "fund_cache.pkl";
  ASSERT_TRUE(std::filesystem::exists(file));
  // A store 30 s later does not write again.
  const auto first_write = qvtest::read_file(file);
  advance_seconds(30);
  app::market::_fetch_metrics("NOVO.DE");
  EXPECT_EQ(qvtest::read_file(file), first_write);

  reset();
  // A legacy record among current ones: dividend yield still a percentage.
  qvtest::write_file(file, R"({"info": {"OLD": [1.5, {"price": 50, "dividendRate": 2, "dividendYield": 4.0}],
    "EUR": [2.5, {"price": 50, "originalCurrency": "EUR", "dividendYield": 3.5}],
    "NOVO.DE": [3.5, )" + app::compat::json::dumps(*m) + R"(]}, "eps": {"NOVO.DE": [4.5, []]}})");
  app::market::_info_load();
  EXPECT_DOUBLE_EQ(app::market::get_cached_metric("OLD", "dividendYield").get<double>(), 0.04);
  EXPECT_DOUBLE_EQ(app::market::get_cached_metric("EUR", "dividendYield").get<double>(), 0.035);
  EXPECT_EQ(app::market::get_cached_metrics("NOVO.DE"), *m);
  EXPECT_EQ(*app::market::metrics_fetched_at("OLD"), 1.5);

  // An older build's binary file reads as empty.
  reset();
  qvtest::write_file(file, std::string("\x80\x04\x95\x10\x00", 5));
  app::market::_info_load();
  EXPECT_EQ(app::market::cached_metrics_count(), 0u);

  qvtest::write_file(app::market::CACHE_DIR() / "ms_meter.json", "{}");
  qvtest::write_file(app::market::CACHE_DIR() / "AAPL.pkl", "x");
  app::market::get_metrics("NOVO.DE");
  const auto before = app::market::cache_revision();
  app::market::clear_caches();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(app::market::CACHE_DIR() / "AAPL.pkl"));
  EXPECT_TRUE(std::filesystem::exists(app::market::CACHE_DIR() / "ms_meter.json"));
  EXPECT_EQ(app::market::cache_revision()[0], (std::pair<std::size_t, double>{0, 0.0}));
  EXPECT_NE(app::market::cache_revision(), before);
}

TEST_F(MetricsTest, OverlayConvertsAndRecomputesPriceFigures) {
  rates(1.25, std::nullopt);
  const ordered_json m{{"originalCurrency", "EUR"}, {"price", 10.0}, {"fiftyTwoWeekLow", 10.0},
                       {"fiftyTwoWeekHigh", 20.0}, {"targetMeanPrice", 15.0}, {"marketCap", 5.0}};
  struct Case {
    ordered_json base, quote;
    ordered_json price, regular, pos;
  };
  ordered_json usd = m;
  usd["originalCurrency"] = nullptr;
  ordered_json unknown = m;
  unknown["originalCurrency"] = "XXX";
  const std::vector<Case> cases{
      {m, {{"currentPrice", 10}}, 12.5, nullptr, 0.25},
      {m, {{"currentPrice", 0}, {"regularMarketPrice", 0}}, 10.0, nullptr, nullptr},
      {usd, {{"currentPrice", 30}, {"regularMarketPrice", 30}}, 30.0, 30.0, 1.0},
      {unknown, {{"currentPrice", 30}}, 10.0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quote.dump());
    const ordered_json out = app::market::_apply_quote_overlay(c.base, c.quote);
    EXPECT_EQ(out["price"], c.price);
    EXPECT_EQ(out.value("regularMarketPrice", ordered_json()), c.regular);
    EXPECT_EQ(out.value("pos52w", ordered_json()), c.pos);
    EXPECT_EQ(out["marketCap"], 5.0);
  }
}

TEST_F(MetricsTest, QuarterlyEpsGrowthFromReportedDates) {
  json rows = json::array();
  const std::vector<double> eps{1.00, 1.10, 0.90, 1.20, 1.10, 1.32, 0.90, 0.00};
  const std::int64_t start = 1640995200;  // 2022-01-01
  for (std::size_t i = 0; i < eps.size(); ++i)
    rows.push_back({{"startdatetime", wrap(double(start + std::int64_t(i) * 91 * 86400))},
                    {"gmtOffsetMilliSeconds", -14400000},
                    {"epsactual", wrap(eps[i])},
                    {"epsestimate", wrap(1.0)}});
  rows.push_back({{"startdatetime", wrap(1.8e9)}, {"epsactual", nullptr}});  // a future report
  quotes.set_earnings_dates("NOVO", rows);
  Shared out = app::market::get_quarterly_eps_growth("NOVO");
  ASSERT_EQ(out->size(), 4u);
  const std::vector<ordered_json> growth{0.1, 0.2, 0.0, -1.0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*out)[i]["growth"], growth[i]);
  EXPECT_EQ((*out)[0]["quarter"], "Dec 22");
  EXPECT_EQ(quotes.server().last_request().query, "size=24");

  // A failed refresh 7 hours later keeps the rows for three more hours.
  advance_seconds(7 * 3600);
  quotes.script_path("earnings_dates", "NOVO", qvtest::Reply::json("{}", 500));
  EXPECT_EQ(app::market::get_quarterly_eps_growth("NOVO").get(), out.get());
  EXPECT_EQ(job_names(), std::vector<std::string>{"_refresh_eps"});
  run_jobs();
  std::lock_guard l(app::market::_lock());
  EXPECT_DOUBLE_EQ(app::market::_eps_get_locked("NOVO")->first, now() - 10800);
  EXPECT_FALSE(app::market::_eps_refreshing_contains_locked("NOVO"));
}

}  // namespace
}  // namespace markettest
