// The asset-class taxonomy: class, quote type, asset type and sector of a listing, cash currency of
// a currency pair, manual class check and the gap shortlists.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/instruments/asset_classes.hpp"

namespace {

using namespace app::asset_classes;

Json rec(const std::string& quote_type, const std::string& category = "", const std::string& symbol = "",
         const std::string& sector = "") {
  Json m = Json::object();
  if (!quote_type.empty()) m["quoteType"] = quote_type;
  if (!category.empty()) m["category"] = category;
  if (!symbol.empty()) m["symbol"] = symbol;
  if (!sector.empty()) m["sector"] = sector;
  return m;
}

TEST(AssetClasses, VocabularyOrder) {
  EXPECT_EQ(ASSET_CLASSES(), (std::vector<std::string>{"Equities", "Bonds", "Gold & commodities", "Real estate",
                                                       "Crypto", "Cash", "Other"}));
  EXPECT_EQ(CLASS_OVERRIDES().size(), 34u);
}

TEST(AssetClasses, Classify) {
  struct Case {
    std::string symbol;
    Json metrics;
    std::string want;
  } cases[] = {
      {"btc-usd", Json(), "Crypto"},
      {"ETH-EUR", rec("CRYPTOCURRENCY"), "Crypto"},
      {"GLD", rec("EQUITY"), "Gold & commodities"},
      {"GLD.XX", rec("EQUITY"), "Equities"},
      {"AAPL", rec("equity"), "Equities"},
      {"TLT", Json(), "Bonds"},
      {"sgld.l", Json(), "Gold & commodities"},
      {"ZZZZ", Json(), "Other"},
      {"", Json(), "Other"},
      {"TLT.MX", rec("ETF"), "Bonds"},
      {"X", rec("ETF", "World Bond"), "Bonds"},
      {"X", rec("ETF", "Equity Precious Metals"), "Gold & commodities"},
      {"X", rec("MUTUALFUND", "Ultrashort Bond"), "Bonds"},
      {"X", rec("MUTUALFUND", "Money Market - Taxable"), "Cash"},
      {"X", rec("ETF", "Digital Assets"), "Crypto"},
      {"X", rec("ETF", "Real Estate"), "Real estate"},
      {"X", rec("ETF", "Technology"), "Other"},
      {"VOO.XX", rec("ETF", "Technology"), "Equities"},
      {"SGLN.L", rec("ETF", "Large Blend"), "Equities"},
      {"EURUSD=X", rec("CURRENCY"), "Other"},
      {"^GSPC", rec("INDEX"), "Other"},
      {"IWDA.AS", rec("INDEX"), "Equities"},
      // The record's symbol is not consulted by the class rules.
      {"", rec("", "", "TLT"), "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.symbol, c.metrics), c.want) << c.symbol << " " << c.metrics;
}

TEST(AssetClasses, QuoteType) {
  struct Case {
    std::string symbol;
    Json metrics;
    std::string want;
  } cases[] = {
      {"IWDA.AS", Json(), "ETF"},
      {"IWDA.AS", rec("equity"), "ETF"},
      {"IWDA.AS", rec("MUTUALFUND"), "MUTUALFUND"},
      {"", rec("", "", "VOO"), "ETF"},
      {"ZZZZ", Json(), ""},
      {"AAPL", rec("equity"), "EQUITY"},
      {"IWDA.AS.X", Json(), ""},
      {"IWDA.XX", Json(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_type(c.symbol, c.metrics), c.want) << c.symbol << " " << c.metrics;
}

TEST(AssetClasses, AssetTypeAndSector) {
  EXPECT_EQ(asset_type("IGLN.L"), "Commodities");
  EXPECT_EQ(asset_type("VWCE.DE"), "ETF funds");
  EXPECT_EQ(asset_type("AAPL", rec("EQUITY")), "Individual stocks");
  EXPECT_EQ(asset_type("", rec("EQUITY", "", "eth-usd")), "Crypto");
  EXPECT_EQ(asset_type("FUND", rec("MUTUALFUND", "Large Growth")), "Individual stocks");
  EXPECT_EQ(asset_type("FUND", rec("MUTUALFUND", "Large Growth"), true), "ETF funds");

  EXPECT_EQ(market_sector("AAPL", rec("EQUITY")), "Unknown");
  EXPECT_EQ(market_sector("AAPL", rec("EQUITY"), false, "Other"), "Other");
  EXPECT_EQ(market_sector("AAPL", rec("EQUITY", "", "", "Technology")), "Technology");
  EXPECT_EQ(market_sector("VOO", rec("", "", "", "Technology")), "Funds (diversified)");
  EXPECT_EQ(market_sector("ETH-USD", Json()), "Crypto");
  EXPECT_EQ(market_sector("X", rec("EQUITY", "", "", "Energy"), true), "Funds (diversified)");
}

TEST(AssetClasses, MetricsFieldsMustBeTextWhenSet) {
  EXPECT_EQ(classify("X", Json{{"quoteType", nullptr}, {"category", false}}), "Other");
  EXPECT_THROW(classify("X", Json{{"quoteType", 3}}), std::invalid_argument);
}

TEST(AssetClasses, FxCashCurrency) {
  struct Case {
    std::string symbol;
    std::optional<std::string> want;
  } cases[] = {
      {" eurusd=x ", "EUR"}, {"CZK=X", "USD"},       {"XAUUSD=X", std::nullopt}, {"USDXAG=X", std::nullopt},
      {"XAU=X", std::nullopt}, {"EURUSD", std::nullopt}, {"EURUS=X", std::nullopt}, {"EU1=X", std::nullopt},
      {"=X", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fx_cash_currency(c.symbol), c.want) << c.symbol;
}

TEST(AssetClasses, CoerceManualClass) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {"  real ESTATE ", "Real estate"}, {"gold & COMMODITIES", "Gold & commodities"}, {"CASH", "Cash"},
      {"crypto", "Crypto"},              {"Gold", "Other"},                             {"Stocks", "Other"},
      {Json(), "Other"},                 {5, "Other"},                                  {false, "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce_manual_class(c.value), c.want) << c.value;
}

TEST(AssetClasses, GapShortlist) {
  using L = std::vector<std::string>;
  EXPECT_EQ(gap_shortlist("Bonds", "chf"), (L{"VAGF.DE", "AGGH.MI"}));
  EXPECT_EQ(gap_shortlist("Bonds", "USD"), (L{"BND", "AGG"}));
  EXPECT_EQ(gap_shortlist("Bonds"), (L{"BND", "AGG"}));
  EXPECT_EQ(gap_shortlist("Equities", "EUR"), (L{"VWCE.DE", "IWDA.AS"}));
  EXPECT_EQ(gap_shortlist("Real estate", "JPY"), (L{"VNQ", "IYR"}));
  EXPECT_EQ(gap_shortlist("Cash", "EUR"), L{});
  EXPECT_EQ(gap_shortlist("bonds", "EUR"), L{});
}

}  // namespace
