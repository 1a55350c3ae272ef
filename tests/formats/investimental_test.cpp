#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/dates.hpp"
#include "app/formats/investimental.hpp"
#include "support/records.hpp"

namespace {

using namespace app::formats::investimental;
using parsers_test::Want;

using qvtest::records::fixture;
using qvtest::records::iso;

constexpr const char* HEADER = "Account Name,Order ID,Side,Symbol,Price,Volume,Value,Fee,Status,Update Type,Update Time\n";

TEST(InvestimentalFormat, Detection) {
  EXPECT_TRUE(detect_investimental("Order ID,Side,Symbol,Price,Volume,Value,Update Type,Update Time"));
  EXPECT_TRUE(detect_investimental("Update Time,Account Name,Update Type,Value,Fee,Volume,Price,Symbol,Side,Order ID"));
  EXPECT_FALSE(detect_investimental("Order ID;Side;Symbol;Price;Volume;Value;Update Type;Update Time"));
  EXPECT_FALSE(detect_investimental("Order ID,Side,Symbol,Price,Volume,Value,Update Type"));
}

TEST(InvestimentalFormat, FixtureRecords) {
  const auto got = parse_investimental(fixture("investimental.csv"), "my account");
  parsers_test::expect_records(got, {
      // The short-side fill was skipped but still moved order 8: the closing fill takes its 4 units.
      {"2024-03-04", "trade", "ABC", "ABC", -4, 19.6, "EUR", 5,
       R"j({"updateType": "fil", "orderId": "8", "side": "Sell", "symbol": "ABC", "updateTime": "\"2024-03-04\"",
           "feeAmt": 0.4, "feeCcy": "EUR",
           "importSkips": {"dates": 1, "types": {"Side Short": 1, "Update Type (blank)": 1, "Update Type Filled": 1},
                           "orderEvents": {"New": 2, "chg": 1}, "fills": 1}})j"},
      {"2024-03-05", "trade", "XYZ", "XYZ", 40, -402, "EUR", 10,
       R"j({"updateType": "Fil", "orderId": "7", "side": "Buy", "symbol": "XYZ", "updateTime": "2024-03-05 10:15:00",
           "exchange": "BVB", "market": "REGS", "status": "Active", "tradeId": "T1", "tradeTicket": "TK1",
           "feeAmt": 2, "feeCcy": "EUR"})j"},
      {"2024-03-05", "trade", "XYZ", "XYZ", 60, -603, "EUR", 10,
       R"j({"updateType": "FIL", "orderId": "7", "side": "Buy", "symbol": "XYZ", "updateTime": "2024-03-05 10:15",
           "exchange": "BVB", "market": "REGS", "status": "Inactive", "tradeId": "T2", "tradeTicket": "TK2",
           "feeAmt": 3, "feeCcy": "EUR"})j"},
  }, "my account", "investimental");
}

TEST(InvestimentalFormat, SellSideAndFallbackCurrency) {
  const std::string rows = "x,7,Sell,XYZ,10,100,1000,5,Active,New,2024-03-05\n"
                           "x,7,Sell,XYZ,10,60,600,3,Active,Fil,2024-03-05\n"
                           "x,7,Sell,XYZ,10,0,0,0,Active,Fil,2024-03-05\n";
  const auto got = parse_investimental(std::string(HEADER) + rows);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0].quantity, -40);
  EXPECT_DOUBLE_EQ(*got[0].amount, 398);
  EXPECT_DOUBLE_EQ(got[1].quantity, -60);
  EXPECT_DOUBLE_EQ(*got[1].amount, 597);
  EXPECT_EQ(got[0].currency, "RON");
  EXPECT_EQ(got[1].raw["feeCcy"], "RON");
}

