#include <gtest/gtest.h>

#include "app/parsers/binance_trades.hpp"
#include "support/records.hpp"

namespace {

using parsers_test::Want;

TEST(BinanceTrades, QuantityAndAssetCells) {
  struct Case {
    const char* cell;
    std::optional<double> qty;
    const char* asset;
  };
  const Case cases[] = {
      {"0.5BTC", 0.5, "BTC"},          {"2,500 USDT", 2500, "USDT"},   {"0,5BTC", 5, "BTC"},
      {"100", 100, ""},                {"5btc", {}, ""},                {"-0.5BTC", {}, ""},
      {"", {}, ""},                    {"1.2.3BTC", {}, ""},            {"10.5 1INCH", 10.5, "1INCH"},
      {"10.51INCH", 10.51, "INCH"},    {"  7\t ETH ", 7, "ETH"},       {",,BTC", {}, ""},
      {"1e5BTC", {}, ""},              {"nanBTC", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto [qty, asset] = app::parsers::qty_asset(c.cell);
    EXPECT_EQ(qty, c.qty);
    EXPECT_EQ(asset, c.asset);
  }
}

TEST(BinanceTrades, BaseQuoteAndFeeRecords) {
  const std::string text =
      "Date(UTC),Pair,Side,Price,Executed,Amount,Fee,Time\n"
      ",BTCUSDT,BUY,20000,0.5BTC,10000USDT,0.0005BTC,2024-03-15 10:22:33\n"
      ",BTCEUR,BUY,\"30,000\",0.01BTC,300EUR,0.1EUR,2024-03-16 10:00:00\n"
      ",ETHBTC,SELL,0.05,1ETH,0.05BTC,0.2USDT,2024-03-17 10:00:00\n"
      ",EURUSDT, sell ,1.08,100EUR,108USDT,0,2024-03-18 10:00:00\n"
      // A zero or empty price leaves the base leg unpriced; an unreadable fee only drops the fee.
      ",BTCUSDT,BUY,0,0.1BTC,2000USDT,-1BNB,2024-03-19 10:00:00\n"
      ",BTCUSDT,BUY,nan,0.1BTC,2000USDT,,2024-03-19 11:00:00\n"
      // Skipped: unreadable time, side, or quantities.
      ",BTCUSDT,BUY,20000,0.5BTC,10000USDT,0,15/03/2024 10:22\n"
      ",BTCUSDT,BUY,20000,0.5BTC,10000USDT,0,\n"
      ",BTCUSDT,HOLD,20000,0.5BTC,10000USDT,0,2024-03-20 10:00:00\n"
      ",BTCUSDT,BUY,20000,-0.5BTC,10000USDT,0,2024-03-20 10:00:00\n"
      ",BTCUSDT,BUY,20000,0.5BTC,nanUSDT,0,2024-03-20 10:00:00\n"
      // An earlier day listed last.
      ",BNBUSDT,BUY,500,2BNB,1000USDT,0,2024-03-01 09:00:00\n";
  const auto got = app::parsers::parse_binance(text, "spot");
  parsers_test::expect_records(got, {
      // USDT and ETH leave before the file shows them arriving: openings of their deepest
      // shortfall on their first days (USDT bottoms out after the two 3-19 purchases).
      {"2024-03-01", "trade", "XC:USDT", "USDT", 14892.2, {}, {}, {}, R"({"opening": true})"},
      {"2024-03-01", "trade", "XC:BNB", "BNB", 2, -1000, "USD", 500},
      {"2024-03-01", "trade", "XC:USDT", "USDT", -1000, 1000, "USD", 1.0},
      {"2024-03-15", "trade", "XC:BTC", "BTC", 0.5, -10000, "USD", 20000},
      {"2024-03-15", "trade", "XC:USDT", "USDT", -10000, 10000, "USD", 1.0},
      {"2024-03-15", "trade", "XC:BTC", "BTC", -0.0005},
      {"2024-03-16", "trade", "XC:BTC", "BTC", 0.01, -300, "EUR", 30000},
      {"2024-03-16", "cash", "", "EUR", 0, -300, "EUR"},
      {"2024-03-16", "cash", "", "EUR", 0, -0.1, "EUR", {}, R"({"feeAmt": 0.1, "feeCcy": "EUR"})"},
      {"2024-03-17", "trade", "XC:ETH", "ETH", 1, {}, {}, {}, R"({"opening": true})"},
      {"2024-03-17", "trade", "XC:ETH", "ETH", -1, {}, {}, {}, R"({"qAsset": "BTC", "qQty": 0.05})"},
      {"2024-03-17", "trade", "XC:BTC", "BTC", 0.05, {}, {}, {}, R"({"qAsset": "BTC", "qQty": -0.05})"},
      {"2024-03-17", "trade", "XC:USDT", "USDT", -0.2, {}, "USD", 1.0, R"({"feeAmt": 0.2, "feeCcy": "USD"})"},
      {"2024-03-18", "cash", "", "EUR", 0, -100, "EUR"},
      {"2024-03-18", "trade", "XC:USDT", "USDT", 108, -108, "USD", 1.0},
      {"2024-03-19", "trade", "XC:BTC", "BTC", 0.1, -2000, "USD", {}},
      {"2024-03-19", "trade", "XC:USDT", "USDT", -2000, 2000, "USD", 1.0},
      {"2024-03-19", "trade", "XC:BTC", "BTC", 0.1, -2000, "USD", {}},
      {"2024-03-19", "trade", "XC:USDT", "USDT", -2000, 2000, "USD", 1.0},
  }, "spot", "binance");
}

TEST(BinanceTrades, RealExportTimeColumnAndTwoDigitYears) {
  const std::string text =
      "Date(UTC),Pair,Side,Price,Executed,Amount,Fee\n"
      "2025-11-11 13:06:16,BTCUSDT,BUY,100000,0.5BTC,50000USDT,0.0005BTC\n"
      "25-11-12 08:00:00,ETHEUR,SELL,3000,1ETH,3000EUR,3EUR\n";
  parsers_test::expect_records(app::parsers::parse_binance(text, "spot"), {
      {"2025-11-11", "trade", "XC:USDT", "USDT", 50000, {}, {}, {}, R"({"opening": true})"},
      {"2025-11-11", "trade", "XC:BTC", "BTC", 0.5, -50000, "USD", 100000},
      {"2025-11-11", "trade", "XC:USDT", "USDT", -50000, 50000, "USD", 1.0},
      {"2025-11-11", "trade", "XC:BTC", "BTC", -0.0005},
      {"2025-11-12", "trade", "XC:ETH", "ETH", 1, {}, {}, {}, R"({"opening": true})"},
      {"2025-11-12", "trade", "XC:ETH", "ETH", -1, 3000, "EUR", 3000},
      {"2025-11-12", "cash", "", "EUR", 0, 3000, "EUR"},
      {"2025-11-12", "cash", "", "EUR", 0, -3, "EUR", {}, R"({"feeAmt": 3, "feeCcy": "EUR"})"},
  }, "spot", "binance");
}

TEST(BinanceTrades, RowsHoldingDataThatNeverReadAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // empty: no refusal
  };
  const std::string header = "Date(UTC),Pair,Side,Price,Executed,Amount,Fee\n";
  const Case cases[] = {
      {"a time layout this reader does not know", header + "11/11/2025 13:06,BTCUSDT,BUY,1,1BTC,1USDT,0\n",
       "None of the 1 rows of this Binance trade history could be read; the first: its time \"11/11/2025 "
       "13:06\" is not a date and time such as 2025-11-11 13:06:16."},
      {"no time column", "Pair,Side,Price,Executed,Amount,Fee\nBTCUSDT,BUY,1,1BTC,1USDT,0\n",
       "This Binance trade history has no \"Date(UTC)\" or \"Time\" column, so none of its 1 rows could be "
       "read."},
      {"sides", header + "2025-11-11 13:06:16,BTCUSDT,HOLD,1,1BTC,1USDT,0\n2025-11-11 13:06:17,BTCUSDT,,1,1BTC,1USDT,0\n",
       "None of the 2 rows of this Binance trade history could be read; the first: its Side \"HOLD\" is "
       "neither BUY nor SELL."},
      {"quantities", header + "2025-11-11 13:06:16,BTCUSDT,BUY,1,0.5 btc,1USDT,0\n",
       "None of the 1 rows of this Binance trade history could be read; the first: its Executed \"0.5 btc\" is "
       "not a quantity and asset such as 0.5BTC."},
      {"header only", header, ""},
      {"blank rows only", header + ",,,,,,\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto got = app::parsers::parse_binance(c.text);
      EXPECT_STREQ(c.message, "");
      EXPECT_TRUE(got.empty());
    } catch (const app::parsers::ImportRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
