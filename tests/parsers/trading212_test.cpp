#include <gtest/gtest.h>

#include "app/parsers/trading212.hpp"
#include "support/records.hpp"

namespace {

using broker_test::Want;

constexpr const char* HEADER =
    "Action,Time,ISIN,Ticker,Name,No. of shares,Price / share,Currency (Price / share),Exchange rate,Result,Total,"
    "Currency (Total),Withholding tax,Currency (Withholding tax),Currency conversion fee,"
    "Currency (Currency conversion fee),ID\n";

TEST(Trading212History, TradesFeesTransfersAndCash) {
  const std::string text = std::string(HEADER) +
      "Market buy,2024-03-05 14:22:01,US0378331005,AAPL,Apple,0.12345678901234,170.5,USD,1.08,,21.05,EUR,,,0.05,EUR,EOF1\n"
      "Market sell,2024-03-06 10:00:00,,VUSAl_EQ,,2,80,USD,1.25,5.5,160,gbp,,,,,\n"
      // Withholding tax in USD (kept beside the net total, no fee) and a EUR conversion fee.
      "Dividend (Ordinary),2024-03-07 08:00:00,US0378331005,AAPL,Apple,1,0.24,USD,,,-0.20,EUR,1.50,USD,0.20,EUR,D1\n"
      // A conversion fee in a currency other than EUR is kept beside the row.
      "Limit buy,2024-03-07 09:00:00,US0378331005,AAPL,Apple,1,10,USD,,,10,EUR,,,-0.20,GBP,\n"
      "Stock split open,2024-03-08 00:00:00,US0378331005,AAPL,Apple,4,42.5,USD,,,,EUR,,,,,\n"
      "Stock split close,2024-03-08 00:00:00,US0378331005,AAPL,Apple,1,170,USD,,,,EUR,,,,,\n"
      "Stock distribution,2024-03-08 00:00:00,US0378331005,AAPL,Apple,0.5,,,,,,EUR,,,,,\n"
      "Transfer in,2024-03-09 00:00:00,IE00B3XXRP09,,Vanguard,3,,,,,,EUR,,,,,\n"
      // Real exports write these rows two columns right of their header from the share count on;
      // the shifted total under the withholding tax is no fee.
      "Stock split open,2024-03-12 00:00:00,US0378331005,AAPL,Apple,,,8,21.25,USD,,,,EUR,,,\n"
      "Stock split close,2024-03-12 00:00:00,US0378331005,AAPL,Apple,,,2,85,USD,,,,EUR,,,\n"
      "Stock distribution,2024-03-12 00:00:00,US0378331005,AAPL,Apple,,,11.0563304000,,,,,2153.92,EUR,,,\n"
      "Transfer out,2024-03-12 00:00:00,US0378331005,AAPL,Apple,,,595,,,,,,EUR,,,\n"
      "Transfer in,2024-03-09 00:00:00,,,,,,,,,50,EUR,,,,,\n"
      "Transfer,2024-03-09 00:00:00,,,,,,,,,20,EUR,,,,,\n"
      "Deposit,2024-03-10 00:00:00,,,,,,,,,100,EUR,,,,,T1\n"
      "Withdrawal,2024-03-10 00:00:00,,,,,,,,,100,EUR,,,,,\n"
      "Interest on cash,2024-03-10 00:00:00,,,,,,,,,0.5,EUR,,,,,\n"
      "Currency conversion,2024-03-10 00:00:00,,,,,,,,,-10,EUR,,,,,\n"
      // Dropped: no instrument on a dividend, a day-first time, an unknown action.
      "Dividend (Ordinary),2024-03-11 00:00:00,,,,1,0.2,USD,,,0.2,EUR,,,,,\n"
      "Market buy,05/03/2024 14:22,US0378331005,AAPL,Apple,1,1,USD,,,1,EUR,,,,,\n"
      "Lending,2024-03-11 00:00:00,,,,,,,,,1,EUR,,,,,\n"
      // Counted: a total and a share count that are written but unreadable.
      "Market buy,2024-03-11 00:00:00,US0378331005,AAPL,Apple,1,1234.5,USD,,,\"1,234.50\",EUR,,,,,\n"
      "Market sell,2024-03-11 00:00:00,US0378331005,AAPL,Apple,abc,1,USD,,,1,EUR,,,,,\n";
  const auto got = app::parsers::parse_trading212(text, "my t212");
  broker_test::expect_records(got, {
      {"2024-03-05", "trade", "US0378331005", "Apple", 0.123456789, -21.05, "USD", 170.5,
       R"({"t212Id": "EOF1", "fxRate": 1.08, "movesCash": true, "cashCcy": "EUR", "importSkips": {"numbers": 2}})",
       -21.05, -0.05},
      {"2024-03-06", "trade", "VUSA.L", "VUSA.L", -2, 160, "GBP", 80,
       R"({"fxRate": 1.25, "result": 5.5, "movesCash": true, "priceCcy": "USD"})"},
      {"2024-03-07", "dividend", "US0378331005", "Apple", 0, 0.2, "USD", {},
       R"({"t212Id": "D1", "withholdingTax": 1.5, "withholdingCcy": "USD", "perShare": 0.24, "cashCcy": "EUR"})", 0.2,
       -0.2},
      {"2024-03-07", "trade", "US0378331005", "Apple", 1, -10, "USD", 10,
       R"({"feeAmt": 0.2, "feeCcy": "GBP", "movesCash": true, "cashCcy": "EUR"})", -10},
      {"2024-03-08", "trade", "US0378331005", "Apple", 4, {}, "USD", {},
       R"({"corporateAction": "STOCK SPLIT", "splitPrice": 42.5})"},
      {"2024-03-08", "trade", "US0378331005", "Apple", -1, {}, "USD", {},
       R"({"corporateAction": "STOCK SPLIT", "splitPrice": 170})"},
      {"2024-03-08", "trade", "US0378331005", "Apple", 0.5, {}, "EUR", {}, R"({"corporateAction": "STOCK DISTRIBUTION"})"},
      {"2024-03-09", "trade", "IE00B3XXRP09", "Vanguard", 3, {}, "EUR", {}, R"({"transfer": "in"})"},
      {"2024-03-09", "cash", "", "", 0, 50, "EUR", {}, R"({"transfer": "in"})", 50},
      {"2024-03-09", "cash", "", "", 0, -20, "EUR", {}, R"({"transfer": "out"})", -20},
      {"2024-03-10", "cash", "", "", 0, 100, "EUR", {}, R"({"t212Id": "T1", "transfer": "deposit"})", 100},
      {"2024-03-10", "cash", "", "", 0, -100, "EUR", {}, R"({"transfer": "withdrawal"})", -100},
      {"2024-03-10", "cash", "", "", 0, 0.5, "EUR", {}, R"({"income": true})", 0.5},
      {"2024-03-10", "cash", "", "", 0, -10, "EUR", {}, R"({"transfer": "convert"})", -10},
      {"2024-03-12", "trade", "US0378331005", "Apple", 8, {}, "USD", {},
       R"({"corporateAction": "STOCK SPLIT", "splitPrice": 21.25})"},
      {"2024-03-12", "trade", "US0378331005", "Apple", -2, {}, "USD", {},
       R"({"corporateAction": "STOCK SPLIT", "splitPrice": 85})"},
      {"2024-03-12", "trade", "US0378331005", "Apple", 11.0563304, {}, "EUR", {},
       R"({"corporateAction": "STOCK DISTRIBUTION"})"},
      {"2024-03-12", "trade", "US0378331005", "Apple", -595, {}, "EUR", {}, R"({"transfer": "out"})"},
  }, "my t212", "trading212");
}

TEST(Trading212History, FeeCurrencyFallsBackToTheAccountThenEur) {
  const std::string text = std::string(HEADER) +
      "Market buy,2024-03-05 10:00:00,X1,,,1,1,GBP,,,1,GBP,,,0.1,,\n"
      "Market buy,2024-03-05 10:00:00,X1,,,1,1,GBP,,,1,,,,0.1,,\n";
  const auto got = app::parsers::parse_trading212(text, "t");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].raw.value("feeCcy", ""), "GBP");
  EXPECT_FALSE(got[0].fee_eur.has_value());
  EXPECT_DOUBLE_EQ(got[1].fee_eur.value_or(0), -0.1);
  EXPECT_EQ(got[1].currency, "GBP");  // no account currency: the price currency
  // A semicolon file is not this reader's: nothing is read from it.
  EXPECT_TRUE(app::parsers::parse_trading212("Action;Time;No. of shares\nMarket buy;2024-03-05;1\n", "t").empty());
}

}  // namespace
