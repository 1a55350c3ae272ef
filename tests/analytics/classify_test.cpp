// The holding classification, the breakdown and the history classifier over seeded metrics
// records, scripted look-through and a recorded background queue.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app/analytics/analytics.hpp"
#include "app/db/db.hpp"
#include "app/market/metrics.hpp"
#include "app/store/assets.hpp"
#include "market/metrics_fixture.hpp"

namespace {

using app::analytics::Json;
namespace an = app::analytics;

class Classify : public markettest::MetricsTest {
 protected:
  Classify() {
    app::market::Hooks h;
    h.get_currency = [this](const std::string& s, bool) -> std::optional<std::string> {
      std::lock_guard l(hook_lock);
      auto it = currencies.find(s);
      if (it == currencies.end()) return std::nullopt;
      return it->second;
    };
    h._fetch_metrics = [](const std::string& s) -> app::market::Shared {
      if (s == "BOOM") throw std::runtime_error("metrics down");
      return std::make_shared<const Json>(Json::object());
    };
    hooks = std::make_unique<app::market::HooksScope>(h);
  }
  ~Classify() override {
    an::set_neighbours({});
    hooks.reset();
  }
  void seed(const std::string& sym, Json record, const std::string& ccy = "") {
    if (!ccy.empty()) currencies[sym] = ccy;
    std::lock_guard l(app::market::_lock());
    app::market::_info_set_locked(sym, {now(), std::make_shared<const Json>(std::move(record))});
  }
  static Json holding(const std::string& sym, double value, double weight, const std::string& name = "") {
    Json h{{"symbol", sym.empty() ? Json(nullptr) : Json(sym)}, {"name", name.empty() ? sym : name},
           {"valueEur", value}, {"weight", weight}};
    return h;
  }

