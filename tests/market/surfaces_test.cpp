#include "app/core/logging.hpp"
#include "app/market/news_client.hpp"
#include "app/market/search.hpp"
#include "metrics_fixture.hpp"

namespace markettest {
namespace {

using app::market::Shared;

const std::int64_t NOW = 1718366400;  // the fixture's noon, 2024-06-14

json date_row(std::int64_t ts, json reported, json estimate = wrap(1.0), int offset_ms = -14400000) {
  return {{"startdatetime", wrap(double(ts))}, {"gmtOffsetMilliSeconds", offset_ms},
          {"epsactual", reported}, {"epsestimate", estimate}};
}

TEST_F(MetricsTest, EarningsResultsPastDaysAndReportedEps) {
  // 2024-05-02 01:30 UTC is 2024-05-01 in New York (offset kept); a future report has no EPS.
  quotes.set_earnings_dates("AAPL", json::array({date_row(NOW + 86400 * 30, nullptr),
                                                 date_row(1714613400, wrap(1.53), wrap(1.5)),
                                                 date_row(1714613400 + 3600, json{{"raw", "n/a"}}, nullptr),
                                                 date_row(1706745600, wrap(2.18))}));
  const ordered_json results = app::market::get_earnings_results("AAPL", 60);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (ordered_json{{"date", "2024-05-01"}, {"epsActual", 1.53}, {"epsEstimate", 1.5}}));
  EXPECT_EQ(results[1]["epsActual"], nullptr);
  EXPECT_EQ(app::market::get_past_earnings("AAPL", 200), (ordered_json{"2024-01-31", "2024-05-01"}));
  EXPECT_EQ(app::market::get_past_earnings("AAPL", 28), ordered_json::array());
  EXPECT_EQ(quotes.path_count("earnings_dates", "AAPL"), 2u);  // each cache asks for itself
  app::market::get_earnings_results("AAPL", 10);
  EXPECT_EQ(quotes.path_count("earnings_dates", "AAPL"), 2u);

  Shared reported = app::market::get_reported_eps("AAPL");
  EXPECT_EQ(*reported, (ordered_json{{{"date", "2024-01-31"}, {"eps", 2.18}}, {{"date", "2024-05-01"}, {"eps", 1.53}}}));
  EXPECT_EQ(quotes.server().last_request().query, "size=100");

  // A failed refresh after six hours keeps the rows, back-dated three hours.
  advance_seconds(21600);
  quotes.script_path("earnings_dates", "AAPL", qvtest::Reply::json("{}", 500));
  EXPECT_EQ(app::market::get_earnings_results("AAPL", 60).size(), 2u);
  auto peek = app::market::peek_earnings_results("AAPL");
  ASSERT_TRUE(peek);
  EXPECT_DOUBLE_EQ(peek->first, now() - 10800);
  EXPECT_FALSE(app::market::peek_earnings_results("NONE"));

  // No reported EPS: asked again 600 s later, not six hours.
  quotes.set_earnings_dates("NEW", json::array({date_row(NOW + 86400, nullptr)}));
  app::market::get_reported_eps("NEW");
  advance_seconds(599);
  app::market::get_reported_eps("NEW");
  EXPECT_EQ(quotes.path_count("earnings_dates", "NEW"), 1u);
  advance_seconds(1);
  app::market::get_reported_eps("NEW");
  EXPECT_EQ(quotes.path_count("earnings_dates", "NEW"), 2u);

