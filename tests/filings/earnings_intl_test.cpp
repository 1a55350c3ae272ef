// Report dates and results with their SEC fallback, the trailing EPS history with its cache, and
// the non-US filing sources and news coverage.
#include <gtest/gtest.h>

#include <memory>

#include "app/compat/json.hpp"
#include "app/filings/earnings.hpp"
#include "app/filings/eps_history.hpp"
#include "app/filings/filings_intl.hpp"
#include "filings/fixture.hpp"

namespace {

using Json = nlohmann::ordered_json;
using filings_test::at_seconds;

app::market::Shared shared(Json j) { return std::make_shared<const Json>(std::move(j)); }

class Earnings : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  void TearDown() override { app::earnings::set_sources({}); }
  void install() {
    app::earnings::Sources s;
    s.get_metrics = [this](const std::string&) { return shared(metrics); };
    s.get_past_earnings = [this](const std::string&, int) { return past; };
    s.get_earnings_results = [this](const std::string&, int) { return results; };
    s.get_earnings_history = [this](const std::string&) { return shared(history); };
    s.results_filings_since = [this](const std::string&, int) {
      ++sec_calls;
      return filings;
    };
    app::earnings::set_sources(s);
  }
  Json metrics = Json::object();
  Json past = Json::array();
  Json results = Json::array();
  Json history = Json::array();
  std::vector<Json> filings;
  int sec_calls = 0;
};

TEST_F(Earnings, MarketDataFirstAndTheSecOnlyForStocks) {
  past = Json::array({"2024-05-02"});
  metrics = {{"quoteType", "ETF"}};
  EXPECT_EQ(app::earnings::report_dates("SPY", 28), std::vector<std::string>{"2024-05-02"});
  past = Json::array();
  EXPECT_TRUE(app::earnings::report_dates("SPY", 28).empty());
  EXPECT_TRUE(app::earnings::reported_results("SPY", 42).empty());
  EXPECT_EQ(sec_calls, 0);
  metrics = Json::object();
  filings = {Json{{"filingDate", "2024-05-09"}}, Json{{"filingDate", "2024-05-02"}}, Json{{"filingDate", "2024-05-02"}}};
  EXPECT_EQ(app::earnings::report_dates("X", 28), (std::vector<std::string>{"2024-05-02", "2024-05-09"}));
  filings = {Json{{"form", "8-K"}}};
  EXPECT_TRUE(app::earnings::report_dates("X", 28).empty());  // a row without filingDate
}

