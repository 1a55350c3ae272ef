// The quote provider's symbol search as the resolver uses it: what a hit carries, the type filter
// and the limit, and the difference between "nothing found" and "no answer".
#include <gtest/gtest.h>

#include "app/market/search.hpp"
#include "instruments/instruments_fixture.hpp"

namespace instrumentstest {
namespace {

using app::market::SearchHit;

class SearchTest : public markettest::MarketTest {};

TEST_F(SearchTest, HitsTypesLimitAndOutages) {
  json long_only = {{"symbol", "LNG"}, {"longname", "Long Name Ltd"}, {"quoteType", "ETF"}, {"exchange", "LSE"}};
  json both = {{"symbol", "BTH"},   {"shortname", "Short"}, {"longname", "Long"},
               {"quoteType", "EQUITY"}, {"exchange", "NYQ"}, {"exchDisp", "NYSE"}};
  json bare = {{"symbol", nullptr}, {"quoteType", "EQUITY"}, {"exchange", 7}};
  json coin = {{"symbol", "BTC-USD"}, {"quoteType", "CRYPTOCURRENCY"}};
  json untyped = {{"symbol", "UNT"}};
  quotes.set_search_hits(json::array({long_only, coin, both, untyped, bare}));

  auto answer = app::market::search_quotes_answer("acme", 8);
  EXPECT_TRUE(answer.answered);
  const std::vector<SearchHit> want = {
      {"LNG", "Long Name Ltd", "LSE", std::nullopt, "ETF"},
      {"BTH", "Short", "NYQ", "NYSE", "EQUITY"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "EQUITY"},
  };
  EXPECT_EQ(answer.hits, want);
  EXPECT_EQ(app::market::search_quotes("acme", 8, {"CRYPTOCURRENCY"}).size(), 1u);
  // The provider is asked for at most `limit` results.
  EXPECT_EQ(app::market::search_quotes("acme", 2).size(), 1u);

  struct Failure {
    const char* what;
    qvtest::Reply reply;
  };
  for (const auto& f : {Failure{"status", qvtest::Reply::text("no", 503)},
                        Failure{"not JSON", qvtest::Reply::text("<html>")},
                        Failure{"no list", qvtest::Reply::json(R"({"quotes": {}})")},
                        Failure{"reset", [] {
                                  qvtest::Reply r;
                                  r.failure = qvtest::Reply::Failure::reset;
                                  return r;
                                }()}}) {
    SCOPED_TRACE(f.what);
    quotes.script(Surface::search, "acme", f.reply);
    auto failed = app::market::search_quotes_answer("acme");
    EXPECT_FALSE(failed.answered);
    EXPECT_TRUE(failed.hits.empty());
  }
  quotes.set_search_hits(json::array());
  EXPECT_TRUE(app::market::search_quotes_answer("acme").answered);
  // Answers that found nothing: a miss, not an outage.
  for (const auto& f : {Failure{"not found", qvtest::Reply::text("Not Found", 404)},
                        Failure{"empty object", qvtest::Reply::json("{}")},
                        Failure{"null list", qvtest::Reply::json(R"({"quotes": null})")}}) {
    SCOPED_TRACE(f.what);
    quotes.script(Surface::search, "acme", f.reply);
    auto nothing = app::market::search_quotes_answer("acme");
    EXPECT_TRUE(nothing.answered);
    EXPECT_TRUE(nothing.hits.empty());
  }

  // A replacement hook is used by every caller until removed.
  auto previous = app::market::install_search_hook([](const std::string& q, int, const std::vector<std::string>&) {
    app::market::SearchAnswer a;
    a.answered = true;
    a.hits.push_back({q, "Relayed", "NMS", std::nullopt, "EQUITY"});
    return a;
  });
  EXPECT_EQ(app::market::search_quotes("x").at(0).name, "Relayed");
  app::market::install_search_hook(previous);
  EXPECT_TRUE(app::market::search_quotes("x").empty());
}

}  // namespace
}  // namespace instrumentstest
