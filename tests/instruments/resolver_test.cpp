// The resolver against the fake quote service and a real SQLite database: the search roads, the
// two-level cache with its miss times at their edges, the US-listing variant, outages that must
// not be remembered as misses, the bulk read, the currency hints and the start-up purge.
#include <gtest/gtest.h>

#include "app/core/logging.hpp"
#include "instruments/instruments_fixture.hpp"

namespace instrumentstest {
namespace {

using namespace app::instruments;

TEST_F(InstrumentsTest, SearchRoads) {
  struct Case {
    const char* what;
    std::string key, name;
    std::vector<std::string> listings;                   // symbols with recent prices
    std::vector<std::pair<std::string, json>> hits;      // query -> search hits
    Sym want;
    std::size_t searches;
  };
  const std::vector<Case> cases = {
      {"override symbol first", "IE00B5BMR087", "iShares", {"SXR8.DE", "CSPX.L"}, {}, "SXR8.DE", 0},
      {"override falls back in order", "NOV1", "", {"NVO"}, {}, "NVO", 0},
      {"override without prices is searched", "RHM", "Rheinmetall AG", {"RHM.F"},
       {{"Rheinmetall AG", json::array({hit("RHM.F", "Rheinmetall", "FRA")})}}, "RHM.F", 1},
      {"ticker that is a symbol", "AAPL", "Apple Inc", {"AAPL"}, {}, "AAPL", 0},
      {"ticker without name", "ZZZZ", "", {}, {}, std::nullopt, 0},
      {"ticker named like itself", "ZZZZ", "zzzz", {}, {}, std::nullopt, 0},
      {"ISIN and name hits, US first", "DE0007164600", "Acme SE", {"ACM.DE", "ACMX"},
       {{"DE0007164600", json::array({hit("ACM.DE", "Acme", "GER")})},
        {"Acme SE", json::array({hit("", "Acme", "NYQ"), hit("ACMX", "Acme", "NYQ")})}},
       "ACMX", 2},
      {"first validating hit when no US hit validates", "DE0007164600", "", {"ACM.DE"},
       {{"DE0007164600", json::array({hit("ACM.F", "Acme", "FRA"), hit("ACM.DE", "Acme", "GER"),
                                      hit("ACMQ", "Acme", "NMS")})}},
       "ACM.DE", 1},
      {"empty cleaned name is still a query", "ZZZZ", "Commonwealth Stock", {}, {{"", json::array()}},
       std::nullopt, 1},
      {"coin override", "XC:XXBT", "", {"BTC-USD"}, {}, "BTC-USD", 0},
      {"coin override without prices never searches", "XC:XBT", "", {}, {}, std::nullopt, 0},
      {"coin generation code never searches", "XC:FOO#2", "", {"FOO-USD"}, {}, std::nullopt, 0},
      {"coin pair", "XC:ETH", "", {"ETH-USD"}, {}, "ETH-USD", 0},
      {"coin search keeps code + digits + -USD only", "XC:ABC", "", {"ABCD-USD", "XABC-USD", "ABC1234-USD"},
       {{"ABC", json::array({hit("ABCD-USD", "", "CCC", "CRYPTOCURRENCY"), hit("XABC-USD", "", "CCC", "CRYPTOCURRENCY"),
                             hit("abc-USD", "", "CCC", "CRYPTOCURRENCY"), hit("ABC-EUR", "", "CCC", "CRYPTOCURRENCY"),
                             hit("ABC1234-USD", "", "CCC", "CRYPTOCURRENCY")})}},
       "ABC1234-USD", 1},
      {"coin search asks for coins only", "XC:ABC", "", {"ABC7-USD"},
       {{"ABC", json::array({hit("ABC7-USD", "", "CCC", "EQUITY")})}}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget();
    quotes.clear_answers();
    reset_counts();
    for (const auto& s : c.listings) listing(s, 10.0);
    for (const auto& [q, h] : c.hits) quotes.set_search_hits_for(q, h);
    EXPECT_EQ(resolve(c.key, c.name), c.want);
    EXPECT_EQ(searches(), c.searches);
    // Every answer is stored, a miss as a null symbol.
    auto stored = row(c.key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->symbol, c.want);
  }
}

TEST_F(InstrumentsTest, UploadedTickersReachTheProviderOnlyAsSymbols) {
  // Keys that are not market symbols as they stand are never sent as a symbol: no chart request
  // of any kind, and no search when there is no name to search for.
  for (const std::string& key : std::vector<std::string>{"../v7/finance/quote?symbols=X", "AAPL US", "aapl",
                                                         "A\nB", "MANUAL:abc", std::string(70, 'A')}) {
    SCOPED_TRACE(key);
    forget();
    reset_counts();
    quotes.set_chart(key, qvtest::FakeQuoteService::weekdays(app::series::make_day(2024, 6, 10), {1, 1}));
    EXPECT_EQ(resolve(key), std::nullopt);
    EXPECT_EQ(requests(), 0u);
  }
  // A search hit that is no symbol is skipped unasked.
  forget();
  reset_counts();
  quotes.set_search_hits_for("Acme", json::array({hit("../x", "Acme", "NYQ"), hit("ACME.L", "Acme", "LSE")}));
  listing("ACME.L", 5);
  EXPECT_EQ(resolve("ZZZZ", "Acme"), "ACME.L");
  EXPECT_EQ(quotes.count(Surface::history, "../x"), 0u);
  // The name reaches the search percent-encoded, whole.
  forget();
  reset_counts();
  EXPECT_EQ(resolve("ZZZZ", "A&B=C #1"), std::nullopt);
  EXPECT_EQ(searches("A&B=C #1"), 1u);
}

TEST_F(InstrumentsTest, MissTimeToLiveEdges) {
  // A search that finds nothing stores a miss; calls within 900 s answer from memory, without the
  // table (its row may even be gone) and without a search; at 900 s the key is searched again.
  EXPECT_EQ(resolve("ZZZZ", "Nothing Corp"), std::nullopt);
  EXPECT_EQ(searches(), 1u);
  auto first = row("ZZZZ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->symbol, std::nullopt);
  EXPECT_EQ(first->resolved_at, std::chrono::floor<std::chrono::seconds>(clock.now()));
  exec("DELETE FROM instruments");
  advance_seconds(899);
  EXPECT_EQ(resolve("ZZZZ", "Nothing Corp"), std::nullopt);
  EXPECT_EQ(searches(), 1u);
  EXPECT_FALSE(row("ZZZZ"));
  advance_seconds(1);
  quotes.set_search_hits_for("Nothing Corp", json::array({hit("NTHG", "Nothing", "NYQ")}));
  listing("NTHG", 3);
  EXPECT_EQ(resolve("ZZZZ", "Nothing Corp"), "NTHG");
  EXPECT_EQ(searches(), 2u);
  EXPECT_EQ(row("ZZZZ")->symbol, "NTHG");

  // Stored misses of a fresh process: 899 s old answers null unsearched, 900 s old is searched and
  // the row overwritten with the new answer and stamp.
  struct Case {
    int age;
    bool searched;
  };
  for (const auto& c : {Case{899, false}, Case{900, true}, Case{86400, true}}) {
    SCOPED_TRACE(c.age);
    forget();
    reset_counts();
    put_row("YYYY", std::nullopt, c.age);
    quotes.set_search_hits_for("Yonder", json::array({hit("YOND", "Yonder", "NMS")}));
    listing("YOND", 4);
    EXPECT_EQ(resolve("YYYY", "Yonder"), c.searched ? Sym("YOND") : std::nullopt);
    EXPECT_EQ(searches(), c.searched ? 1u : 0u);
    EXPECT_EQ(row("YYYY")->symbol, c.searched ? Sym("YOND") : std::nullopt);
  }

  // A stored miss 600 s old ends in memory 300 s later too.
  forget();
  reset_counts();
  put_row("XXXX", std::nullopt, 600);
  EXPECT_EQ(resolve("XXXX", "Xylo"), std::nullopt);
  exec("DELETE FROM instruments");
  advance_seconds(299);
  EXPECT_EQ(resolve("XXXX", "Xylo"), std::nullopt);
  EXPECT_EQ(searches(), 0u);
  advance_seconds(1);
  EXPECT_EQ(resolve("XXXX", "Xylo"), std::nullopt);
  EXPECT_EQ(searches(), 1u);

  // A stored symbol is answered and kept in memory, even after its row is deleted.
  forget();
  reset_counts();
  put_row("WWWW", Sym("WW.L"), 10 * 86400);
  EXPECT_EQ(resolve("WWWW"), "WW.L");
  exec("DELETE FROM instruments");
  EXPECT_EQ(resolve("WWWW"), "WW.L");
  EXPECT_EQ(requests(), 0u);
}

TEST_F(InstrumentsTest, AnOutageIsNotStoredAsAMiss) {
  quotes.fail_always(Surface::search, qvtest::Reply::text("down", 503));
  EXPECT_EQ(resolve("DE0007164600", "Acme SE"), std::nullopt);
  EXPECT_EQ(searches(), 2u);
  EXPECT_FALSE(row("DE0007164600"));
  // Asked again at once, not 900 s later.
  EXPECT_EQ(resolve("DE0007164600", "Acme SE"), std::nullopt);
  EXPECT_EQ(searches(), 4u);
  // One of two searches failing is an outage too.
  quotes.clear_failures();
  quotes.script(Surface::search, "Acme SE", qvtest::Reply::text("down", 500));
  EXPECT_EQ(resolve("DE0007164600", "Acme SE"), std::nullopt);
  EXPECT_FALSE(row("DE0007164600"));
  // Answered searches store the miss.
  EXPECT_EQ(resolve("DE0007164600", "Acme SE"), std::nullopt);
  ASSERT_TRUE(row("DE0007164600"));
  // A coin whose search fails keeps nothing either.
  quotes.fail_always(Surface::search, qvtest::Reply::text("down", 503));
  EXPECT_EQ(resolve("XC:QQQ"), std::nullopt);
  EXPECT_FALSE(row("XC:QQQ"));
  // A found symbol is stored even when a search failed on the way.
  quotes.clear_failures();
  quotes.script(Surface::search, "US0000000001", qvtest::Reply::text("down", 500));
  quotes.set_search_hits_for("Beta Inc", json::array({hit("BETA", "Beta", "NYQ")}));
  listing("BETA", 2);
  EXPECT_EQ(resolve("US0000000001", "Beta Inc"), "BETA");
  EXPECT_EQ(row("US0000000001")->symbol, "BETA");
}

// A search answered with "not found" is a miss: stored, and not asked again by the next build.
TEST_F(InstrumentsTest, ANotFoundSearchIsAMissKeptLikeAnyOther) {
  quotes.fail_always(Surface::search, qvtest::Reply::text("Not Found", 404));
  EXPECT_EQ(resolve("DE0007164600", "Acme SE"), std::nullopt);
  const auto asked = searches();
  EXPECT_GT(asked, 0u);
  ASSERT_TRUE(row("DE0007164600"));
  EXPECT_FALSE(row("DE0007164600")->symbol);
  EXPECT_EQ(resolve("DE0007164600", "Acme SE"), std::nullopt);
  EXPECT_EQ(searches(), asked);
}

// A US ISIN resolved to a foreign listing, whose US listing is found by name and price.
class UsListingTest : public InstrumentsTest {
 protected:
  static constexpr const char* ISIN = "US0378331005";
  static constexpr const char* NAME = "Acme Widgets Inc";
  void SetUp() override {
    InstrumentsTest::SetUp();
    quotes.set_search_hits_for(ISIN, json::array({hit("ACW.DE", "Acme Widgets", "GER")}));
    quotes.set_search_hits_for(NAME, json::array());
    listing("ACW.DE", 100.0, "EUR");
  }
};

TEST_F(UsListingTest, PriceGapAndHitRules) {
  struct Case {
    const char* what;
    json hits;                                       // answered for "Acme Widgets"
    std::vector<std::pair<std::string, double>> usd;  // US listings and their last close in USD
    Sym want;
  };
  auto us = [](const std::string& s, const std::string& name = "Acme Widget Corporation",
               const std::string& ex = "NMS") { return hit(s, name, ex); };
  const std::vector<Case> cases = {
      {"114 euros", json::array({us("ACWA")}), {{"ACWA", 114 * 1.25}}, "ACWA"},
      {"86 euros", json::array({us("ACWA")}), {{"ACWA", 86 * 1.25}}, "ACWA"},
      {"116 euros refused, next hit", json::array({us("ACWA"), us("ACWB")}),
       {{"ACWA", 116 * 1.25}, {"ACWB", 101 * 1.25}}, "ACWB"},
      {"84 euros refused", json::array({us("ACWA")}), {{"ACWA", 84 * 1.25}}, std::nullopt},
      {"twice the price refused", json::array({us("ACWA")}), {{"ACWA", 200 * 1.25}}, std::nullopt},
      {"first within the gap wins", json::array({us("ACWA"), us("ACWB")}),
       {{"ACWA", 110 * 1.25}, {"ACWB", 100 * 1.25}}, "ACWA"},
      {"skipped hits", json::array({us("ACWA", "Acme Widget Corporation", "LSE"), us("", "Acme Widgets"),
                                    us("ACWB", "Acme Gadgets"), us("ACWC", ""), us("ACWD", "ACME WID"),
                                    us("ACWE", "ACME WIDG")}),
       {{"ACWA", 125}, {"ACWB", 125}, {"ACWC", 125}, {"ACWD", 125}, {"ACWE", 125}}, "ACWE"},
      {"candidates without a usable close skipped", json::array({us("ACWA"), us("ACWZ"), us("ACWC")}),
       {{"ACWA", 0}, {"ACWC", 125}}, "ACWC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget();
    reset_counts();
    quotes.set_search_hits_for("Acme Widgets", c.hits);
    for (const auto& [s, close] : c.usd) listing(s, close, "USD");
    EXPECT_EQ(resolve(ISIN, NAME, "", "usd"), c.want.value_or("ACW.DE"));
    EXPECT_EQ(searches(NAME), 2u);  // once for the plain road, once for the US road
    EXPECT_EQ(searches("Acme Widgets"), 1u);
    EXPECT_EQ(row(std::string(ISIN) + "@USD")->symbol, c.want);
  }
}

TEST_F(UsListingTest, WhenItIsAskedAndHowLongAMissLasts) {
  // Not asked: another currency, an override key, a plain answer without a dot, no plain answer.
  quotes.set_search_hits_for("Acme Widgets", json::array({hit("ACWA", "Acme Widgets", "NYQ")}));
  listing("ACWA", 125, "USD");
  EXPECT_EQ(resolve(ISIN, NAME, "", "EUR"), "ACW.DE");
  EXPECT_EQ(searches("Acme Widgets"), 0u);
  listing("AZN", 50, "USD");
  EXPECT_EQ(resolve("US0463531089", "AstraZeneca", "", "USD"), "AZN");
  EXPECT_EQ(resolve("US9999999999", "Nothing", "", "USD"), std::nullopt);
  quotes.set_search_hits_for("US1111111111", json::array({hit("PLN", "Plain", "NYQ")}));
  listing("PLN", 1, "USD");
  EXPECT_EQ(resolve("US1111111111", "", "", "USD"), "PLN");
  EXPECT_EQ(searches("Acme Widgets"), 0u);
  EXPECT_EQ(rows(), 4);  // no "@USD" row among them

  // Asked: the US listing is stored under the key + "@USD" and answered from then on.
  EXPECT_EQ(resolve(ISIN, NAME, "", "usd"), "ACWA");
  EXPECT_EQ(row(std::string(ISIN) + "@USD")->symbol, "ACWA");
  EXPECT_EQ(resolve(ISIN, NAME), "ACW.DE");  // without the hint, the plain answer

  // A miss lasts 7 days to the second; the plain answer is given meanwhile.
  forget();
  reset_counts();
  quotes.set_search_hits_for("Acme Widgets", json::array());
  EXPECT_EQ(resolve(ISIN, NAME, "", "USD"), "ACW.DE");
  EXPECT_EQ(searches("Acme Widgets"), 1u);
  advance_seconds(604799);
  EXPECT_EQ(resolve(ISIN, NAME, "", "USD"), "ACW.DE");
  EXPECT_EQ(searches("Acme Widgets"), 1u);
  // The plain road's own miss rules are untouched by the long one.
  app::instruments::_clear_memory();
  EXPECT_EQ(resolve(ISIN, NAME, "", "USD"), "ACW.DE");
  EXPECT_EQ(searches("Acme Widgets"), 1u);
  advance_seconds(1);
  EXPECT_EQ(resolve(ISIN, NAME, "", "USD"), "ACW.DE");
  EXPECT_EQ(searches("Acme Widgets"), 2u);

  // A failed search leaves no 7-day miss behind.
  forget();
  reset_counts();
  quotes.script(Surface::search, "Acme Widgets Inc", qvtest::Reply::text("down", 503), 2);
  quotes.script(Surface::search, "Acme Widgets", qvtest::Reply::text("down", 503));
  quotes.set_search_hits_for("Acme Widgets", json::array({hit("ACWA", "Acme Widgets", "NYQ")}));
  EXPECT_EQ(resolve(ISIN, NAME, "", "USD"), "ACW.DE");
  EXPECT_FALSE(row(std::string(ISIN) + "@USD"));
  EXPECT_EQ(resolve(ISIN, NAME, "", "USD"), "ACWA");
}

TEST_F(UsListingTest, ForeignListingWithoutAEuroCloseEndsTheSearch) {
  quotes.set_search_hits_for("Acme Widgets", json::array({hit("ACWA", "Acme Widgets", "NYQ")}));
  listing("ACWA", 125, "USD");
  // The foreign listing's prices are older than 30 days when the US road runs.
  auto old = qvtest::FakeQuoteService::weekdays(app::series::make_day(2024, 4, 1), {100, 100});
  old.currency = "EUR";
  quotes.set_chart("ACW.DE", old);
  put_row(ISIN, Sym("ACW.DE"), 0);
  EXPECT_EQ(resolve(ISIN, NAME, "", "USD"), "ACW.DE");
  EXPECT_EQ(quotes.count(Surface::history, "ACWA"), 0u);
  EXPECT_EQ(row(std::string(ISIN) + "@USD")->symbol, std::nullopt);
  // A name without words never searches.
  put_row("US2222222222", Sym("ZZ.DE"), 0);
  reset_counts();
  EXPECT_EQ(resolve("US2222222222", "Commonfield Energy Plc", "", "USD"), "ZZ.DE");
  EXPECT_EQ(searches(), 0u);
}

TEST_F(InstrumentsTest, CachedSymbols) {
  EXPECT_TRUE(cached_symbols({}).empty());
  put_row("US0378331005", Sym("ACW.DE"), 5);
  put_row("US0378331005@USD", Sym("ACWA"), 5);
  put_row("MISS", std::nullopt, 5);
  put_row("DE0007164600", Sym("ACM.DE"), 5);
  put_row("DE0007164600@USD", Sym("ACMX"), 5);
  const Hints hints = {{"US0378331005", "USD"}, {"MISS", ""},          {"ABSENT", std::nullopt},
                       {"DE0007164600", "USD"}, {"US0378331005", ""}};
  const std::vector<std::pair<std::string, Sym>> want = {{"US0378331005", "ACWA"},   {"MISS", std::nullopt},
                                                         {"ABSENT", std::nullopt},  {"DE0007164600", "ACM.DE"},
                                                         {"US0378331005", "ACW.DE"}};
  EXPECT_EQ(cached_symbols(hints), want);
  EXPECT_EQ(rows(), 5);  // nothing written

  // More keys than one statement may bind: the IN lists are chunked.
  Hints many;
  for (int i = 0; i < 17000; ++i) many.emplace_back("K" + std::to_string(i), "");
  many.emplace_back("DE0007164600", "");
  const auto got = cached_symbols(many);
  ASSERT_EQ(got.size(), many.size());
  EXPECT_EQ(got.back().second, "ACM.DE");
  EXPECT_EQ(got.front().second, std::nullopt);
}

TEST_F(InstrumentsTest, CurrencyHints) {
  struct R {
    std::string instrument_key;
    std::optional<std::string> currency;
  };
  const std::vector<R> rows = {{"A", "usd"}, {"B", "USD"}, {"A", "USD"}, {"", "USD"}, {"B", "EUR"},
                               {"C", std::nullopt}, {"D", "USD"}, {"D", ""}, {"E", "GBP"}};
  const CurrencyHints want = {{"A", "USD"}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", ""}};
  EXPECT_EQ(currency_hints(rows), want);
}

TEST_F(InstrumentsTest, PurgeStaleOverrides) {
  auto logs = app::logging::capture();
  put_row("XC:XBT", Sym("BTC-USD"), 5);
  put_row("NOV1", Sym("NVO"), 5);
  put_row("ACME", Sym("ACME.DE"), 5);
  EXPECT_EQ(purge_stale_overrides(), 0u);
  EXPECT_EQ(rows(), 3);
  // Answered from memory before the purge; a purge with nothing stale keeps memory as it was.
  EXPECT_EQ(resolve("XC:XBT"), "BTC-USD");
  exec(R"(DELETE FROM instruments WHERE "key" = 'XC:XBT')");
  EXPECT_EQ(resolve("XC:XBT"), "BTC-USD");

  put_row("XC:XBT", Sym("BTC-USD"), 5);
  put_row("RHM", Sym("RHM.F"), 5);
  put_row("IE00B5BMR087", std::nullopt, 5);
  put_row("XC:XXDG", Sym("XDG-USD"), 5);
  put_row("IE00B5BMR087@USD", Sym("NOPE"), 5);
  EXPECT_EQ(purge_stale_overrides(), 3u);
  EXPECT_TRUE(row("XC:XBT"));
  EXPECT_TRUE(row("NOV1"));
  EXPECT_TRUE(row("ACME"));
  EXPECT_TRUE(row("IE00B5BMR087@USD"));
  EXPECT_FALSE(row("RHM"));
  EXPECT_FALSE(row("IE00B5BMR087"));
  EXPECT_FALSE(row("XC:XXDG"));
  const std::string text = logs->text();
  const auto a = text.find("[instruments] dropped stale XC:XXDG -> XDG-USD; the override map now says ['DOGE-USD']");
  const auto b = text.find("[instruments] dropped stale IE00B5BMR087 -> None; the override map now says ['CSPX.L', 'SXR8.DE']");
  const auto c = text.find("[instruments] dropped stale RHM -> RHM.F; the override map now says ['RHM.DE']");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);  // coin keys first, then the map's own order
  EXPECT_LT(b, c);
  // Every override key left memory: the coin is looked up in the table again.
  exec(R"(DELETE FROM instruments WHERE "key" = 'XC:XBT')");
  reset_counts();
  EXPECT_EQ(resolve("XC:XBT"), std::nullopt);
  EXPECT_EQ(quotes.count(Surface::history, "BTC-USD"), 1u);
}

}  // namespace
}  // namespace instrumentstest