  EXPECT_EQ(app::market::get_earnings_results("XPX:KRAKEN:BTC"), ordered_json::array());
  EXPECT_EQ(quotes.path_count("earnings_dates", "XPX:KRAKEN:BTC"), 0u);
}

TEST_F(MetricsTest, EarningsHistorySortedWithMissingEstimates) {
  quotes.set_summary("MSFT", json{{"price", {{"currentPrice", wrap(1)}}}});
  quotes.set_earnings_history("MSFT", json::array({{{"quarter", {{"raw", 1711843200}, {"fmt", "2024-03-31"}}},
                                                    {"epsActual", wrap(2.94)}},
                                                   {{"quarter", {{"raw", 1703980800}, {"fmt", "2023-12-31"}}},
                                                    {"epsActual", wrap(2.93)}, {"epsEstimate", wrap(2.78)}},
                                                   "not a row",
                                                   {{"quarter", "soon"}, {"epsActual", wrap(1)}}}));
  Shared rows = app::market::get_earnings_history("MSFT");
  EXPECT_EQ(*rows, (ordered_json{{{"quarterEnd", "2023-12-31"}, {"epsActual", 2.93}, {"epsEstimate", 2.78}},
                                 {{"quarterEnd", "2024-03-31"}, {"epsActual", 2.94}, {"epsEstimate", nullptr}}}));
  EXPECT_EQ(app::market::get_earnings_history("MSFT").get(), rows.get());
  EXPECT_EQ(quotes.path_count("earnings_history"), 1u);
}

TEST_F(MetricsTest, NumOrNone) {
  const std::vector<std::pair<ordered_json, std::optional<double>>> cases{
      {"1.5", 1.5}, {"n/a", std::nullopt}, {nullptr, std::nullopt}, {2, 2.0}, {true, 1.0}, {"", std::nullopt},
      {"nan", std::nullopt}, {ordered_json::array(), std::nullopt}};
  for (const auto& [in, want] : cases) EXPECT_EQ(app::market::_num_or_none(in), want) << in.dump();
}

TEST_F(MetricsTest, CalendarSingleListedAndUnreadableDates) {
  quotes.set_summary("A", json::object());
  quotes.set_calendar("A", {{"earnings", {{"earningsDate", {{"raw", 1721865600}, {"fmt", "2024-07-25"}}}}},
                            {"exDividendDate", {{"raw", 1715558400}}},
                            {"dividendDate", {{"raw", "someday"}}}});
  quotes.set_summary("B", json::object());
  quotes.set_calendar("B", {{"earnings", {{"earningsDate", json::array({wrap(1721865600 + 7200), {{"raw", "soon"}},
                                                                        "2024-07-30T10:00:00"})}}}});
  EXPECT_EQ(*app::market::get_calendar("A"),
            (ordered_json{{"earnings", {"2024-07-25"}}, {"exDividend", "2024-05-13"}, {"dividendPay", nullptr}}));
  EXPECT_EQ((*app::market::get_calendar("B"))["earnings"], (ordered_json{"2024-07-25", "2024-07-30"}));

  // A failure is cached for six hours like an answer; exactly six hours old is stale.
  quotes.script_path("calendar", "C", qvtest::Reply::reset());
  EXPECT_EQ((*app::market::get_calendar("C"))["earnings"], ordered_json::array());
  advance_seconds(21599);
  app::market::get_calendar("C");
  EXPECT_EQ(quotes.path_count("calendar", "C"), 1u);
  advance_seconds(1);
  app::market::get_calendar("C");
  EXPECT_EQ(quotes.path_count("calendar", "C"), 2u);
  EXPECT_EQ(app::market::cache_revision()[1].first, 3u);
  EXPECT_FALSE(app::market::peek_calendar("UNPRICED:1"));
  EXPECT_EQ((*app::market::get_calendar("UNPRICED:1"))["earnings"], ordered_json::array());
}

TEST_F(MetricsTest, NewsFromTheListThenTheSearch) {
  quotes.set_news("AAPL", json::array({
      {{"content", {{"title", "One"}, {"summary", "s"}, {"provider", {{"displayName", "Wire"}}},
                    {"pubDate", "2024-06-14T10:00:00Z"}, {"canonicalUrl", {{"url", "https://a/1"}}}}}},
      {{"content", json::object()}, {"title", "Two"}, {"clickThroughUrl", {{"url", "https://a/2"}}}},
      {{"content", {{"summary", "untitled"}}}},
      {{"title", "Three"}, {"provider", "not a mapping"}, {"canonicalUrl", 7}},
      42}));
  const ordered_json items = app::market::get_news("AAPL", 10);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (ordered_json{{"title", "One"}, {"summary", "s"}, {"publisher", "Wire"},
                                    {"date", "2024-06-14T10:00:00Z"}, {"url", "https://a/1"}}));
  EXPECT_EQ(items[1]["url"], "https://a/2");
  EXPECT_EQ(items[2]["url"], nullptr);
  EXPECT_EQ(items[2]["publisher"], "");

  // Nothing listed: the search news that name the symbol.
  quotes.set_search_news(json::array({{{"title", "N1"}, {"publisher", "P"}, {"link", "l1"},
                                       {"providerPublishTime", 1718366400}, {"relatedTickers", {"msft"}}},
                                      {{"title", "N2"}, {"link", "l2"}, {"providerPublishTime", "soon"},
                                       {"relatedTickers", {"MSFT"}}},
                                      {{"title", "N3"}, {"link", "l3"}, {"relatedTickers", {"MSFT"}}},
                                      {{"title", "N4"}, {"link", "l4"}, {"relatedTickers", {"GOOG"}}}}));
  const ordered_json found = app::market::get_news("MSFT", 10);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (ordered_json{{"title", "N1"}, {"summary", ""}, {"publisher", "P"},
                                    {"date", "2024-06-14T12:00:00Z"}, {"url", "l1"}}));
  EXPECT_EQ(found[1]["date"], nullptr);
  EXPECT_EQ(found[2]["date"], nullptr);
  EXPECT_EQ(metrics_requests("news_search") > 0, true);

  // Cached: a second call asks nothing, a smaller count is cut.
  const auto asked = quotes.server().request_count();
  EXPECT_EQ(app::market::get_news("AAPL", 1).size(), 1u);
  EXPECT_EQ(quotes.server().request_count(), asked);
}

