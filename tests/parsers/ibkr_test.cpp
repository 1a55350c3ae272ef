#include <gtest/gtest.h>

#include <cmath>

#include "app/parsers/ibkr.hpp"
#include "support/records.hpp"

namespace {

using broker_test::Want;

TEST(IbkrFlex, TradesAndCashSectionsWithTheirTally) {
  const std::string text =
      "Flex Query report\n"
      "\"ClientAccountID\",\"AssetClass\",\"Symbol\",\"Description\",\"ISIN\",\"TradeDate\",\"Buy/Sell\",\"Quantity\","
      "\"TradePrice\",\"IBCommission\",\"IBCommissionCurrency\",\"CurrencyPrimary\",\"LevelOfDetail\"\n"
      "U1,STK,AAPL,APPLE INC,US0378331005,20240315,BUY,10,100,-1,USD,USD,EXECUTION\n"
      "U1,STK,AAPL,APPLE INC,US0378331005,20240315,BUY,10,100,-1,USD,USD,ORDER\n"
      "U1,stk,MSFT,MICROSOFT,,2024-03-16,SELL,-10,100,-1,USD,USD,EXECUTION\n"
      "U1,ETF,VWRL,VANGUARD,IE00B3RBWM25,20240317;101500,BUY,10,100,-1,EUR,USD,EXECUTION\n"
      "U1,FUND,XF,,,20240318,,-5,20,0,,EUR,EXECUTION\n"
      "U1,OPT,AAPL 240419C,AAPL CALL,,20240318,BUY,1,5,-1,USD,USD,EXECUTION\n"
      "U1,CASH,EUR.USD,EUR.USD,,20240318,BUY,1000,1.08,-2,USD,USD,EXECUTION\n"
      "U1,,X,X,,20240318,BUY,1,1,0,USD,USD,EXECUTION\n"
      "U1,STK,AAPL,APPLE INC,US0378331005,20240319,BUY,0,100,0,USD,USD,EXECUTION\n"
      "U1,STK,AAPL,APPLE INC,US0378331005,20240319,BUY,nan,100,0,USD,USD,EXECUTION\n"
      "U1,STK,AAPL,APPLE INC,US0378331005,20240319,BUY,1,inf,0,USD,USD,EXECUTION\n"
      "U1,STK,AAPL,APPLE INC,US0378331005,15/03/2024,BUY,1,100,0,USD,USD,EXECUTION\n"
      "U1,STK,,,,20240319,BUY,1,1,0,USD,USD,EXECUTION\n"
      "U1,STK\n"
      "\n"
      ",,  ,\n"
      "\"ClientAccountID\",\"Type\",\"Date/Time\",\"Amount\",\"CurrencyPrimary\",\"ISIN\",\"Symbol\",\"Description\","
      "\"LevelOfDetail\"\n"
      "U1,Withholding Tax,2024-03-20,-0.36,USD,,,ABC(US0000000000) Cash Dividend USD 0.24 per Share - US Tax,DETAIL\n"
      "U1,Withholding Tax,2024-03-20,-0.36,USD,US0378331005,AAPL,AAPL(US0378331005) Cash Dividend USD 0.24 per Share - US "
      "Tax,DETAIL\n"
      "U1,Dividends,2024-03-20,2.4,USD,US0378331005,AAPL,AAPL(US0378331005) Cash Dividend USD 0.24 per Share,DETAIL\n"
      "U1,Dividends,2024-03-20,1,USD,,,,DETAIL\n"
      "U1,Deposits/Withdrawals,20240321,-500,EUR,,,,DETAIL\n"
      "U1,Deposits/Withdrawals,20240321,0,EUR,,,,DETAIL\n"
      "U1,Other  Fees,20240321,-10,USD,,,,DETAIL\n"
      "U1,Broker Interest Received,20240321,3,USD,,,,DETAIL\n"
      "U1,Dividends,20240321,3,USD,,,,SUMMARY\n"
      "U1,Dividends,20240321,3,,,,,DETAIL\n"
      // A second trades table without a class column: no executions, so every level but closed lots.
      "Symbol,Buy/Sell,Quantity,Price,TradeDate,SettleDate,Put/Call,Strike,Currency,Commission,LevelOfDetail\n"
      "X2,BUY,1,10,,20240301,,,USD,,CLOSED_LOT\n"
      "X2,BUY,1,10,not a date,20240301,,,USD,,ORDER\n"
      "X3,BUY,1,10,20240301,,C,,USD,,ORDER\n"
      "X4,BUY,1,10,20240301,,,0,USD,,ORDER\n";
  const auto got = app::parsers::parse_ibkr(text, "my ibkr");
  broker_test::expect_records(got, {
      {"2024-03-01", "trade", "X2", "X2", 1, -10, "USD", 10,
       R"j({"importSkips": {"dates": 1, "rows": 4, "instrument": 1,
            "assetClass": {"(blank)": 1, "(option)": 2, "CASH": 1, "OPT": 1}, "lines": 2}, "movesCash": true})j"},
      {"2024-03-15", "trade", "US0378331005", "APPLE INC", 10, -1001, "USD", 100, R"({"feeAmt": 1, "feeCcy": "USD", "movesCash": true})"},
      {"2024-03-16", "trade", "MSFT", "MICROSOFT", -10, 999, "USD", 100, R"({"feeAmt": 1, "feeCcy": "USD", "movesCash": true})"},
      {"2024-03-17", "trade", "IE00B3RBWM25", "VANGUARD", 10, -1000, "USD", 100, R"({"feeAmt": 1, "feeCcy": "EUR", "movesCash": true})",
       {}, -1},
      {"2024-03-18", "trade", "XF", "XF", -5, 100, "EUR", 20, R"({"movesCash": true})"},
      {"2024-03-20", "cash", "", "ABC", 0, -0.36, "USD", {},
       R"({"ibkrType": "Withholding Tax", "note": "ABC(US0000000000) Cash Dividend USD 0.24 per Share - US Tax",
           "tax": true, "whtCurrency": "USD", "whtRate": 0.24})"},
      // Tax kept back from an instrument's payment lowers its dividends; it is no fee.
      {"2024-03-20", "dividend", "US0378331005", "AAPL", 0, -0.36, "USD", {},
       R"({"ibkrType": "Withholding Tax", "note": "AAPL(US0378331005) Cash Dividend USD 0.24 per Share - US Tax",
           "tax": true, "whtCurrency": "USD", "whtRate": 0.24})"},
      {"2024-03-20", "dividend", "US0378331005", "AAPL", 0, 2.4, "USD", {},
       R"({"ibkrType": "Dividends", "note": "AAPL(US0378331005) Cash Dividend USD 0.24 per Share",
           "perShareCurrency": "USD", "perShare": 0.24})"},
      {"2024-03-20", "cash", "", "USD", 0, 1, "USD", {}, R"({"ibkrType": "Dividends"})"},
      {"2024-03-21", "cash", "", "EUR", 0, -500, "EUR", {}, R"({"ibkrType": "Deposits/Withdrawals", "transfer": "withdrawal"})"},
      {"2024-03-21", "cash", "", "EUR", 0, 0, "EUR", {}, R"({"ibkrType": "Deposits/Withdrawals", "transfer": "deposit"})"},
      {"2024-03-21", "cash", "", "USD", 0, -10, "USD", {}, R"({"ibkrType": "Other Fees", "fee": true})"},
      {"2024-03-21", "cash", "", "USD", 0, 3, "USD", {}, R"({"ibkrType": "Broker Interest Received"})"},
  }, "my ibkr", "ibkr");
}