TEST_F(Earnings, ResultFromTheNewestFilingAndTheQuarterItReports) {
  struct Case {
    const char* filed;
    Json history;
    Json actual;
  };
  const Case cases[] = {
      {"2024-07-29", Json::array({{{"quarterEnd", "2024-03-31"}, {"epsActual", 1.5}, {"epsEstimate", 1.4}}}), 1.5},
      {"2024-07-30", Json::array({{{"quarterEnd", "2024-03-31"}, {"epsActual", 1.5}, {"epsEstimate", 1.4}}}), nullptr},
      {"2024-03-31", Json::array({{{"quarterEnd", "2023-12-31"}, {"epsActual", 1.0}}, {{"quarterEnd", "2024-03-31"}, {"epsActual", 2.0}}}), 1.0},
      {"2024-05-01", Json::array({{{"quarterEnd", "2024-03-31"}, {"epsActual", 3.0}}, {{"quarterEnd", "2024-03-31"}, {"epsActual", 4.0}}}), 3.0},
      {"2024-05-01", Json::array({{{"quarterEnd", ""}, {"epsActual", 9.0}}, {{"epsActual", 9.0}}}), nullptr},
      {"2024-05-01", Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    history = c.history;
    filings = {Json{{"filingDate", c.filed}}, Json{{"filingDate", "2024-01-01"}}};
    const auto rows = app::earnings::reported_results("X", 120);
    ASSERT_EQ(rows.size(), 1u) << c.filed;
    EXPECT_EQ(rows[0]["date"], c.filed);
    EXPECT_EQ(rows[0]["epsActual"], c.actual) << c.filed << " " << c.history.dump();
    EXPECT_EQ(std::distance(rows[0].begin(), rows[0].end()), 3);
  }
}

class EpsHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    app::eps_history::_clear_state();
    app::eps_history::set_clock(&clock);
    install();
  }
  void TearDown() override { app::eps_history::_clear_state(); }
  void install() {
    app::eps_history::Sources s;
    s.get_currency = [this](const std::string&) { return price_ccy; };
    s.may_report = [this](const std::string&) { return reports; };
    s.company_facts = [this](const std::string&) { return facts; };
    s.cik_for = [this](const std::string&) { return cik; };
    s.splits = [](const std::string&) { return std::vector<app::historical_data::Split>{}; };
    s.get_reported_eps = [this](const std::string&) {
      ++eps_calls;
      return shared(reported);
    };
    s.get_metrics = [this](const std::string&) { return shared(metrics); };
    sources_ = s;
    app::eps_history::set_sources(s);
  }
  // Company facts and the SEC series built from them: one row in `unit`'s currency.
  void sec_series(const std::string& currency, bool foreign) {
    facts = std::make_shared<const Json>(Json{{"facts", {{"us-gaap", Json::object()}}}});
    sec_answer = {{"series", Json::array({{{"date", "2024-02-01"}, {"eps", 6.1}, {"periodEnd", "2023-12-31"}}})},
                  {"currency", currency}, {"basis", "diluted"}, {"foreign", foreign}};
    app::eps_history::Sources s = sources_;
    s.eps_ttm_series = [this](const Json&, const std::vector<app::historical_data::Split>&) { return sec_answer; };
    app::eps_history::set_sources(s);
  }
  app::eps_history::Sources sources_;
  Json sec_answer;
  app::series::FixedClock clock{at_seconds(1'715'000'000.0), app::series::make_day(2024, 5, 17)};
  std::optional<std::string> price_ccy = "USD";
  bool reports = true;
  app::historical_data::Document facts = std::make_shared<const Json>(Json::object());
  std::optional<std::int64_t> cik;
  Json reported = Json::array();
  Json metrics = Json::object();
  int eps_calls = 0;
};

TEST_F(EpsHistory, YahooTtmSpans) {
  Json rows = Json::array({{{"date", "2023-01-25"}, {"eps", 1.0}}, {{"date", "2023-04-25"}, {"eps", 1.1}},
                           {{"date", "2023-07-25"}, {"eps", 1.2}}, {{"date", "2023-10-25"}, {"eps", 1.3}}});
  EXPECT_EQ(app::compat::json::dumps(app::eps_history::yahoo_ttm(rows)), R"([{"date": "2023-10-25", "eps": 4.6, "periodEnd": null}])");
  rows[3]["date"] = "2024-01-30";  // 370 days
  EXPECT_TRUE(app::eps_history::yahoo_ttm(rows).empty());
  rows.erase(3);
  EXPECT_TRUE(app::eps_history::yahoo_ttm(rows).empty());
}

TEST_F(EpsHistory, SourcesAndCurrencies) {
  reported = Json::array({{{"date", "2023-01-25"}, {"eps", 1.0}}, {{"date", "2023-04-25"}, {"eps", 1.0}},
                          {{"date", "2023-07-25"}, {"eps", 1.0}}, {{"date", "2023-10-25"}, {"eps", 1.0}}});
  // A fund: the empty form.
  reports = false;
  EXPECT_EQ(app::compat::json::dumps(app::eps_history::eps_history("SPY")),
            R"({"series": [], "source": null, "basis": null, "currency": null, "priceCurrency": "USD"})");
  reports = true;
  // Market data only.
  Json y = app::eps_history::eps_history("NOSEC");
  EXPECT_EQ(y["source"], "yahoo");
  EXPECT_EQ(y["currency"], "USD");
  metrics = {{"financialCurrency", "EUR"}};
  EXPECT_TRUE(app::eps_history::eps_history("EURREP")["currency"].is_null());
  // A domestic SEC filer in its quote currency: the SEC form, market data not asked.
  sec_series("USD", false);
  cik = 1;
  eps_calls = 0;
  const Json sec = app::eps_history::eps_history("AAPL");
  EXPECT_EQ(sec["source"], "sec");
  EXPECT_EQ(eps_calls, 0);
  EXPECT_EQ(std::vector<std::string>({"series", "currency", "basis", "source", "priceCurrency"}), [&] {
    std::vector<std::string> keys;
    for (auto it = sec.begin(); it != sec.end(); ++it) keys.push_back(it.key());
    return keys;
  }());
  // EPS in another currency than the quotes: market data wins.
  price_ccy = "EUR";
  EXPECT_EQ(app::eps_history::eps_history("ASML")["source"], "yahoo");
  // ... and without market data the SEC series keeps its own currency.
  reported = Json::array();
  EXPECT_EQ(app::eps_history::eps_history("ASML2")["currency"], "USD");
  // A foreign filer without market data: the SEC form with no currency.
  sec_series("USD", true);
  const Json foreign = app::eps_history::eps_history("TSM");
  EXPECT_EQ(foreign["source"], "sec");
  EXPECT_TRUE(foreign["currency"].is_null());
}

TEST_F(EpsHistory, CacheLivesAndEviction) {
  reported = Json::array({{{"date", "2023-01-25"}, {"eps", 1.0}}, {{"date", "2023-04-25"}, {"eps", 1.0}},
                          {{"date", "2023-07-25"}, {"eps", 1.0}}, {{"date", "2023-10-25"}, {"eps", 1.0}}});
  (void)app::eps_history::eps_history("msft");
  EXPECT_TRUE(app::eps_history::_cache_has("MSFT"));
  eps_calls = 0;
  clock.set(at_seconds(1'715'000'000.0 + 86399), app::series::make_day(2024, 5, 17));
  (void)app::eps_history::eps_history("MSFT");
  EXPECT_EQ(eps_calls, 0);
  clock.set(at_seconds(1'715'000'000.0 + 86400), app::series::make_day(2024, 5, 18));
  (void)app::eps_history::eps_history("MSFT");
  EXPECT_EQ(eps_calls, 1);
  // The SEC knows the company but no facts came: retried after ten minutes.
  cik = 7;
  (void)app::eps_history::eps_history("RETRY");
  eps_calls = 0;
  clock.set(at_seconds(1'715'000'000.0 + 86400 + 600), app::series::make_day(2024, 5, 18));
  (void)app::eps_history::eps_history("RETRY");
  EXPECT_EQ(eps_calls, 1);
  // 256 kept; the 257th store evicts the one stored longest ago, even if just read.
  app::eps_history::_clear_state();
  app::eps_history::set_clock(&clock);
  install();
  for (int i = 0; i < 256; ++i) (void)app::eps_history::eps_history("S" + std::to_string(i));
  (void)app::eps_history::eps_history("S0");
  (void)app::eps_history::eps_history("S256");
  EXPECT_EQ(app::eps_history::_cache_size(), 256u);
  EXPECT_FALSE(app::eps_history::_cache_has("S0"));
  EXPECT_TRUE(app::eps_history::_cache_has("S1"));
}

TEST(FilingsIntl, Markets) {
  EXPECT_EQ(app::filings_intl::_suffixes().size(), 38u);
  for (const char* s : {"SAP.DE", "sap.de", "BMW.F"}) {
    const auto r = app::filings_intl::sources_for(s, "SAP", "");
    EXPECT_EQ(r["country"], "Germany");
    EXPECT_EQ(r["sources"][0]["name"], "Bundesanzeiger");
    EXPECT_EQ(r["sources"][1]["name"], "Unternehmensregister");
  }
  ASSERT_TRUE(app::filings_intl::market_for("A.B.L"));
  EXPECT_EQ(app::filings_intl::market_for("A.B.L")->country, "United Kingdom");
  EXPECT_EQ(app::filings_intl::market_for("X."), nullptr);
  EXPECT_EQ(app::filings_intl::market_for("AAPL"), nullptr);
  EXPECT_FALSE(app::filings_intl::is_us("BRK.B"));
  EXPECT_TRUE(app::filings_intl::is_us("AAPL"));
  const auto brk = app::filings_intl::sources_for("BRK.B", "Berkshire", "", "https://berkshirehathaway.com");
  EXPECT_TRUE(brk["country"].is_null());
  EXPECT_EQ(brk["sources"].size(), 2u);
  auto names = [](const char* sym) {
    std::vector<std::string> out;
    for (const auto& s : app::filings_intl::market_for(sym)->sources) out.push_back(s.name);
    return out;
  };
  EXPECT_EQ(names("AIR.PA"), (std::vector<std::string>{"Euronext company news", "AMF \u2014 BDIF"}));
  EXPECT_EQ(names("KBC.BR"), (std::vector<std::string>{"Euronext company news"}));
  EXPECT_EQ(names("NOVO-B.CO"), (std::vector<std::string>{"Nasdaq Nordic company news", "Finanstilsynet OAM"}));
  EXPECT_EQ(names("NOKIA.HE"), (std::vector<std::string>{"Nasdaq Nordic company news"}));
  const auto toyota = app::filings_intl::sources_for("7203.T", "Toyota", "2024-05-02", "https://global.toyota/en/");
  EXPECT_EQ(toyota["country"], "Japan");
  ASSERT_EQ(toyota["sources"].size(), 4u);
  EXPECT_EQ(toyota["sources"][0]["name"], "EDINET");
  EXPECT_EQ(toyota["sources"][0]["note"], "The FSA's filing system: quarterly (\u56db\u534a\u671f\u5831\u544a\u66f8) and annual securities reports.");
  EXPECT_EQ(toyota["sources"][2]["name"], "The company's own site");
  EXPECT_EQ(toyota["sources"][3]["note"], "A prepared search for the document itself, restricted to the company's own domain.");
  const auto bare = app::filings_intl::sources_for("7203.T", "Toyota", "2024-05-02");
  ASSERT_EQ(bare["sources"].size(), 3u);
  EXPECT_EQ(bare["sources"][2]["note"], "A prepared search for the document itself.");
}

TEST(FilingsIntl, DomainAndSearch) {
  EXPECT_EQ(app::filings_intl::_domain(std::string("www.acme.com")), "acme.com");
  EXPECT_EQ(app::filings_intl::_domain(std::string("https://www.acme.com/investors")), "acme.com");
  EXPECT_EQ(app::filings_intl::_domain(std::string("WWW.ACME.COM")), "WWW.ACME.COM");
  EXPECT_EQ(app::filings_intl::_domain(std::string("https://acme.com:8443/x")), "acme.com:8443");
  EXPECT_EQ(app::filings_intl::_domain(std::nullopt), "");
  EXPECT_EQ(app::filings_intl::_domain(std::string("")), "");
  const std::string base = "https://duckduckgo.com/?q=";
  EXPECT_EQ(app::filings_intl::search_url("Acme Corp", "2024-05-02"),
            base + "%22Acme+Corp%22+quarterly+report+May+2024+filetype%3Apdf");
  EXPECT_EQ(app::filings_intl::search_url("Acme Corp", ""), base + "%22Acme+Corp%22+quarterly+report+filetype%3Apdf");
  EXPECT_EQ(app::filings_intl::search_url("Acme Corp", "2024-13-01"), base + "%22Acme+Corp%22+quarterly+report+filetype%3Apdf");
  EXPECT_EQ(app::filings_intl::search_url("Acme", "2024-05-02T09:30:00Z", std::string("https://www.acme.com")),
            base + "%22Acme%22+quarterly+report+May+2024+filetype%3Apdf+site%3Aacme.com");
}

TEST(FilingsIntl, WindowTokensAndCoverage) {
  const auto day = std::chrono::year_month_day{std::chrono::year{2024}, std::chrono::month{5}, std::chrono::day{10}};
  EXPECT_TRUE(app::filings_intl::_in_window(std::string("2024-05-05"), day, 5));
  EXPECT_TRUE(app::filings_intl::_in_window(std::string("2024-05-15T10:00:00Z"), day, 5));
  EXPECT_FALSE(app::filings_intl::_in_window(std::string("2024-05-04"), day, 5));
  EXPECT_FALSE(app::filings_intl::_in_window(std::string("2024-02-30"), day, 5));
  EXPECT_FALSE(app::filings_intl::_in_window(std::string(" 2024-05-10"), day, 5));
  EXPECT_FALSE(app::filings_intl::_in_window(std::nullopt, day, 5));
  EXPECT_EQ(app::filings_intl::_name_tokens("The Coca-Cola Company", "KO"), (std::vector<std::string>{"coca", "cola"}));
  EXPECT_EQ(app::filings_intl::_name_tokens("Soci\u00e9t\u00e9 G\u00e9n\u00e9rale S.A.", "GLE.PA"),
            (std::vector<std::string>{"soci\u00e9t\u00e9", "g\u00e9n\u00e9rale", "gle"}));
  EXPECT_TRUE(app::filings_intl::_name_tokens("AB Co Inc.", "XY").empty());

  Json news = Json::array();
  for (int d = 1; d <= 9; ++d) news.push_back({{"date", "2024-05-0" + std::to_string(d)}, {"title", "Gleeful news " + std::to_string(d)}, {"publisher", "P"}, {"url", "u"}});
  news[8]["title"] = "";
  news.push_back({{"date", "2024-05-09"}, {"title", "Other company"}});
  EXPECT_EQ(app::filings_intl::coverage(news, "2024-05-05", 5, 6, "", "").size(), 5u);  // the empty title cut after the limit
  const Json hits = app::filings_intl::coverage(news, "2024-05-05", 5, 6, "", "GLE.PA");
  ASSERT_EQ(hits.size(), 6u);
  EXPECT_EQ(hits[0]["title"], "Gleeful news 8");
  EXPECT_EQ(app::compat::json::dumps(hits[0]), R"({"title": "Gleeful news 8", "publisher": "P", "date": "2024-05-08", "url": "u"})");
  EXPECT_TRUE(app::filings_intl::coverage(Json::array(), "2024-05-05").empty());
  EXPECT_THROW((void)app::filings_intl::coverage(news, "soon"), std::invalid_argument);
}

}  // namespace
