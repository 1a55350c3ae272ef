// Choosing results filings and periodic reports from a recent-filings block, and the lookups with
// their caches against the fake SEC.
#include <gtest/gtest.h>

#include "app/compat/json.hpp"
#include "filings/fixture.hpp"

namespace {

using app::edgar::Json;
using filings_test::SecFixture;
using qvtest::FilingRow;
using qvtest::Reply;

Json block(const std::vector<FilingRow>& rows) {
  return app::compat::json::loads(qvtest::submissions_json(rows))["filings"]["recent"];
}

std::optional<std::string> acc_of(const std::optional<Json>& row) {
  if (!row) return std::nullopt;
  return (*row)["accession"].get<std::string>();
}

TEST(Selection, WindowEndsAndPriorities) {
  struct Case {
    const char* what;
    std::vector<FilingRow> rows;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"7 days before is inside", {{"8-K", "2024-04-25", "a", "d.htm", "2.02", ""}}, "a"},
      {"8 days before is outside", {{"8-K", "2024-04-24", "a", "d.htm", "2.02", ""}}, std::nullopt},
      {"21 days after is inside", {{"10-Q", "2024-05-23", "a", "q.htm", "", ""}}, "a"},
      {"22 days after is outside", {{"10-Q", "2024-05-24", "a", "q.htm", "", ""}}, std::nullopt},
      {"2.02 with 9.01", {{"8-K", "2024-05-02", "a", "d.htm", "2.02,9.01", ""}}, "a"},
      {"8-K without 2.02 is none", {{"8-K", "2024-05-02", "a", "d.htm", "5.07", ""}}, std::nullopt},
      {"amendment is none", {{"8-K/A", "2024-05-02", "a", "d.htm", "2.02", ""}}, std::nullopt},
      {"40-F is no results filing", {{"40-F", "2024-05-02", "a", "f.htm", "", ""}}, std::nullopt},
      {"priority before distance",
       {{"10-Q", "2024-05-02", "q", "q.htm", "", ""}, {"6-K", "2024-05-02", "s", "s.htm", "", ""},
        {"8-K", "2024-05-22", "e", "e.htm", "2.02", ""}},
       "e"},
      {"6-K beats 10-Q", {{"10-Q", "2024-05-02", "q", "q.htm", "", ""}, {"6-K", "2024-05-12", "s", "s.htm", "", ""}}, "s"},
      {"tie: earlier in the arrays",
       {{"8-K", "2024-05-05", "after", "a.htm", "2.02", ""}, {"8-K", "2024-04-29", "before", "b.htm", "2.02", ""}},
       "after"},
      {"nearer wins on one priority",
       {{"8-K", "2024-05-10", "far", "a.htm", "2.02", ""}, {"8-K", "2024-05-03", "near", "b.htm", "2.02", ""}},
       "near"},
  };
  for (const auto& c : cases) EXPECT_EQ(acc_of(app::edgar::select_filing(block(c.rows), "2024-05-02")), c.expected) << c.what;
  EXPECT_EQ(app::edgar::select_filing(block({{"8-K", "2024-05-02", "a", "d.htm", "2.02", ""}}), "not a date"), std::nullopt);
}