  std::mutex hook_lock;
  std::map<std::string, std::string> currencies;
  std::unique_ptr<app::market::HooksScope> hooks;
};

Json stock(double price, const char* country, const char* sector, double mcap) {
  return Json{{"quoteType", "EQUITY"}, {"price", price}, {"country", country}, {"sector", sector}, {"marketCap", mcap}};
}

TEST_F(Classify, FundSplitByLookThroughAndPlainRules) {
  seed("FND", Json{{"quoteType", "ETF"}, {"price", 10.0}, {"ter", 0.002}}, "EUR");
  seed("VOD.L", stock(1.0, "United Kingdom", "Communication", 30e9), "GBp");
  seed("BTC-USD", Json{{"quoteType", "CRYPTOCURRENCY"}, {"price", 1.0}}, "USD");
  an::Neighbours nb;
  nb.breakdown = [](const std::string& s, const Json&, const std::string&) -> Json {
    return Json{{"regions", {{"North America", 0.6}, {"Europe", 0.4}}},
                {"sectors", s == "FND" ? Json{{"Tech", 1.0}} : Json(nullptr)},
                {"source", "scripted"}};
  };
  nb.looks_like_fund = [](const std::string& name) { return name == "Bitcoin Fund"; };
  an::set_neighbours(nb);
  Json f = holding("FND", 1000, 0.2);
  f["dayChangeEur"] = 10.0;
  const Json holdings = Json::array({f, holding("VOD.L", 500, 0.1), holding("BTC-USD", 100, 0.02, "Bitcoin Fund")});
  Json bases = Json::object();
  auto c = an::_classify_holdings(holdings, 0.0, false, &bases);
  EXPECT_EQ(c.regions.dump(), R"({"North America":600.0,"Europe":900.0,"Crypto":100.0})");
  EXPECT_EQ(c.days["regions"].dump(), R"({"North America":6.0,"Europe":4.0,"Crypto":0.0})");
  EXPECT_EQ(c.cons["regions"]["North America"].dump(), R"([{"symbol":"FND","weight":0.12}])");
  EXPECT_EQ(c.cons["regions"]["Europe"].dump(), R"([{"symbol":"FND","weight":0.08},{"symbol":"VOD.L","weight":0.1}])");
  EXPECT_EQ(c.by_symbol["FND"]["sector"], "Funds (diversified)");
  EXPECT_EQ(c.currencies.dump(), R"({"EUR":1000.0,"GBP":500.0,"USD":100.0})");
  EXPECT_EQ(c.caps["Funds (ETF)"], 1000.0);
  EXPECT_EQ(c.caps["Large cap ($10–200B)"], 500.0);
  // Only the fund carried a day change: bases of 990 split 0.6/0.4 and no other dimension entry.
  EXPECT_EQ(bases["regions"].dump(), R"({"North America":594.0,"Europe":396.0})");
  EXPECT_TRUE(c.pending.empty());
  EXPECT_EQ(c.mets.size(), 3u);
}

TEST_F(Classify, ManualPendingAndCash) {
  seed("OK", stock(5.0, "Germany", "Industrials", 5e9), "EUR");
  seed("NOCCY", stock(5.0, "Germany", "Industrials", 5e9));
  Json manual = holding("", 300, 0.1, "Flat");
  manual["manual"] = true;
  manual["key"] = "MANUAL:7";
  manual["currency"] = "CZK";
  Json nosym = holding("", 50, 0.01, "Loose");
  nosym["currency"] = "SEK";
  const Json holdings =
      Json::array({manual, holding("OK", 100, 0.05), holding("WAIT", 40, 0.02), holding("NOCCY", 60, 0.03), nosym});
  auto c = an::_classify_holdings(holdings, 250.0);
  // The manual asset: four "Other assets", class "Other" (no store here), its own currency.
  EXPECT_EQ(c.regions["Other assets"], 300.0);
  // "Other" holds the manual asset and the holding without a symbol (no metrics to classify by).
  EXPECT_EQ(c.cons["classes"]["Other"].dump(), R"([{"symbol":"Flat","weight":0.1},{"symbol":"Loose","weight":0.01}])");
  EXPECT_EQ(c.currencies["CZK"], 300.0);
  // Awaited metadata, then an awaited currency; both asked for again.
  ASSERT_EQ(c.pending.size(), 2u);
  EXPECT_EQ(c.pending[0].dump(), R"({"symbol":"WAIT","name":"WAIT","valueEur":40.0,"weight":0.02,"missing":"metadata"})");
  EXPECT_EQ(c.pending[1]["missing"], "currency");
  EXPECT_EQ(c.sectors["Industrials"], 160.0);  // the currency-pending holding is classified elsewhere
  EXPECT_EQ(c.currencies["Unknown"], 50.0);  // no symbol: "Unknown" outside cache-only mode
  const auto jobs = job_names();
  EXPECT_NE(std::find(jobs.begin(), jobs.end(), "_refresh_metrics"), jobs.end());
  EXPECT_NE(std::find(jobs.begin(), jobs.end(), "_refresh_currency"), jobs.end());
  // Cash: types, currencies, classes only, as "Cash", last.
  EXPECT_EQ(c.types["Cash"], 250.0);
  EXPECT_EQ(c.currencies["Cash"], 250.0);
  EXPECT_EQ(c.classes["Cash"], 250.0);
  EXPECT_EQ(c.by_symbol["Cash"].dump(), R"({"type":"Cash","class":"Cash"})");
  EXPECT_EQ(c.cons["types"]["Cash"].dump(), R"([{"symbol":"Cash","weight":0.3125}])");
}

TEST_F(Classify, ManualAssetTakesItsOwnerSetClass) {
  qvtest::TempDir store_dir;
  qvtest::open_sqlite_store(store_dir.path());
  app::store::save_manual_assets({Json{{"id", "7"}, {"name", "Flat"}, {"date", "2024-01-01"}, {"category", ""},
                                       {"price", 100}, {"currency", "CZK"}, {"apy", 0}, {"assetClass", " real ESTATE "},
                                       {"enabled", true}, {"group", ""}}});
  EXPECT_EQ(an::_manual_class_map(), (std::map<std::string, std::string>{{"MANUAL:7", "Real estate"}}));
  Json manual = holding("", 300, 1.0, "Flat");
  manual["manual"] = true;
  manual["key"] = "MANUAL:7";
  auto c = an::_classify_holdings(Json::array({manual}), 0.0, true);
  EXPECT_EQ(c.classes.dump(), R"({"Real estate":300.0})");
  EXPECT_EQ(c.currencies.dump(), R"({"Unknown":300.0})");
  EXPECT_TRUE(c.pending.empty());
  app::db::get_engine()->dispose();
}

TEST_F(Classify, CashOnlyAndNothing) {
  Json bases = Json::object();
  auto c = an::_classify_holdings(Json::array(), 250.0, false, &bases);
  EXPECT_EQ(c.types.dump(), R"({"Cash":250.0})");
  EXPECT_TRUE(c.regions.empty() && c.sectors.empty() && c.caps.empty());
  EXPECT_EQ(c.cons["classes"]["Cash"].dump(), R"([{"symbol":"Cash","weight":1.0}])");
  EXPECT_EQ(bases.dump(), R"({"types":{"Cash":250.0},"currencies":{"Cash":250.0},"classes":{"Cash":250.0}})");
  auto e = an::_classify_holdings(Json::array(), 0.0, false, &bases);
  EXPECT_EQ(e.cons.size(), 6u);
  EXPECT_TRUE(e.types.empty() && e.pending.empty() && e.by_symbol.empty());
}

TEST_F(Classify, SharedSymbolsDayBasesAndDimensionOrder) {
  seed("AAA", stock(5.0, "United States", "Technology", 300e9), "USD");
  Json first = holding("AAA", 100, 0.1);
  first["dayChangeEur"] = 0;  // a zero change counts: its whole value is the basis
  Json second = holding("AAA", 50, 0.05);
  second["dayChangeEur"] = 5.0;
  second["dayBasisEur"] = 40.0;
  Json third = holding("AAA", 10, 0.01);  // no change: nothing in the bases
  Json bases = Json::object();
  auto c = an::_classify_holdings(Json::array({first, second, third}), 0.0, false, &bases);
  EXPECT_EQ(c.regions["North America"], 160.0);
  EXPECT_EQ(c.cons["regions"]["North America"].size(), 3u);
  EXPECT_EQ(c.by_symbol.dump(), R"({"AAA":{"sector":"Technology","type":"Individual stocks","class":"Equities"}})");
  EXPECT_EQ(c.mets.size(), 1u);
  EXPECT_EQ(bases["regions"]["North America"], 140.0);
  EXPECT_EQ(c.days["caps"]["Mega cap (≥$200B)"], 5.0);
  std::vector<std::string> dims;
  for (const auto& [k, v] : c.days.items()) dims.push_back(k);
  EXPECT_EQ(dims, (std::vector<std::string>{"regions", "sectors", "caps", "types", "currencies", "classes"}));
}

TEST_F(Classify, CacheOnlyModeFetchesNothing) {
  seed("OK", Json{{"quoteType", "EQUITY"}, {"price", 5.0}, {"currency", "GBX"}, {"country", "Japan"}});
  Json nosym = holding("", 50, 0.01, "Loose");
  nosym["currency"] = "SEK";
  const Json holdings = Json::array({holding("OK", 100, 0.5), holding("COLD", 40, 0.2), nosym});
  auto c = an::_classify_holdings(holdings, 0.0, true);
  EXPECT_EQ(c.currencies.dump(), R"({"GBP":100.0,"SEK":50.0})");
  EXPECT_EQ(c.regions["Asia"], 100.0);
  ASSERT_EQ(c.pending.size(), 1u);
  EXPECT_EQ(c.pending[0]["missing"], "metadata");
  EXPECT_TRUE(job_names().empty());
  EXPECT_EQ(app::market::cached_metrics_count(), 1u);  // "COLD" was not fetched
}

TEST_F(Classify, PoolIsJoinedWhenAFetchFails) {
  Json holdings = Json::array();
  for (int i = 0; i < 20; ++i) holdings.push_back(holding("S" + std::to_string(i), 10, 0.01));
  holdings.push_back(holding("BOOM", 10, 0.01));
  EXPECT_THROW(an::_classify_holdings(holdings, 0.0), std::runtime_error);
  // Look-through errors end the call the same way.
  seed("FND", Json{{"quoteType", "ETF"}, {"price", 1.0}}, "EUR");
  an::Neighbours nb;
  nb.breakdown = [](const std::string&, const Json&, const std::string&) -> Json { throw std::logic_error("lt"); };
  an::set_neighbours(nb);
  EXPECT_THROW(an::_classify_holdings(Json::array({holding("FND", 1, 1)}), 0.0), std::logic_error);
}

TEST_F(Classify, BreakdownOfASummary) {
  seed("FND", Json{{"quoteType", "ETF"}, {"category", "Equity"}, {"price", 10.0}, {"exchange", "  XETRA  "}, {"country", 5}}, "EUR");
  seed("AAA", stock(5.0, "United States", "Technology", 300e9), "USD");
  const Json summary{{"holdings", Json::array({holding("FND", 495, 0.5), holding("AAA", 500, 0.5),
                                               holding("ZERO", 0, 0.0), holding("PEND", 5, 0.005)})},
                     {"cashEur", 0.0}};
  Json b = an::breakdown_from_summary(summary);
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"totalEur", "regions", "sectors", "caps", "types", "currencies", "classes",
                                            "sectorTilt", "diversification", "pending", "fees", "assetClasses"}));
  EXPECT_EQ(b["totalEur"], 1000.0);
  EXPECT_TRUE(b["sectorTilt"].is_null());
  EXPECT_EQ(b["pending"].dump(), R"({"symbols":["PEND"],"names":["PEND"],"valueEur":5.0,"weight":0.005,"resolved":2,)"
                                 R"("total":3,"groups":[{"kind":"metadata","symbols":["PEND"],"names":["PEND"],"weight":0.005}]})");
  EXPECT_EQ(b["diversification"]["pending"], true);
  EXPECT_EQ(b["fees"].dump(), R"({"weightedTer":null,"annualCostEur":0.0,"fundValueEur":495.0,"unknownTerFunds":1})");
  EXPECT_EQ(b["assetClasses"]["FND"].dump(), R"x({"sector":"Funds (diversified)","type":"ETF funds","class":"Equities","ter":null,"feeEur":null,"exchange":"XETRA"})x");
  EXPECT_FALSE(b["assetClasses"].contains("ZERO"));

  // 4.9 of 1000 pending: the notice stays, the flag does not.
  Json s2 = summary;
  s2["holdings"][0]["valueEur"] = 495.1;
  s2["holdings"][3]["valueEur"] = 4.9;
  b = an::breakdown_from_summary(s2);
  EXPECT_EQ(b["pending"]["weight"], 0.0049);
  EXPECT_FALSE(b["diversification"].contains("pending"));
}

