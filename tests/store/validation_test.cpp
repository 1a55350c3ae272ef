// Cleaning of the trade rules, recommendation preferences and planner settings: each table row is
// one stored value and what the cleaned record makes of it.
#include <gtest/gtest.h>

#include "app/store/store.hpp"

namespace {

using app::store::Json;
using namespace app::store;

struct FieldCase {
  const char* stored;    // JSON object as stored
  const char* key;       // key of the cleaned record
  const char* expected;  // JSON of the cleaned value
};

TEST(TradeRules, DefaultsAndOrder) {
  EXPECT_EQ(_clamped_trade_rules(Json::object()).dump(),
            R"({"pairingMode":"fifo","timeTestYears":3,"cryptoTimeTest":true,"cryptoTimeTestFrom":"2025-02-15",)"
            R"("cryptoSmallSaleFrom":"2025-02-15","smallSaleLimit":{"amount":100000.0,"currency":"CZK"},)"
            R"("exemptGainsCap":{"amount":40000000.0,"currency":"CZK"},"taxRatePct":15.0,"deductFees":true,)"
            R"("fxMethod":"market"})");
  EXPECT_THROW(_clamped_trade_rules(Json::array()), std::invalid_argument);
}

TEST(TradeRules, EachValueIsCleaned) {
  const FieldCase cases[] = {
      {R"({"pairingMode":"FIFO"})", "pairingMode", R"("fifo")"},
      {R"({"pairingMode":"optimizeYearly"})", "pairingMode", R"("optimizeYearly")"},
      {R"({"timeTestYears":2.9})", "timeTestYears", "2"},
      {R"({"timeTestYears":"7"})", "timeTestYears", "7"},
      {R"({"timeTestYears":12})", "timeTestYears", "10"},
      {R"({"timeTestYears":-1})", "timeTestYears", "0"},
      {R"({"timeTestYears":"x"})", "timeTestYears", "3"},
      {R"({"timeTestYears":null})", "timeTestYears", "3"},
      {R"({"timeTestYears":true})", "timeTestYears", "1"},
      {R"({"timeTestYears":"nan"})", "timeTestYears", "10"},
      {R"({"timeTestYears":"-inf"})", "timeTestYears", "0"},
      {R"({"taxRatePct":15.678})", "taxRatePct", "15.68"},
      {R"({"taxRatePct":75})", "taxRatePct", "60.0"},
      {R"({"taxRatePct":"x"})", "taxRatePct", "15.0"},
      {R"({"taxRatePct":"nan"})", "taxRatePct", "60.0"},
      {R"({})", "cryptoTimeTest", "true"},
      {R"({"cryptoTimeTest":null})", "cryptoTimeTest", "false"},
      {R"({"cryptoTimeTest":0})", "cryptoTimeTest", "false"},
      {R"({"cryptoTimeTest":""})", "cryptoTimeTest", "false"},
      {R"({"cryptoTimeTest":"no"})", "cryptoTimeTest", "true"},
      {R"({"deductFees":[]})", "deductFees", "false"},
      {R"({"cryptoTimeTestFrom":"2025-13-01"})", "cryptoTimeTestFrom", R"("2025-02-15")"},
      {R"({"cryptoTimeTestFrom":"2025-02-30"})", "cryptoTimeTestFrom", R"("2025-02-15")"},
      {R"({"cryptoTimeTestFrom":"2024-02-29"})", "cryptoTimeTestFrom", R"("2024-02-29")"},
      {R"({"cryptoTimeTestFrom":"20240229"})", "cryptoTimeTestFrom", R"("20240229")"},
      {R"({"cryptoTimeTestFrom":"2020-W53-7"})", "cryptoTimeTestFrom", R"("2020-W53-7")"},
      {R"({"cryptoTimeTestFrom":"2021W53"})", "cryptoTimeTestFrom", R"("2025-02-15")"},
      {R"({"cryptoSmallSaleFrom":"2025-01-01T10:00"})", "cryptoSmallSaleFrom", R"("2025-02-15")"},
      {R"({"smallSaleLimit":{"amount":"500","currency":" eur "}})", "smallSaleLimit",
       R"({"amount":500.0,"currency":"EUR"})"},
      {R"({"smallSaleLimit":{"amount":-5,"currency":"USD"}})", "smallSaleLimit", R"({"amount":0.0,"currency":"USD"})"},
      {R"({"exemptGainsCap":{"amount":1e12}})", "exemptGainsCap", R"({"amount":10000000000.0,"currency":"CZK"})"},
      {R"({"smallSaleLimit":{"currency":"XXX"}})", "smallSaleLimit", R"({"amount":100000.0,"currency":"CZK"})"},
      {R"({"smallSaleLimit":{"amount":"inf"}})", "smallSaleLimit", R"({"amount":100000.0,"currency":"CZK"})"},
      {R"({"smallSaleLimitCzk":750})", "smallSaleLimit", R"({"amount":750.0,"currency":"CZK"})"},
      {R"({"smallSaleLimit":{},"smallSaleLimitCzk":750})", "smallSaleLimit", R"({"amount":100000.0,"currency":"CZK"})"},
      {R"({"smallSaleLimit":500})", "smallSaleLimit", R"({"amount":500.0,"currency":"CZK"})"},
      {R"({"fxMethod":"CNB"})", "fxMethod", R"("market")"},
      {R"({"fxMethod":"unified"})", "fxMethod", R"("unified")"},
  };
  for (const auto& c : cases) {
    Json out = _clamped_trade_rules(Json::parse(c.stored));
    EXPECT_EQ(out[c.key].dump(), c.expected) << c.stored;
    EXPECT_EQ(out.size(), 10u) << c.stored;
    EXPECT_FALSE(out.contains("smallSaleLimitCzk"));
  }
}

TEST(TradeRules, LimitAmount) {
  auto d = _clamped_trade_rules(Json::object());
  EXPECT_EQ(limit_amount(d, "exemptGainsCap"), std::make_pair(40000000.0, std::string("CZK")));
  EXPECT_EQ(limit_amount(Json{{"smallSaleLimitCzk", 750}}, "smallSaleLimit"), std::make_pair(750.0, std::string("CZK")));
  EXPECT_THROW(limit_amount(d, "taxRatePct"), std::out_of_range);
}

TEST(TradePrefs, WeightsSourceAndTargets) {
  EXPECT_EQ(_clamped_trade_weights(Json::object()).dump(),
            R"({"valuation":20,"fairValue":20,"analystUpside":0,"momentum":20,"drawdown":0,"quality":40,)"
            R"("dividend":0,"group_consensus":0})");
  const FieldCase weights[] = {
      {R"({"valuation":55.9})", "valuation", "55"}, {R"({"valuation":"70"})", "valuation", "70"},
      {R"({"valuation":"70.5"})", "valuation", "70"}, {R"({"valuation":150})", "valuation", "100"},
      {R"({"valuation":-3})", "valuation", "0"},   {R"({"valuation":true})", "valuation", "1"},
      {R"({"valuation":null})", "valuation", "20"}, {R"({"valuation":"nan"})", "valuation", "20"},
      {R"({"quality":"inf"})", "quality", "40"},
  };
  for (const auto& c : weights) EXPECT_EQ(_clamped_trade_weights(Json::parse(c.stored))[c.key].dump(), c.expected) << c.stored;
  EXPECT_FALSE(_clamped_trade_weights(Json{{"extra", 1}}).contains("extra"));

  const FieldCase source[] = {
      {R"({})", "mode", R"("owned+favourites")"},   {R"({"mode":"Owned"})", "mode", R"("owned+favourites")"},
      {R"({"mode":"favourites"})", "mode", R"("favourites")"}, {R"({"listId":"7"})", "listId", "7"},
      {R"({"listId":" 7 "})", "listId", "7"},       {R"({"listId":7.9})", "listId", "7"},
      {R"({"listId":0})", "listId", "null"},        {R"({"listId":-4})", "listId", "null"},
      {R"({"listId":true})", "listId", "null"},     {R"({"listId":"7.0"})", "listId", "null"},
      {R"({"listId":"x"})", "listId", "null"},
  };
  for (const auto& c : source) EXPECT_EQ(_clamped_trade_source(Json::parse(c.stored))[c.key].dump(), c.expected) << c.stored;

  EXPECT_EQ(_clamped_target_group(Json::parse(R"({" vwce ":"12.5","VWCE":3,"abc":"x"})"), true).dump(),
            R"({"VWCE":3.0})");
  EXPECT_EQ(_clamped_target_group(
                Json::parse(R"({"Tech":120,"Energy":-5,"Health":33.333,"A":"x","B":null,"C":[],"D":"nan","E":true,"  ":1})"),
                false)
                .dump(),
            R"({"Tech":100.0,"Energy":0.0,"Health":33.33,"D":100.0,"E":1.0})");
}

struct PlanningCase {
  const char* submitted;
  const char* message;  // strict mode's error, "" when accepted
  const char* lenient;  // JSON of the lenient result
};

TEST(TradePlanning, StrictMessagesAndLenientFallbacks) {
  const char* defaults =
      R"({"maxCompanyWeightPct":null,"allocationMode":"ratings","targets":{"funds":{},"crypto":{},"stocks":null,"cash":0}})";
  const PlanningCase cases[] = {
      {"[]", "Planner settings must be an object", defaults},
      {R"({"sellRatingMax":3,"fundingMode":"x","deferMonths":1,"reinvestSales":true,"buyRatingMin":2})", "", defaults},
      {R"({"other":1,"maxCompanyWeightPct":0})", "Unknown planner setting", defaults},
      {R"({"maxCompanyWeightPct":"  "})", "", defaults},
      {R"({"maxCompanyWeightPct":0})", "Enter a number from 0.01 to 100", defaults},
      {R"({"maxCompanyWeightPct":100.5})", "Enter a number from 0.01 to 100", defaults},
      {R"({"maxCompanyWeightPct":true})", "Enter a number from 0.01 to 100", defaults},
      {R"({"maxCompanyWeightPct":"12.5"})", "",
       R"({"maxCompanyWeightPct":12.5,"allocationMode":"ratings","targets":{"funds":{},"crypto":{},"stocks":null,"cash":0}})"},
      {R"({"maxCompanyWeightPct":33.333})", "",
       R"({"maxCompanyWeightPct":33.33,"allocationMode":"ratings","targets":{"funds":{},"crypto":{},"stocks":null,"cash":0}})"},
      {R"({"allocationMode":"Targets"})", "Choose a valid allocationMode", defaults},
      {R"({"targets":null})", "Plan targets must be an object", defaults},
      {R"({"targets":{"bonds":1}})", "Unknown target bucket", defaults},
      {R"({"targets":{"funds":[]}})", "Enter at most 100 target instruments per group", defaults},
      {R"({"targets":{"funds":{" vwce ":10,"vwce":20}}})", "Use one valid symbol per target",
       R"({"maxCompanyWeightPct":null,"allocationMode":"ratings","targets":{"funds":{"VWCE":10.0},"crypto":{},"stocks":null,"cash":0}})"},
      {R"({"targets":{"funds":{"BRK.B":1,"^GSPC":2,"EURUSD=X":3}}})", "",
       R"({"maxCompanyWeightPct":null,"allocationMode":"ratings","targets":{"funds":{"BRK.B":1.0,"^GSPC":2.0,"EURUSD=X":3.0},"crypto":{},"stocks":null,"cash":0}})"},
      {R"({"targets":{"crypto":{"bt c":1}}})", "Use one valid symbol per target", defaults},
      {R"({"targets":{"crypto":{"BTC":101}}})", "Enter a number from 0 to 100",
       R"({"maxCompanyWeightPct":null,"allocationMode":"ratings","targets":{"funds":{},"crypto":{"BTC":0},"stocks":null,"cash":0}})"},
      {R"({"targets":{"stocks":"x","cash":-1}})", "Enter a number from 0 to 100", defaults},
      {R"({"targets":{"funds":{"BTC":5},"crypto":{"BTC":5}}})", "An instrument can belong to only one target group",
       R"({"maxCompanyWeightPct":null,"allocationMode":"ratings","targets":{"funds":{"BTC":5.0},"crypto":{"BTC":5.0},"stocks":null,"cash":0}})"},
      {R"({"allocationMode":"targets","targets":{"funds":{"VWCE":60},"crypto":{"BTC":10},"stocks":20,"cash":10}})", "",
       R"({"maxCompanyWeightPct":null,"allocationMode":"targets","targets":{"funds":{"VWCE":60.0},"crypto":{"BTC":10.0},"stocks":20.0,"cash":10.0}})"},
      {R"({"allocationMode":"targets","targets":{"funds":{"A":33.33,"B":33.33,"C":33.33}}})", "",
       R"({"maxCompanyWeightPct":null,"allocationMode":"targets","targets":{"funds":{"A":33.33,"B":33.33,"C":33.33},"crypto":{},"stocks":null,"cash":0}})"},
      {R"({"allocationMode":"targets","targets":{"funds":{"A":33.33,"B":33.33,"C":33.32}}})", "Plan targets must total 100%",
       R"({"maxCompanyWeightPct":null,"allocationMode":"ratings","targets":{"funds":{"A":33.33,"B":33.33,"C":33.32},"crypto":{},"stocks":null,"cash":0}})"},
      {R"({"targets":{"funds":{"A":40}}})", "",
       R"({"maxCompanyWeightPct":null,"allocationMode":"ratings","targets":{"funds":{"A":40.0},"crypto":{},"stocks":null,"cash":0}})"},
  };
  for (const auto& c : cases) {
    const Json in = Json::parse(c.submitted);
    if (*c.message) {
      try {
        _clamped_trade_planning(in, true);
        ADD_FAILURE() << c.submitted << " was accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message) << c.submitted;
      }
    } else {
      EXPECT_NO_THROW(_clamped_trade_planning(in, true)) << c.submitted;
    }
    EXPECT_EQ(_clamped_trade_planning(in).dump(), c.lenient) << c.submitted;
  }

  Json big = Json::object();
  for (int i = 0; i < 101; ++i) big["S" + std::to_string(i)] = 1;
  EXPECT_THROW(_clamped_trade_planning(Json{{"targets", {{"funds", big}}}}, true), std::invalid_argument);
  EXPECT_TRUE(_clamped_trade_planning(Json{{"targets", {{"funds", big}}}})["targets"]["funds"].empty());
}

TEST(TradePlanning, PlanFields) {
  EXPECT_EQ(_clamped_plan(Json::object()).dump(),
            R"({"amount":10000.0,"numBuys":3,"minOrder":2000.0,"sellAmount":0.0,"numSells":3,"sellMinOrder":2000.0})");
  const FieldCase cases[] = {
      {R"({"numBuys":"3.9"})", "numBuys", "3"},      {R"({"numBuys":0})", "numBuys", "1"},
      {R"({"numBuys":25})", "numBuys", "10"},        {R"({"maxBuys":5})", "numBuys", "5"},
      {R"({"numBuys":true})", "numBuys", "1"},       {R"({"amount":"abc"})", "amount", "10000.0"},
      {R"({"amount":-5})", "amount", "0.0"},         {R"({"amount":2e9})", "amount", "1000000000.0"},
      {R"({"amount":"nan"})", "amount", "1000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(_clamped_plan(Json::parse(c.stored))[c.key].dump(), c.expected) << c.stored;
  EXPECT_FALSE(_clamped_plan(Json{{"maxBuys", 5}}).contains("maxBuys"));
}

}  // namespace