TEST(Selection, LatestSinceAndPeriodic) {
  const Json recent = block({
      {"10-Q", "2024-05-03", "q2", "q2.htm", "", "2024-03-31"},
      {"8-K", "2024-05-02", "e2", "e2.htm", "2.02", ""},
      {"8-K", "2024-02-01", "e1", "e1.htm", "2.02", ""},
      {"10-Q", "2024-02-01", "q1", "q1.htm", "", "2023-12-31"},
      {"10-K", "2024-02-01", "k1", "k1.htm", "", "2023-12-31"},
      {"40-F", "2023-11-01", "f1", "f1.htm", "", ""},
      {"8-K", "2023-11-01", "x", "x.htm", "7.01", ""},
  });
  EXPECT_EQ(acc_of(app::edgar::select_latest_results(recent)), "q2");  // newest day first
  const Json same_day = block({{"10-Q", "2024-05-02", "q", "q.htm", "", ""}, {"8-K", "2024-05-02", "e", "e.htm", "2.02", ""}});
  EXPECT_EQ(acc_of(app::edgar::select_latest_results(same_day)), "e");

  std::vector<std::string> since;
  for (const auto& r : app::edgar::select_results_since(recent, "2024-02-01")) since.push_back(r["accession"]);
  EXPECT_EQ(since, (std::vector<std::string>{"q2", "e2", "e1", "q1", "k1"}));

  std::vector<std::string> periodic;
  for (const auto& r : app::edgar::select_periodic(recent, 8)) periodic.push_back(r["accession"]);
  EXPECT_EQ(periodic, (std::vector<std::string>{"q2", "k1", "q1", "f1"}));  // one day: later row first
  EXPECT_TRUE(app::edgar::select_periodic(recent, 0).empty());
  EXPECT_TRUE(app::edgar::select_periodic(recent, -3).empty());
  EXPECT_EQ(app::edgar::select_periodic(recent, 2).size(), 2u);

  const Json row = app::edgar::_pick_row(recent, 0);
  EXPECT_EQ(row.dump(), R"({"form":"10-Q","filingDate":"2024-05-03","reportDate":"2024-03-31","accession":"q2","primaryDocument":"q2.htm"})");
}

TEST(Selection, ShortArraysRaise) {
  Json recent = block({{"8-K", "2024-05-02", "a", "d.htm", "2.02", ""}});
  recent["filingDate"] = Json::array();
  EXPECT_ANY_THROW((void)app::edgar::select_filing(recent, "2024-05-02"));
}

class Lookups : public SecFixture {
 protected:
  void SetUp() override {
    SecFixture::SetUp();
    sec_.tickers({{"AAPL", 320193}, {"EIGHTK", 5}});
    sec_.submissions(320193, qvtest::submissions_json({
                                 {"8-K", "2024-05-02", "0000320193-24-000069", "d8k.htm", "2.02,9.01", ""},
                                 {"10-Q", "2024-05-03", "0000320193-24-000070", "q.htm", "", "2024-03-30"},
                                 {"40-F", "2023-05-03", "0000320193-23-000001", "f.htm", "", ""},
                             }));
    sec_.folder(320193, "000032019324000069", {{"d8k.htm", "100"}, {"ex99-1.htm", "50"}});
    sec_.submissions(5, qvtest::submissions_json({{"8-K", "2024-05-02", "0000000005-24-000001", "a.htm", "2.02", ""}}));
  }
};

TEST_F(Lookups, FindFilingLinksTheExhibitAndCachesByKey) {
  auto rec = app::edgar::find_filing("aapl", "2024-05-01");
  ASSERT_TRUE(rec);
  const std::string dir = sec_.base() + "/Archives/edgar/data/320193/000032019324000069";
  EXPECT_EQ(rec->dump(), Json({{"symbol", "AAPL"}, {"cik", 320193}, {"form", "8-K"}, {"filingDate", "2024-05-02"},
                               {"reportDate", ""}, {"url", dir + "/ex99-1.htm"},
                               {"indexUrl", dir + "/0000320193-24-000069-index.htm"}})
                             .dump());
  const auto before = sec_.server().request_count();
  EXPECT_EQ(app::edgar::find_filing("AAPL", "2024-05-01"), rec);  // lower and upper case share the entry
  EXPECT_EQ(sec_.server().request_count(), before);
  EXPECT_EQ(app::edgar::peek_filing("AAPL", "2024-05-01"), rec);
  EXPECT_EQ(app::edgar::peek_filing("AAPL", "2024-05-02"), std::nullopt);
  // A bad date gives none, stored under its key.
  EXPECT_EQ(app::edgar::find_filing("AAPL", "May 1"), std::nullopt);
  EXPECT_EQ(app::edgar::_filing_cache_size(), 2u);
}