TEST_F(MetricsTest, PooledEmptyListIsAnAnswer) {
  int demand = 0, stored = 0;
  app::market::set_news_pool({[&](const std::string&) { ++demand; },
                              [](const std::string& s) -> std::optional<ordered_json> {
                                if (s == "POOLED") return ordered_json::array();
                                return std::nullopt;
                              },
                              [&](const std::string&, const ordered_json&) { ++stored; }});
  EXPECT_EQ(app::market::get_news("POOLED"), ordered_json::array());
  EXPECT_EQ(quotes.path_count("news"), 0u);
  EXPECT_EQ(app::market::get_news("EMPTY"), ordered_json::array());  // every source empty
  app::market::get_news("EMPTY");
  EXPECT_EQ(quotes.path_count("news", "EMPTY"), 1u);
  EXPECT_EQ(demand, 3);
  EXPECT_EQ(stored, 1);
}

TEST_F(MetricsTest, SearchKeepsTheAskedTypes) {
  quotes.set_search_hits(json::array({
      {{"symbol", "AAPL"}, {"shortname", ""}, {"longname", "Apple Inc."}, {"exchange", "NMS"},
       {"exchDisp", "NASDAQ"}, {"quoteType", "EQUITY"}},
      {{"symbol", "VFIAX"}, {"shortname", "Vanguard 500"}, {"quoteType", "MUTUALFUND"}},
      {{"symbol", "^GSPC"}, {"shortname", "S&P 500"}, {"quoteType", "INDEX"}},
      "not a record",
      {{"symbol", "SPY"}, {"shortname", "SPDR"}, {"quoteType", "ETF"}}}));
  const ordered_json def = app::market::search_quotes_json("apple", 5);
  ASSERT_EQ(def.size(), 2u);
  EXPECT_EQ(def[0], (ordered_json{{"symbol", "AAPL"}, {"name", "Apple Inc."}, {"exchange", "NMS"},
                                  {"exchangeName", "NASDAQ"}, {"type", "EQUITY"}}));
  EXPECT_EQ(def[1]["exchange"], nullptr);
  const std::vector<std::string> all(app::market::HOLDABLE_TYPES.begin(), app::market::HOLDABLE_TYPES.end());
  EXPECT_EQ(app::market::search_quotes_json("apple", 5, all).size(), 4u);
  quotes.script(Surface::search, "", qvtest::Reply::json("{}", 500));
  const double before = metrics_requests("search");
  EXPECT_EQ(app::market::search_quotes_json("apple"), ordered_json::array());
  EXPECT_EQ(metrics_requests("search"), before + 1);
}

TEST_F(MetricsTest, PrepostCacheLifetimesAndBound) {
  quotes.set_summary("TSLA", json{{"price", {{"marketState", "POST"}, {"postMarketPrice", wrap(100)},
                                             {"postMarketChangePercent", wrap(1.2)}, {"postMarketTime", 1718300000}}}});
  const double counted = metrics_requests("prepost");
  Shared pp = app::market::get_prepost("TSLA");
  EXPECT_EQ(pp->size(), 7u);
  EXPECT_EQ((*pp)["preMarketPrice"], nullptr);
  EXPECT_EQ(metrics_requests("prepost"), counted + 1);
  advance_seconds(119);
  app::market::get_prepost("TSLA");
  EXPECT_EQ(quotes.path_count("summary", "TSLA"), 1u);
  advance_seconds(1);
  quotes.script_path("summary", "TSLA", qvtest::Reply::json("{}", 500));
  EXPECT_EQ(app::market::get_prepost("TSLA").get(), pp.get());  // the good answer, 60 s more
  advance_seconds(59);
  app::market::get_prepost("TSLA");
  EXPECT_EQ(quotes.path_count("summary", "TSLA"), 2u);
  advance_seconds(1);
  app::market::get_prepost("TSLA");
  EXPECT_EQ(quotes.path_count("summary", "TSLA"), 3u);

  app::market::set_usd_rate([](const std::optional<std::string>& c) -> std::optional<double> {
    if (c && *c == "EUR") return 1.1;
    return std::nullopt;
  });
  EXPECT_EQ(app::market::prepost_fields("TSLA", std::string("EUR")),
            (ordered_json{{"marketState", "POST"}, {"postMarketPrice", 110.0}, {"postMarketChangePercent", 1.2},
                          {"postMarketTime", 1718300000}}));
  EXPECT_EQ(app::market::prepost_fields("TSLA", std::string("XXX")), (ordered_json{{"marketState", "POST"}}));
  EXPECT_EQ(app::market::prepost_fields("MANUAL:1"), ordered_json::object());
  quotes.set_summary("NONE", json::object());
  EXPECT_EQ(app::market::get_prepost("NONE")->size(), 0u);

  // 301 symbols: the first inserted goes; storing it again first would not have moved it.
  for (int i = 0; i < 300; ++i) app::market::_prepost_store("S" + std::to_string(i), ordered_json::object());
  std::lock_guard l(app::market::_lock());
  EXPECT_EQ(app::market::_prepost_size_locked(), 300u);
  EXPECT_FALSE(app::market::_prepost_get_locked("TSLA"));
  EXPECT_TRUE(app::market::_prepost_get_locked("S0"));
}