TEST_F(Classify, BreakdownOfCashOnlyAndNothing) {
  Json b = an::breakdown_from_summary(Json{{"holdings", Json::array()}, {"cashEur", 0.0}});
  EXPECT_EQ(b.dump(), R"({"totalEur":0.0,"regions":[],"sectors":[],"caps":[],"types":[],"currencies":[],"classes":[],)"
                      R"("sectorTilt":null,"diversification":{"score":0,"grade":"No holdings","notes":[],"checks":[],)"
                      R"("effectiveHoldings":0},"pending":null,"fees":null,"assetClasses":{}})");
  b = an::breakdown_from_summary(Json{{"holdings", Json::array()}, {"cashEur", 1000.0}});
  EXPECT_EQ(b["types"].size(), 1u);
  EXPECT_EQ(b["classes"][0]["label"], "Cash");
  EXPECT_EQ(b["classes"][0]["weight"], 1.0);
  EXPECT_TRUE(b["regions"].empty());
  EXPECT_TRUE(b["assetClasses"].empty());
  // Without a store the targets read fails: the mix note and its single row lead.
  EXPECT_EQ(b["diversification"]["notes"][0], "Asset classes: 100% cash");
  EXPECT_EQ(b["diversification"]["checks"][0]["id"], "classMix");
}

TEST_F(Classify, HistoryClassifier) {
  seed("FND", Json{{"quoteType", "ETF"}, {"price", 1.0}});
  seed("AAA", stock(5.0, "United States", "Technology", 300e9));
  struct Case {
    std::string sym;
    bool estimated;
    std::pair<std::string, std::string> want;
  };
  const std::vector<Case> cases{
      {"AAA", true, {"Other assets", "Other assets"}},
      {"MANUAL:3", false, {"Other assets", "Other assets"}},
      {"ZZZ-USD", false, {"Crypto", "Crypto"}},
      {"AAA", false, {"Individual stocks", "Technology"}},
      {"FND", false, {"ETF funds", "Funds (diversified)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(an::_history_class_of(c.sym, "ignored", c.estimated), c.want) << c.sym;
}

}  // namespace