TEST_F(Lookups, AFallbackToThePrimaryDocumentIsNotCached) {
  sec_.server().route("GET", "/Archives/edgar/data/5/000000000524000001/index.json", Reply::text("busy", 429));
  auto rec = app::edgar::find_filing("EIGHTK", "2024-05-02");
  ASSERT_TRUE(rec);
  EXPECT_TRUE((*rec)["url"].get<std::string>().ends_with("/a.htm"));
  EXPECT_EQ(app::edgar::_filing_cache_size(), 0u);
  (void)app::edgar::find_filing("EIGHTK", "2024-05-02");
  EXPECT_EQ(sec_.count("/Archives/edgar/data/5/"), 2u);
}

TEST_F(Lookups, SubmissionsOutOfReachAnswerNoneAndStoreNothing) {
  sec_.submissions_reply(320193, Reply::text("down", 500));
  EXPECT_EQ(app::edgar::find_filing("AAPL", "2024-05-01"), std::nullopt);
  EXPECT_EQ(app::edgar::_filing_cache_size(), 0u);
  EXPECT_EQ(app::edgar::latest_results_filing("AAPL"), std::nullopt);
  EXPECT_TRUE(app::edgar::results_filings_since("AAPL", 30).empty());
  EXPECT_EQ(app::edgar::periodic_reports("AAPL"), std::nullopt);
  EXPECT_EQ(app::edgar::filing_by_accession("AAPL", "0000320193-24-000070"), std::nullopt);
}

TEST_F(Lookups, LatestIsCachedForAnHourAndNoCikIsAnAnswer) {
  auto rec = app::edgar::latest_results_filing("AAPL");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["form"], "10-Q");
  EXPECT_EQ(app::edgar::latest_results_filing("NOPE"), std::nullopt);
  const auto n = sec_.server().request_count();
  advance(3599);
  (void)app::edgar::latest_results_filing("AAPL");
  (void)app::edgar::latest_results_filing("NOPE");
  EXPECT_EQ(sec_.server().request_count(), n);
  advance(1);
  (void)app::edgar::latest_results_filing("AAPL");
  EXPECT_GT(sec_.server().request_count(), n);
}

TEST_F(Lookups, SinceAccessionAndPeriodic) {
  set_today(app::series::make_day(2024, 5, 3));
  auto since = app::edgar::results_filings_since("AAPL", 0);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0]["filingDate"], "2024-05-03");
  EXPECT_EQ(app::edgar::results_filings_since("AAPL", 1).size(), 2u);

  auto by = app::edgar::filing_by_accession("AAPL", "0000320193-23-000001");
  ASSERT_TRUE(by);
  EXPECT_EQ((*by)["form"], "40-F");
  EXPECT_EQ((*by)["accession"], "0000320193-23-000001");
  EXPECT_EQ(app::edgar::filing_by_accession("AAPL", "000032019323000001"), std::nullopt);

  auto periodic = app::edgar::periodic_reports("AAPL");
  ASSERT_TRUE(periodic);
  ASSERT_EQ(periodic->size(), 2u);
  EXPECT_TRUE((*periodic)[0]["url"].get<std::string>().ends_with("/q.htm"));
  EXPECT_EQ((*periodic)[0]["accession"], "0000320193-24-000070");
  EXPECT_EQ(app::edgar::periodic_reports("EIGHTK"), std::vector<Json>{});
  EXPECT_EQ(app::edgar::periodic_reports("NOPE"), std::nullopt);
}

TEST_F(Lookups, TheNearestFilingCacheIsBounded) {
  for (int i = 0; i < 4100; ++i) (void)app::edgar::find_filing("NOPE", "bad-" + std::to_string(i));
  EXPECT_EQ(app::edgar::_filing_cache_size(), app::edgar::_LOOKUP_CACHE_MAX);
  EXPECT_EQ(app::edgar::peek_filing("NOPE", "bad-0"), std::nullopt);
}

}  // namespace