class NewsClientTest : public MetricsTest {
 protected:
  NewsClientTest() {
    app::marketaux::Settings s;
    s.base_url = api.base_url();
    s.timeout = std::chrono::milliseconds{300};
    app::marketaux::set_settings(s);
    app::marketaux::_set_cooldown_until(0);
    setenv("MARKETAUX_API_TOKEN", "sekrit-token", 1);
  }
  ~NewsClientTest() override {
    unsetenv("MARKETAUX_API_TOKEN");
    app::marketaux::_set_cooldown_until(0);
    app::marketaux::set_settings({});
  }
  qvtest::FakeHttpServer api;
};

TEST_F(NewsClientTest, ArticlesAndTheQuery) {
  api.route("GET", "/v1/news/all", qvtest::Reply::json(R"({"data": [
      {"title": "A", "description": null, "source": "wire.example", "published_at": "2024-06-14T09:00:00Z", "url": "u"},
      {"description": "untitled"}, 5,
      {"title": "B"}, {"title": "C"}, {"title": "D"}]})"));
  EXPECT_TRUE(app::marketaux::enabled());
  const ordered_json items = app::market::get_news("AAPL", 3);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (ordered_json{{"title", "A"}, {"summary", ""}, {"publisher", "wire.example"},
                                    {"date", "2024-06-14T09:00:00Z"}, {"url", "u"}}));
  EXPECT_EQ(items[1]["date"], nullptr);
  EXPECT_EQ(api.last_request().query, "symbols=AAPL&limit=3&language=en&api_token=sekrit-token");
  EXPECT_EQ(quotes.path_count("news"), 0u);
}

TEST_F(NewsClientTest, FailuresKeepItQuietWithoutLeakingTheToken) {
  struct Case {
    qvtest::Reply reply;
    double quiet;
    std::string status;
  };
  const std::vector<Case> cases{{qvtest::Reply::json("{}", 429), 900, " 429"},
                                {qvtest::Reply::json("{}", 402), 900, " 402"},
                                {qvtest::Reply::json("{}", 401), 60, " 401"},
                                {qvtest::Reply::json("{}", 500), 60, " 500"},
                                {qvtest::Reply::text("<html>"), 60, ""},
                                {qvtest::Reply::json("{}").after(std::chrono::milliseconds{2000}), 60, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    app::marketaux::_set_cooldown_until(0);
    api.route("GET", "/v1/news/all", c.reply);
    auto log = app::logging::capture();
    api.clear_requests();
    EXPECT_EQ(app::marketaux::news("AAPL"), ordered_json::array());
    const std::string text = log->text();
    EXPECT_NE(text.find("[marketaux] AAPL: news fetch failed ("), std::string::npos) << text;
    EXPECT_NE(text.find(c.status + "); quiet for " + std::to_string(int(c.quiet)) + "s"), std::string::npos) << text;
    EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
    advance_seconds(c.quiet - 1);
    EXPECT_EQ(app::marketaux::news("AAPL"), ordered_json::array());
    EXPECT_EQ(api.request_count(), 1u);
    advance_seconds(1);
    app::marketaux::news("AAPL");
    EXPECT_EQ(api.request_count(), 2u);
  }
  // No data is no failure.
  app::marketaux::_set_cooldown_until(0);
  api.route("GET", "/v1/news/all", qvtest::Reply::json(R"({"data": null})"));
  EXPECT_EQ(app::marketaux::news("AAPL"), ordered_json::array());
  EXPECT_EQ(app::marketaux::_cooldown_until(), 0.0);
}

}  // namespace
}  // namespace markettest
