// Insider trades: Form 4 rows, the fetch of a company's recent Form 4 filings, the three-month
// summary and the two-level cache with its refreshes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/compat/json.hpp"
#include "app/filings/insiders.hpp"
#include "filings/fixture.hpp"

namespace {

using app::insiders::Json;
using filings_test::SecFixture;
using qvtest::FilingRow;
using qvtest::Reply;

struct Tx {
  std::string date = "2024-05-01";
  std::string code = "P";
  std::string shares = "15";
  std::optional<std::string> price = "10.2";
};

std::string owner_xml(const std::string& name, const std::string& rel) {
  return "<reportingOwner><reportingOwnerId><rptOwnerName>" + name +
         "</rptOwnerName></reportingOwnerId><reportingOwnerRelationship>" + rel +
         "</reportingOwnerRelationship></reportingOwner>";
}

std::string form4(const std::vector<Tx>& txs, const std::string& owners = owner_xml("Doe Jane", "<isDirector>1</isDirector>")) {
  std::string x = "<?xml version=\"1.0\"?>\n<ownershipDocument>" + owners + "<nonDerivativeTable>";
  for (const auto& t : txs) {
    x += "<nonDerivativeTransaction><transactionDate><value>" + t.date +
         "</value></transactionDate><transactionCoding><transactionCode>" + t.code +
         "</transactionCode></transactionCoding><transactionAmounts><transactionShares><value>" + t.shares +
         "</value></transactionShares>";
    if (t.price) x += "<transactionPricePerShare><value>" + *t.price + "</value></transactionPricePerShare>";
    x += "</transactionAmounts></nonDerivativeTransaction>";
  }
  return x + "</nonDerivativeTable><derivativeTable><derivativeTransaction><transactionCoding><transactionCode>P</transactionCode></transactionCoding></derivativeTransaction></derivativeTable></ownershipDocument>";
}

TEST(Form4, Rows) {
  struct Case {
    const char* what;
    Tx tx;
    std::optional<std::string> row;  // the row's JSON, or no row
  };
  const Case cases[] = {
      {"15 at 10.2 is worth 153.0", {}, R"({"date": "2024-05-01", "name": "Doe Jane", "title": "Director", "code": "P", "shares": 15.0, "price": 10.2, "value": 153.0})"},
      {"lower-case p", {.code = "p"}, R"({"date": "2024-05-01", "name": "Doe Jane", "title": "Director", "code": "P", "shares": 15.0, "price": 10.2, "value": 153.0})"},
      {"a sale, negative count kept", {.code = "S", .shares = "-3", .price = "2"}, R"({"date": "2024-05-01", "name": "Doe Jane", "title": "Director", "code": "S", "shares": -3.0, "price": 2.0, "value": -6.0})"},
      {"no price", {.price = std::nullopt}, R"({"date": "2024-05-01", "name": "Doe Jane", "title": "Director", "code": "P", "shares": 15.0, "price": null, "value": null})"},
      {"price zero", {.price = "0"}, R"({"date": "2024-05-01", "name": "Doe Jane", "title": "Director", "code": "P", "shares": 15.0, "price": 0.0, "value": null})"},
      {"price nan", {.price = "nan"}, R"({"date": "2024-05-01", "name": "Doe Jane", "title": "Director", "code": "P", "shares": 15.0, "price": null, "value": null})"},
      {"award", {.code = "A"}, std::nullopt},
      {"exercise", {.code = "M"}, std::nullopt},
      {"tax", {.code = "F"}, std::nullopt},
      {"gift", {.code = "G"}, std::nullopt},
      {"disposition", {.code = "D"}, std::nullopt},
      {"zero shares", {.shares = "0"}, std::nullopt},
      {"empty shares", {.shares = ""}, std::nullopt},
      {"thousands separator", {.shares = "1,000"}, std::nullopt},
      {"shares inf", {.shares = "inf"}, std::nullopt},
      {"shares NaN", {.shares = "NaN"}, std::nullopt},
      {"blank date", {.date = "   "}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rows = app::insiders::parse_form4(form4({c.tx}));
    if (!c.row) {
      EXPECT_TRUE(rows.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(app::compat::json::dumps(rows[0]), *c.row) << c.what;
  }
}

TEST(Form4, OwnersAndRoles) {
  struct Case {
    std::string rel;
    std::string title;
  };
  const Case cases[] = {
      {"<isOfficer>1</isOfficer><officerTitle>  CEO </officerTitle>", "CEO"},
      {"<isOfficer> TRUE </isOfficer><officerTitle></officerTitle>", "Officer"},
      {"<isDirector>true</isDirector><isTenPercentOwner>1</isTenPercentOwner>", "Director"},
      {"<isTenPercentOwner>1</isTenPercentOwner>", "10% owner"},
      {"<isDirector>yes</isDirector><isOther>1</isOther><otherText>Trustee</otherText>", "Trustee"},
      {"<isDirector>0</isDirector>", ""},
  };
  for (const auto& c : cases) {
    const auto rows = app::insiders::parse_form4(form4({Tx{}}, owner_xml("A", c.rel)));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], c.title) << c.rel;
  }
  const auto two = app::insiders::parse_form4(
      form4({Tx{}, Tx{.code = "S"}}, owner_xml("First", "<isDirector>1</isDirector>") + owner_xml("Second", "<isOfficer>1</isOfficer>")));
  ASSERT_EQ(two.size(), 2u);
  for (const auto& r : two) {
    EXPECT_EQ(r["name"], "First");
    EXPECT_EQ(r["title"], "Director");
  }
  const auto none = app::insiders::parse_form4(form4({Tx{}}, ""));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["name"], "");
  EXPECT_EQ(none[0]["title"], "");
}

TEST(Form4, DocumentsThatAreNotWellFormedRaise) {
  const std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><d>&b;</d>";
  for (const std::string& bad : {std::string(""), std::string("<html><body><br></body></html>"), std::string("<a><b></a>"), bomb,
                                 std::string("<a/><b/>"), std::string("{\"json\": true}")}) {
    EXPECT_THROW((void)app::insiders::parse_form4(bad), std::runtime_error) << bad;
  }
  EXPECT_TRUE(app::insiders::parse_form4("<other><x>1</x></other>").empty());
  // Deep nesting costs no stack.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  deep += "<nonDerivativeTransaction/>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  EXPECT_TRUE(app::insiders::parse_form4(deep).empty());
}

TEST(InsiderSummary, WindowStart) {
  using app::series::make_day;
  EXPECT_EQ(app::insiders::_window_start(make_day(2024, 5, 17)), "2024-02-01");
  EXPECT_EQ(app::insiders::_window_start(make_day(2024, 1, 31)), "2023-10-01");
  EXPECT_EQ(app::insiders::_window_start(make_day(2024, 3, 1)), "2023-12-01");
  EXPECT_EQ(app::insiders::_window_start(make_day(2024, 12, 31)), "2024-09-01");
  EXPECT_EQ(app::insiders::_window_start(make_day(2025, 1, 1)), "2024-10-01");
  EXPECT_EQ(app::insiders::_cutoff(183, make_day(2024, 5, 17)), "2023-11-16");
}

Json row(const std::string& date, const std::string& name, const std::string& code, double shares, Json value) {
  return {{"date", date}, {"name", name}, {"title", ""}, {"code", code}, {"shares", shares}, {"price", nullptr}, {"value", value}};
}

TEST(InsiderSummary, Figures) {
  const auto today = app::series::make_day(2024, 5, 17);
  EXPECT_TRUE(app::insiders::summarize(Json::array(), today).is_null());
  const Json old = Json::array({row("2024-01-31", "A", "P", 10, 5.0)});
  EXPECT_EQ(app::compat::json::dumps(app::insiders::summarize(old, today)),
            R"({"netShares3m": 0.0, "netValue3m": null, "buyers3m": 0, "sellers3m": 0, "since": "2024-02-01"})");
  const Json mixed = Json::array({row("2024-02-01", "A", "P", 100, 500.0), row("2024-05-01", "B", "S", 250, 750.0),
                                  row("2024-03-01", "A", "P", 1, nullptr), row("2024-03-02", "A", "P", 1, 0.0)});
  EXPECT_EQ(app::compat::json::dumps(app::insiders::summarize(mixed, today)),
            R"({"netShares3m": -148.0, "netValue3m": -250.0, "buyers3m": 1, "sellers3m": 1, "since": "2024-02-01"})");
  const Json no_value = Json::array({row("2024-03-01", "A", "P", 5, nullptr)});
  EXPECT_TRUE(app::insiders::summarize(no_value, today)["netValue3m"].is_null());
}

class InsiderFetch : public SecFixture {
 protected:
  void SetUp() override {
    SecFixture::SetUp();
    app::insiders::_clear_state();
    app::insiders::set_clock(&clock_);
  }
  void TearDown() override {
    app::insiders::_clear_state();
    SecFixture::TearDown();
  }
  std::string acc(int i) const { return "0000000001-24-" + std::to_string(100000 + i); }
  std::string acc_plain(int i) const { return "000000000124" + std::to_string(100000 + i); }
};

TEST_F(InsiderFetch, PicksAtMostTwentyFiveRecentForm4s) {
  std::vector<FilingRow> rows;
  rows.push_back({"4/A", "2024-05-10", acc(90), "a.xml", "", ""});
  rows.push_back({"3", "2024-05-10", acc(91), "a.xml", "", ""});
  for (int i = 0; i < 30; ++i) rows.push_back({"4", "2024-05-0" + std::to_string(1 + i % 9), acc(i), "xslF345X05/doc.xml", "", ""});
  sec_.submissions(1, qvtest::submissions_json(rows));
  sec_.server().route("GET", "/Archives/*", Reply::text(form4({Tx{}}), 200, "text/xml"));
  const Json p = app::insiders::_fetch("AAPL", 1);
  EXPECT_EQ(sec_.count("/Archives/"), 25u);
  EXPECT_EQ(sec_.count("/Archives/edgar/data/1/" + acc_plain(0) + "/doc.xml"), 1u);  // the sub-folder is dropped
  EXPECT_EQ(sec_.count("/Archives/edgar/data/1/" + acc_plain(90)), 0u);
  EXPECT_EQ(p["transactions"].size(), 25u);
  EXPECT_EQ(p["asOf"], "2024-05-06T12:53:20+00:00");
  EXPECT_FALSE(p["summary"].is_null());
}

TEST_F(InsiderFetch, LookBackIsInclusiveOf183Days) {
  sec_.submissions(1, qvtest::submissions_json({{"4", "2023-11-16", acc(1), "a.xml", "", ""},
                                                {"4", "2023-11-15", acc(2), "b.xml", "", ""}}));
  sec_.server().route("GET", "/Archives/*", Reply::text(form4({Tx{}})));
  (void)app::insiders::_fetch("AAPL", 1);
  EXPECT_EQ(sec_.count("/Archives/"), 1u);
  EXPECT_EQ(sec_.count("/Archives/edgar/data/1/" + acc_plain(1) + "/a.xml"), 1u);
}

TEST_F(InsiderFetch, PartialAndTotalFailure) {
  sec_.submissions(1, qvtest::submissions_json({{"4", "2024-05-01", acc(1), "a.xml", "", ""},
                                                {"4", "2024-05-01", acc(2), "b.xml", "", ""},
                                                {"4", "2024-05-01", acc(3), "c.xml", "", ""}}));
  sec_.document(1, acc_plain(1), "a.xml", Reply::text(form4({Tx{.date = "2024-04-01"}})));
  sec_.document(1, acc_plain(2), "b.xml", Reply::text("<html><body>Rate limited<br></body></html>", 429));
  sec_.document(1, acc_plain(3), "c.xml", Reply::text(form4({Tx{.date = "2024-04-02"}, Tx{.date = "2024-04-02", .code = "S"}})));
  const Json p = app::insiders::_fetch("AAPL", 1);
  ASSERT_EQ(p["transactions"].size(), 3u);
  EXPECT_EQ(p["transactions"][0]["code"], "P");  // same date: collection order kept
  EXPECT_EQ(p["transactions"][1]["code"], "S");
  EXPECT_EQ(p["transactions"][2]["date"], "2024-04-01");

  sec_.submissions(2, qvtest::submissions_json({{"4", "2024-05-01", acc(4), "a.xml", "", ""},
                                                {"4", "2024-05-01", acc(5), "b.xml", "", ""}}));
  sec_.server().route("GET", "/Archives/edgar/data/2/*", Reply::text("<html>", 200, "text/html"));
  try {
    (void)app::insiders::_fetch("MSFT", 2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "all 2 Form 4 fetches failed for MSFT");
  }
  sec_.submissions(3, R"({"cik": "3"})");
  const Json none = app::insiders::_fetch("X", 3);
  EXPECT_TRUE(none["transactions"].empty());
  EXPECT_TRUE(none["summary"].is_null());
  EXPECT_FALSE(none["asOf"].is_null());
}

TEST_F(InsiderFetch, KeepsTheFortyLatestRows) {
  std::vector<Tx> txs;
  for (int d = 1; d <= 55; ++d) txs.push_back(Tx{.date = "2024-0" + std::to_string(1 + d / 28) + "-" + (d % 28 + 1 < 10 ? "0" : "") + std::to_string(d % 28 + 1)});
  sec_.submissions(1, qvtest::submissions_json({{"4", "2024-05-01", acc(1), "a.xml", "", ""}}));
  sec_.document(1, acc_plain(1), "a.xml", Reply::text(form4(txs)));
  const Json p = app::insiders::_fetch("AAPL", 1);
  ASSERT_EQ(p["transactions"].size(), 40u);
  EXPECT_EQ(p["transactions"][0]["date"], "2024-02-28");
  EXPECT_GE(p["transactions"][39]["date"].get<std::string>(), "2024-01-17");
  EXPECT_EQ(p["summary"]["netShares3m"], 15.0 * 28);  // February and March rows of the forty
}

class InsiderCache : public InsiderFetch {
 protected:
  void SetUp() override {
    InsiderFetch::SetUp();
    app::insiders::set_submit([this](app::bg::Job job) {
      if (!queue_open) return false;
      jobs.push_back(std::move(job));
      return true;
    });
    app::insiders::set_fetch({[this](const std::string& sym) -> std::optional<std::int64_t> {
                                ++cik_calls;
                                if (sym == "NOCIK") return std::nullopt;
                                return 1;
                              },
                              [this](const std::string&, std::int64_t) -> Json {
                                ++fetches;
                                if (fail) throw std::runtime_error("down");
                                Json p = app::insiders::_EMPTY();
                                p["transactions"] = Json::array({row(next_date, "Zed", "P", 1, 1.0)});
                                p["asOf"] = "x";
                                return p;
                              }});
  }
  std::vector<app::bg::Job> jobs;
  bool queue_open = true;
  bool fail = false;
  int fetches = 0;
  int cik_calls = 0;
  std::string next_date = "2024-05-01";
};

TEST_F(InsiderCache, FreshStaleAndOneRefresh) {
  const Json first = app::insiders::get_insiders(" aapl ");
  EXPECT_EQ(fetches, 1);
  EXPECT_TRUE(std::filesystem::exists(app::market::CACHE_DIR() / "insiders_AAPL.json"));
  EXPECT_FALSE(first["summary"].is_null());
  advance(86399);
  (void)app::insiders::get_insiders("AAPL");
  EXPECT_TRUE(jobs.empty());
  advance(1);
  (void)app::insiders::get_insiders("AAPL");
  (void)app::insiders::get_insiders("AAPL");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(app::insiders::_refreshing_has("AAPL"));
  next_date = "2024-05-10";
  jobs[0].run();
  EXPECT_FALSE(app::insiders::_refreshing_has("AAPL"));
  EXPECT_EQ(app::insiders::get_insiders("AAPL")["transactions"][0]["date"], "2024-05-10");
}

TEST_F(InsiderCache, AFailedRefreshKeepsTheOldPayloadAndRetriesAfterAnHour) {
  (void)app::insiders::get_insiders("AAPL");
  const auto file = app::market::CACHE_DIR() / "insiders_AAPL.json";
  const Json before = app::compat::json::loads([&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  advance(86400);
  fail = true;
  (void)app::insiders::get_insiders("AAPL");
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0].run();
  EXPECT_EQ(app::insiders::get_insiders("AAPL")["transactions"].size(), 1u);
  advance(3599);
  (void)app::insiders::get_insiders("AAPL");
  EXPECT_EQ(jobs.size(), 1u);
  advance(1);
  (void)app::insiders::get_insiders("AAPL");
  EXPECT_EQ(jobs.size(), 2u);
  std::ifstream in(file);
  EXPECT_EQ(app::compat::json::loads(std::string(std::istreambuf_iterator<char>(in), {}))["stamp"], before["stamp"]);
}

TEST_F(InsiderCache, FullQueueLetsTheNextStaleReadTryAgain) {
  (void)app::insiders::get_insiders("AAPL");
  advance(86400);
  queue_open = false;
  (void)app::insiders::get_insiders("AAPL");
  EXPECT_FALSE(app::insiders::_refreshing_has("AAPL"));
  queue_open = true;
  (void)app::insiders::get_insiders("AAPL");
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(InsiderCache, NoCikFailureAndRefusedSymbols) {
  const Json e = app::insiders::get_insiders("NOCIK");
  EXPECT_TRUE(e["transactions"].empty());
  EXPECT_FALSE(std::filesystem::exists(app::market::CACHE_DIR() / "insiders_NOCIK.json"));
  advance(86399);
  (void)app::insiders::get_insiders("NOCIK");
  EXPECT_EQ(cik_calls, 1);  // stored for the full day

  fail = true;
  const Json failed = app::insiders::get_insiders("MSFT");
  EXPECT_EQ(failed.dump(), app::insiders::_EMPTY().dump());
  EXPECT_FALSE(std::filesystem::exists(app::market::CACHE_DIR() / "insiders_MSFT.json"));

  for (const char* bad : {"", "   ", "BRK/B", "UNPRICED:abc", "../../etc"}) {
    EXPECT_EQ(app::insiders::get_insiders(bad).dump(), app::insiders::_EMPTY().dump()) << bad;
    EXPECT_EQ(app::insiders::peek(bad), std::nullopt);
    EXPECT_TRUE(app::insiders::peek_summary(bad).is_null());
    EXPECT_TRUE(app::insiders::recent_buyers(bad).empty());
  }
  EXPECT_EQ(app::insiders::cache_revision().first, 2);
}

TEST_F(InsiderCache, FileNamesAndDamagedFiles) {
  EXPECT_EQ(app::insiders::_disk_path("BRK/B").filename(), "insiders_BRK_B.json");
  EXPECT_EQ(app::insiders::_disk_path("^GSPC").filename(), "insiders__GSPC.json");
  EXPECT_EQ(app::insiders::_disk_path("A=B"), app::insiders::_disk_path("A/B"));
  (void)app::insiders::get_insiders("^gspc");
  EXPECT_TRUE(std::filesystem::exists(app::market::CACHE_DIR() / "insiders__GSPC.json"));
  EXPECT_FALSE(std::filesystem::exists(app::market::CACHE_DIR() / "insiders__GSPC.tmp"));

  const auto path = app::market::CACHE_DIR() / "insiders_DMG.json";
  for (const char* damaged : {"not json", R"({"stamp": "x", "data": {}})", R"({"stamp": 1.0})", R"({"stamp": NaN, "data": {}})", R"([1])"}) {
    app::insiders::_clear_state();
    app::insiders::set_clock(&clock_);
    std::ofstream(path) << damaged;
    EXPECT_EQ(app::insiders::peek("DMG"), std::nullopt) << damaged;
  }
  // A good file is served with its own stamp and refreshed when old.
  app::insiders::_clear_state();
  app::insiders::set_clock(&clock_);
  app::insiders::set_submit([this](app::bg::Job job) {
    jobs.push_back(std::move(job));
    return true;
  });
  std::ofstream(path) << R"({"stamp": "1000", "data": {"transactions": [], "summary": null, "asOf": "old"}})";
  auto p = app::insiders::peek("DMG");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["asOf"], "old");
  EXPECT_TRUE(jobs.empty());  // peek never schedules
  (void)app::insiders::get_insiders("DMG");
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(InsiderCache, RecentBuyersAndRevision) {
  EXPECT_EQ(app::insiders::cache_revision(), (std::pair<std::int64_t, double>{0, 0.0}));
  app::insiders::set_fetch({[](const std::string&) { return std::optional<std::int64_t>(1); },
                            [](const std::string&, std::int64_t) {
                              Json p = app::insiders::_EMPTY();
                              p["transactions"] = Json::array({row("2024-05-17", "adams", "P", 1, 1.0), row("2024-05-01", "Zed", "P", 1, 1.0),
                                                               row("2024-04-17", "Adams", "P", 1, 1.0), row("2024-04-16", "Old", "P", 1, 1.0),
                                                               row("2024-05-10", "Seller", "S", 1, 1.0), row("2024-05-10", "", "P", 1, 1.0),
                                                               row("", "Nodate", "P", 1, 1.0), row("2024-05-02", "Zed", "P", 2, 1.0)});
                              p["asOf"] = "x";
                              return p;
                            }});
  EXPECT_TRUE(app::insiders::recent_buyers("AAPL").empty());  // nothing cached, nothing fetched
  (void)app::insiders::get_insiders("AAPL");
  const auto rev = app::insiders::cache_revision();
  EXPECT_EQ(rev.first, 1);
  EXPECT_GT(rev.second, 0.0);
  EXPECT_EQ(app::insiders::recent_buyers("aapl"), (std::vector<std::string>{"Adams", "Zed", "adams"}));
  EXPECT_EQ(app::insiders::recent_buyers("AAPL", 0), (std::vector<std::string>{"adams"}));
  EXPECT_FALSE(app::insiders::peek_summary("AAPL").is_null());
}

TEST_F(InsiderCache, MemoryKeepsAtMost4096Symbols) {
  for (int i = 0; i < 4100; ++i) (void)app::insiders::get_insiders("S" + std::to_string(i));
  EXPECT_EQ(app::insiders::cache_revision().first, 4100);
  // The evicted first symbol comes back from its file, without a fetch.
  const int before = fetches;
  EXPECT_TRUE(app::insiders::peek("S0").has_value());
  EXPECT_EQ(fetches, before);
}

}  // namespace
