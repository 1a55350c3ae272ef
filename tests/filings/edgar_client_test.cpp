// The paced SEC client: guard refusals, spacing of request starts, the ticker map with its disk
// copy, the submissions cache and the archive folder address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/netguard/netguard.hpp"
#include "app/security/urlguard.hpp"
#include "filings/fixture.hpp"

namespace {

using app::edgar::Json;
using filings_test::SecFixture;
using qvtest::Reply;

// Offline mode in force for the test's life.
class Offline {
 public:
  Offline() {
    if (const char* v = std::getenv("QV_DESKTOP")) saved_ = v;
    ::setenv("QV_DESKTOP", "1", 1);
    app::netguard::set_settings_provider([] { return nlohmann::ordered_json{{"offlineMode", true}}; });
    app::netguard::reset_for_tests();
  }
  ~Offline() {
    app::netguard::set_settings_provider({});
    app::netguard::reset_for_tests();
    if (saved_.empty()) ::unsetenv("QV_DESKTOP");
    else ::setenv("QV_DESKTOP", saved_.c_str(), 1);
  }

 private:
  std::string saved_;
};

class EdgarClient : public SecFixture {};

TEST_F(EdgarClient, OfflineRefusalHasTheGuardsTextAndNeitherWaitsNorMovesThePace) {
  app::edgar::_set_spacing(-1);
  sec_.tickers({{"AAPL", 320193}});
  (void)app::edgar::_get(sec_.base() + "/files/company_tickers.json");
  {
    Offline off;
    try {
      (void)app::edgar::_get(sec_.base() + "/files/company_tickers.json");
      FAIL() << "expected a refusal";
    } catch (const app::security::urlguard::BlockedURL& e) {
      EXPECT_EQ(std::string(e.what()),
                "Blocked by Offline mode: SEC EDGAR is blocked on this computer \u2014 turn it back on from the "
                "Online/Offline switch in the top bar.");
    }
  }
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(sec_.server().request_count(), 1u);
}

TEST_F(EdgarClient, OperatorSwitchRefusesFirst) {
  ::setenv("OUTBOUND_HTTP_DISABLED", "1", 1);
  EXPECT_THROW((void)app::edgar::_get(sec_.base() + "/files/company_tickers.json"), app::security::urlguard::BlockedURL);
  ::unsetenv("OUTBOUND_HTTP_DISABLED");
  EXPECT_EQ(sec_.server().request_count(), 0u);
}

TEST_F(EdgarClient, RequestStartsOfTwoThreadsAreSpacedByTheInterval) {
  app::edgar::_set_spacing(-1);
  sec_.tickers({{"AAPL", 320193}});
  const std::string url = sec_.base() + "/files/company_tickers.json";
  (void)app::edgar::_get(url);  // the first request after load does not wait
  EXPECT_TRUE(sleeps_.empty());
  std::thread a([&] { (void)app::edgar::_get(url); });
  std::thread b([&] { (void)app::edgar::_get(url); });
  a.join();
  b.join();
  ASSERT_EQ(sleeps_.size(), 2u);
  EXPECT_DOUBLE_EQ(sleeps_[0], 0.15);
  EXPECT_DOUBLE_EQ(sleeps_[1], 0.15);
  EXPECT_DOUBLE_EQ(mono_, 5000.3);
  // Time already passed counts against the wait.
  mono_ += 0.1;
  (void)app::edgar::_get(url);
  ASSERT_EQ(sleeps_.size(), 3u);
  EXPECT_NEAR(sleeps_[2], 0.05, 1e-9);
}

TEST_F(EdgarClient, StatusesFromFourHundredRaiseAndTheUserAgentIsSent) {
  for (int status : {404, 429, 500}) {
    sec_.server().route("GET", "/x", Reply::text("no", status));
    EXPECT_THROW((void)app::edgar::_get(sec_.base() + "/x"), std::exception) << status;
  }
  sec_.server().route("GET", "/x", Reply::text("fine"));
  EXPECT_EQ(app::edgar::_get(sec_.base() + "/x").body, "fine");
  EXPECT_EQ(sec_.server().last_request().header("User-Agent").value_or("<none>"), app::edgar::_UA());
  sec_.server().route("GET", "/x", Reply::close());
  EXPECT_THROW((void)app::edgar::_get(sec_.base() + "/x"), std::exception);
}

TEST_F(EdgarClient, CikForNormalisesAndAsksNothingForBlanks) {
  sec_.tickers({{"AAPL", 320193}, {"BRK-B", 1067983}, {"brk.a", 1067983}});
  for (const char* blank : {"", "   ", "\t"}) EXPECT_EQ(app::edgar::cik_for(blank), std::nullopt);
  EXPECT_EQ(sec_.server().request_count(), 0u);
  EXPECT_EQ(app::edgar::cik_for(" aapl "), 320193);
  EXPECT_EQ(app::edgar::cik_for("BRK-B"), 1067983);
  EXPECT_EQ(app::edgar::cik_for("BRK.A"), 1067983);   // keys are upper-cased
  EXPECT_EQ(app::edgar::cik_for("BRK.B"), std::nullopt);  // separators are not translated
  EXPECT_EQ(app::edgar::cik_for("SAP.DE"), std::nullopt);
  EXPECT_EQ(sec_.server().request_count(), 1u);  // one download for the week
  // The disk copy was written whole.
  std::ifstream in(app::edgar::tickers_disk_path());
  ASSERT_TRUE(in.good());
  Json disk = Json::parse(in);
  EXPECT_EQ(disk.size(), 3u);
}

TEST_F(EdgarClient, TickerMapAgesAfterSevenDaysAndAStaleMapKeepsAnswering) {
  sec_.tickers({{"AAPL", 320193}});
  EXPECT_EQ(app::edgar::cik_for("AAPL"), 320193);
  advance(604799);
  EXPECT_EQ(app::edgar::cik_for("AAPL"), 320193);
  EXPECT_EQ(sec_.server().request_count(), 1u);
  advance(1);
  std::filesystem::remove(app::edgar::tickers_disk_path());
  sec_.tickers_reply(Reply::text("down", 500));
  EXPECT_EQ(app::edgar::cik_for("AAPL"), 320193);  // stale, download failed, no disk copy
  EXPECT_EQ(app::edgar::cik_for("AAPL"), 320193);
  EXPECT_EQ(sec_.server().request_count(), 3u);   // each call tries again
}

TEST_F(EdgarClient, OfflineAnswersFromTheDiskCopyOrNothing) {
  sec_.tickers({{"MSFT", 789019}});
  EXPECT_EQ(app::edgar::cik_for("MSFT"), 789019);
  app::edgar::_clear_state();
  app::edgar::set_clock(&clock_);
  Offline off;
  EXPECT_EQ(app::edgar::cik_for("MSFT"), 789019);  // from the disk copy
  app::edgar::_clear_state();
  app::edgar::set_clock(&clock_);
  std::filesystem::remove(app::edgar::tickers_disk_path());
  EXPECT_EQ(app::edgar::cik_for("MSFT"), std::nullopt);
  EXPECT_EQ(sec_.server().request_count(), 1u);
}

TEST_F(EdgarClient, MalformedTickerDocumentsFailOrCountAsNothing) {
  struct Case {
    const char* body;
    bool raises;
  };
  const Case cases[] = {
      {"not json", false},                          // unreadable: no new data, no disk copy -> none
      {"{}", false},                                // empty: no new data
      {"[1, 2]", true},                             // not an object of records
      {R"({"0": {"ticker": "X"}})", true},          // a record without cik_str
      {R"({"0": {"cik_str": "abc", "ticker": "X"}})", true},
      {R"({"0": 7})", true},
  };
  for (const auto& c : cases) {
    app::edgar::_clear_state();
    app::edgar::set_clock(&clock_);
    std::filesystem::remove(app::edgar::tickers_disk_path());
    sec_.tickers_reply(Reply::json(c.body));
    if (c.raises) {
      EXPECT_ANY_THROW((void)app::edgar::cik_for("X")) << c.body;
    } else {
      EXPECT_EQ(app::edgar::cik_for("X"), std::nullopt) << c.body;
    }
  }
  // Nesting far beyond any real document is refused as unreadable, not followed.
  app::edgar::_clear_state();
  app::edgar::set_clock(&clock_);
  sec_.tickers_reply(Reply::json(std::string(200000, '[') + std::string(200000, ']')));
  EXPECT_EQ(app::edgar::cik_for("X"), std::nullopt);
  sec_.submissions_reply(9, Reply::json(std::string(200000, '{')));
  EXPECT_ANY_THROW((void)app::edgar::_submissions(9));
  // A digit text is a CIK.
  app::edgar::_clear_state();
  app::edgar::set_clock(&clock_);
  sec_.tickers_reply(Reply::json(R"({"0": {"cik_str": "0000320193", "ticker": "aapl"}})"));
  EXPECT_EQ(app::edgar::cik_for("AAPL"), 320193);
}

TEST_F(EdgarClient, SubmissionsAreCachedForAnHourAndErrorsStoreNothing) {
  sec_.submissions(320193, qvtest::submissions_json({}));
  (void)app::edgar::_submissions(320193);
  advance(3599);
  (void)app::edgar::_submissions(320193);
  EXPECT_EQ(sec_.count("/submissions/CIK0000320193.json"), 1u);
  advance(1);
  (void)app::edgar::_submissions(320193);
  EXPECT_EQ(sec_.count("/submissions/"), 2u);
  sec_.submissions_reply(42, Reply::text("<html>", 200, "text/html"));
  EXPECT_ANY_THROW((void)app::edgar::_submissions(42));
  EXPECT_ANY_THROW((void)app::edgar::_submissions(42));
  EXPECT_EQ(sec_.count("/submissions/CIK0000000042.json"), 2u);
}

TEST_F(EdgarClient, SubmissionsCacheDropsExpiredEntriesAndStaysBounded) {
  sec_.server().route("GET", "/submissions/*", Reply::json(R"({"filings": {"recent": {}}})"));
  for (int cik = 1; cik <= 10; ++cik) (void)app::edgar::_submissions(cik);
  EXPECT_EQ(app::edgar::_subs_cache_size(), 10u);
  advance(3600);
  (void)app::edgar::_submissions(11);
  EXPECT_EQ(app::edgar::_subs_cache_size(), 1u);
  for (int cik = 100; cik < 100 + 260; ++cik) {
    advance(0.001);
    (void)app::edgar::_submissions(cik);
  }
  EXPECT_EQ(app::edgar::_subs_cache_size(), app::edgar::_SUBS_MAX);
}

TEST_F(EdgarClient, AccessionDirectory) {
  EXPECT_EQ(app::edgar::_accession_dir(320193, "0000320193-24-000069"),
            sec_.base() + "/Archives/edgar/data/320193/000032019324000069");
  EXPECT_EQ(app::edgar::_accession_dir(7, "000000000724000001"), sec_.base() + "/Archives/edgar/data/7/000000000724000001");
}

}  // namespace