TEST(IbkrFlex, ATradesOnlyQueryLeavesTheCashAlone) {
  // Without a cash table the query says nothing of the account's cash, so its trades move none.
  const auto got = app::parsers::parse_ibkr(
      "Symbol,ISIN,TradeDate,Buy/Sell,Quantity,TradePrice,CurrencyPrimary\n"
      "AAPL,US0378331005,20240315,BUY,2,100,USD\n",
      "my ibkr");
  broker_test::expect_records(got, {{"2024-03-15", "trade", "US0378331005", "AAPL", 2, -200, "USD", 100}}, "my ibkr",
                              "ibkr");
}

TEST(IbkrFlex, RefusesDayFirstDatesWithAdvice) {
  const std::string rows = "TradeDate,Buy/Sell,Quantity,TradePrice,Symbol\n"
                           "15/03/2024,BUY,1,10,X\n"
                           "03/15/2024,BUY,1,10,X\n";
  EXPECT_EQ(broker_test::refusal([&] { app::parsers::parse_ibkr(rows, "x"); }),
            "none of the 2 dated rows had a readable date \xE2\x80\x94 open the Flex query's Delivery Configuration and "
            "set Date Format to yyyyMMdd (or yyyy-MM-dd), then export it again");
  const auto got = app::parsers::parse_ibkr(rows + "2024-03-15,BUY,1,10,X\n", "x");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"({"dates":2})");
  // Options only: nothing to import, and no refusal.
  EXPECT_TRUE(app::parsers::parse_ibkr("AssetClass,TradeDate,Buy/Sell,Quantity,TradePrice,Symbol\nOPT,20240315,BUY,1,1,X\n", "x").empty());
}