TEST(InvestimentalFormat, FillsWithoutAnOrderHistory) {
  struct Case {
    const char* row;
    std::optional<double> quantity;  // nullopt: counted under "fills"
  };
  const Case cases[] = {
      {"x,7,Buy,XYZ,10,60,600,3,Active,Fil,2024-03-05", {}},     // first row of its order, still open
      {"x,7,Buy,XYZ,10,60,0,3,Active,Fil,2024-03-05", 60},       // closes: its own volume
      {"x,7,Buy,XYZ,10,60,600,3,inACTIVE,Fil,2024-03-05", 60},   // closed by its status
      {"x,,Buy,XYZ,10,60,600,3,Active,Fil,2024-03-05", {}},      // no order at all
      {"x,,Buy,XYZ,10,60,0,3,Active,Fil,2024-03-05", 60},
      {"x,7,Buy,,10,60,0,3,Active,Fil,2024-03-05", {}},          // no symbol
      {"x,7,Buy,XYZ,,60,0,3,Active,Fil,2024-03-05", {}},         // no price
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const auto text = std::string(HEADER) + "x,1,Buy,Q,1,1,0,0,,Fil,2024-01-01\n" + c.row + "\n";
    const auto got = parse_investimental(text);
    ASSERT_EQ(got.size(), c.quantity ? 2u : 1u);
    if (c.quantity) {
      EXPECT_DOUBLE_EQ(got[1].quantity, *c.quantity);
      EXPECT_FALSE(got[1].raw.contains("feeAmt"));
    } else {
      EXPECT_EQ(got[0].raw["importSkips"].dump(), R"j({"fills":1})j");
    }
  }
}

TEST(InvestimentalFormat, FeeThatStaysOrRisesIsNoFee) {
  const auto got = parse_investimental(std::string(HEADER) +
                                       "x,7,Buy,XYZ,10,100,1000,3,Active,New,2024-03-05\n"
                                       "x,7,Buy,XYZ,10,60,600,4,Active,Fil,2024-03-05\n"
                                       "x,7,Buy,XYZ,10,30,300,,Active,Fil,2024-03-05\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(*got[0].amount, -400);
  EXPECT_FALSE(got[0].raw.contains("feeAmt"));
  EXPECT_DOUBLE_EQ(*got[1].amount, -300);
  EXPECT_FALSE(got[1].raw.contains("feeCcy"));
}

TEST(InvestimentalFormat, OverflowingFillIsUnreadable) {
  const auto got = parse_investimental(std::string(HEADER) +
                                       "x,7,Buy,XYZ,1e300,1e300,1,0,Active,New,2024-03-05\n"
                                       "x,7,Buy,XYZ,1e300,-1e300,1,0,Active,Fil,2024-03-05\n"
                                       "x,8,Buy,XYZ,1e308,5,0,0,Active,Fil,2024-03-05\n"
                                       "x,9,Buy,XYZ,2,5,0,0,Active,Fil,2024-03-05\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"j({"orderEvents":{"New":1},"fills":2})j");
}

TEST(InvestimentalFormat, Refusal) {
  try {
    parse_investimental(std::string(HEADER) + "x,7,Buy,XYZ,10,100,1000,5,Active,New,2024-03-05\n"
                                              "x,7,Buy,XYZ,10,100,1000,5,Active,Chg,2024-03-05\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 rows in this Investimental export is a readable execution \xE2\x80\x94 the file is an "
                 "order book and only its 'Fil' rows are trades; re-export it from Investimental unedited (Orders > "
                 "Export) over a period in which something filled");
  }
  EXPECT_TRUE(parse_investimental(HEADER).empty());
  EXPECT_TRUE(parse_investimental(std::string(HEADER) + ",,,,,,,,,,\n").empty());
}

TEST(InvestimentalFormat, ValueReaders) {
  struct Num {
    const char* cell;
    std::optional<double> want;
  };
  const Num nums[] = {
      {"12.5", 12.5}, {"\"12.5\"", 12.5}, {"-1e3", -1000.0}, {"1,000", {}}, {"1 000", {}}, {"12,5", {}},
      {"$5", {}},     {"(5)", {}},        {"", {}},          {"nan", {}},   {"inf", {}},   {"1e999", {}},
  };
  for (const auto& c : nums) EXPECT_EQ(read_number(c.cell), c.want) << c.cell;
  struct Day {
    const char* cell;
    const char* want;
  };
  const Day days[] = {
      {"2024-03-05 10:15:00", "2024-03-05"}, {"2024-03-05 10:15", "2024-03-05"}, {"2024-03-05", "2024-03-05"},
      {"\"2024-3-5 9:5\"", "2024-03-05"},    {"2024-03-05T10:15:00", "none"},    {"05.03.2024", "none"},
      {"2024-03-05 10:15:00.5", "none"},     {"2024-02-30", "none"},             {"", "none"},
  };
  for (const auto& c : days) EXPECT_EQ(iso(read_date(c.cell)), c.want) << c.cell;
  EXPECT_EQ(account_currency(std::nullopt), "RON");
  EXPECT_EQ(account_currency(std::string("usd")), "USD");
}

}  // namespace