TEST(IbkrCells, Dates) {
  struct Case {
    std::optional<std::string_view> cell;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {std::nullopt, nullptr}, {"", nullptr}, {"   ", nullptr},
      {"20240315", "2024-03-15"}, {"\"20240315\"", "2024-03-15"}, {"20240315;142201", "2024-03-15"},
      {"2024-03-15", "2024-03-15"}, {"2024-03-15 14:22:01", "2024-03-15"}, {"2024-03-15, 14:22:01", "2024-03-15"},
      {"2024-03-15T14:22:01Z", "2024-03-15"}, {"2024/03/15", "2024-03-15"}, {"20240315142201", "2024-03-15"},
      {"2024-3-5", "2024-03-05"}, {"2024/3/5", "2024-03-05"},
      // Compact dates shorter than eight digits: a two-digit month first, then one digit.
      {"2024315", "2024-03-15"}, {"2024111", "2024-11-01"}, {"202410", nullptr},
      {"15/03/2024", nullptr}, {"03/15/2024", nullptr}, {"15.03.2024", nullptr}, {"15-03-2024", nullptr},
      {"Mar 15, 2024", nullptr}, {"20240230", nullptr}, {"20241301", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cell.value_or("<none>")));
    const auto got = app::parsers::ibkr_date(c.cell);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(app::compat::dates::isoformat(*got), c.want);
    }
  }
}

TEST(IbkrCells, Numbers) {
  struct Case {
    std::optional<std::string_view> cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"\"\"", std::nullopt}, {",,", std::nullopt},
      {"1,234.56", 1234.56}, {"-1,234", -1234.0}, {"+5", 5.0}, {".5", 0.5}, {"1e3", 1000.0}, {"\"12.5\"", 12.5},
      {"1_000", 1000.0},
      // Commas are thousands separators only.
      {"1,5", 15.0}, {"1.234,56", 1.23456},
      {"(12.50)", std::nullopt}, {"12.50-", std::nullopt}, {"12 %", std::nullopt}, {"USD 12", std::nullopt},
      {"1 234", std::nullopt}, {"0x10", std::nullopt},
      // Non-finite values never become quantities or prices.
      {"nan", std::nullopt}, {"-NaN", std::nullopt}, {"inf", std::nullopt}, {"-Infinity", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cell.value_or("<none>")));
    EXPECT_EQ(app::parsers::ibkr_float(c.cell), c.want);
  }
}

TEST(IbkrCells, PerSharePattern) {
  const auto m = app::parsers::ibkr_per_share_re().search("AAPL(US0378331005) Cash dividend usd 0.24 per share");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->group(1), "usd");
  EXPECT_EQ(m->group(2), "0.24");
}

}  // namespace
