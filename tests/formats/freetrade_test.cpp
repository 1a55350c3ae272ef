#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/dates.hpp"
#include "app/formats/freetrade.hpp"
#include "support/records.hpp"

namespace {

using namespace app::formats::freetrade;
using parsers_test::Want;

using qvtest::records::fixture;
using qvtest::records::iso;

constexpr const char* HEADER =
    "Type,Timestamp,Account Currency,Total Amount,Buy / Sell,ISIN,Quantity,Stamp Duty,FX Fee Amount,"
    "Price per Share in Account Currency,Dividend Ex Date\n";

TEST(FreetradeFormat, Detection) {
  EXPECT_TRUE(detect_freetrade("Title,Type,Account Currency,Price per Share in Account Currency,Dividend Ex Date"));
  EXPECT_TRUE(detect_freetrade(" \"Dividend Ex Date\" ,Account Currency,Price per Share in Account Currency\r\n"));
  EXPECT_FALSE(detect_freetrade("Title;Type;Account Currency;Price per Share in Account Currency;Dividend Ex Date"));
  EXPECT_FALSE(detect_freetrade("Title,Type,Account Currency,Price per Share in Account Currency"));
  EXPECT_FALSE(detect_freetrade("account currency,price per share in account currency,dividend ex date"));
}

TEST(FreetradeFormat, FixtureRecords) {
  const auto got = parse_freetrade(fixture("freetrade.csv"), "my freetrade");
  parsers_test::expect_records(got, {
      {"2024-01-02", "cash", "", "", 0, 500, "GBP", {},
       R"j({"freetradeType": "TOP_UP", "timestamp": "2024-01-02T08:00:00Z", "transfer": "deposit",
           "importSkips": {"dates": 1, "types": {"(blank)": 1, "STOCK_SPLIT": 2}, "documents": 1, "direction": 1,
                           "instrument": 1, "units": 2}})j"},
      {"2024-03-05", "trade", "US0378331005", "Apple Inc", 10, -1500, "GBP", 150,
       R"j({"freetradeType": "ORDER", "orderId": "O1", "orderType": "BASIC", "venue": "XNAS", "ticker": "AAPL",
           "timestamp": "2024-03-05T23:59:59.999Z", "instrumentCcy": "USD", "instrumentPrice": 190,
           "instrumentAmount": 1900, "fxRate": 1.27, "baseFxRate": 1.2643, "fxFeeBps": 45, "fxFeeAmt": 2.25,
           "feeAmt": 2.25, "feeCcy": "GBP"})j"},
      // No price in the account currency: the instrument's own price stands in, both being pounds.
      {"2024-03-06", "trade", "GB00BH4HKS39", "Vodafone", -100, 70, "GBP", 0.7,
       R"j({"freetradeType": "order", "ticker": "VOD", "timestamp": "2024-03-06T10:00:00.000Z"})j"},
      {"2024-03-07", "trade", "KO", "KO", 3, 0, "GBP", {},
       R"j({"freetradeType": "FREESHARE_ORDER", "ticker": "KO", "timestamp": "2024-03-07T09:00:00Z",
           "reward": "freeshare", "awardValue": 24.6})j"},
      {"2024-03-08", "dividend", "US5949181045", "Microsoft", 0, 12.34, "GBP", {},
       R"j({"freetradeType": "DIVIDEND", "ticker": "MSFT", "timestamp": "2024-03-08T00:00:00Z", "instrumentCcy": "USD",
           "shares": 40, "perShare": 0.75, "exDate": "2024-02-14", "payDate": "2024-03-08", "eligibleQty": 40,
           "grossDistribution": 14.19, "netDistribution": 12.34, "withheldTaxPct": 15, "withheldTax": 1.85,
           "withheldTaxCcy": "USD"})j"},
      {"2024-03-09", "cash", "", "", 0, -50, "GBP", {},
       R"j({"freetradeType": "WITHDRAWAL", "timestamp": "2024-03-09T08:00:00Z", "transfer": "withdrawal"})j"},
      {"2024-03-09", "cash", "", "", 0, 0.45, "GBP", {},
       R"j({"freetradeType": "INTEREST_FROM_CASH", "timestamp": "2024-03-09T08:00:00Z", "income": true})j"},
  }, "my freetrade", "freetrade");
}

TEST(FreetradeFormat, FeesByAccountCurrency) {
  struct Case {
    const char* ccy;
    std::optional<double> fee_eur;
    const char* fee_ccy;  // nullptr: no feeAmt
  };
  for (const Case c : {Case{"EUR", -9.75, nullptr}, Case{"GBP", {}, "GBP"}, Case{"", {}, "GBP"}}) {
    SCOPED_TRACE(c.ccy);
    const auto got = parse_freetrade(std::string(HEADER) + "ORDER,2024-03-05,"+ c.ccy +
                                     ",\"1,500.00\",Buy,IE00B4L5Y983,10,7.5,-2.25,150,\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].fee_eur, c.fee_eur);
    EXPECT_EQ(got[0].amount_eur, c.fee_eur ? std::optional<double>(-1500) : std::nullopt);
    EXPECT_EQ(got[0].raw["stampDuty"], 7.5);
    EXPECT_EQ(got[0].raw["fxFeeAmt"], 2.25);
    EXPECT_EQ(got[0].raw.contains("feeAmt"), c.fee_ccy != nullptr);
    if (c.fee_ccy) {
      EXPECT_EQ(got[0].raw["feeAmt"], 9.75);
      EXPECT_EQ(got[0].raw["feeCcy"], c.fee_ccy);
    }
  }
}

TEST(FreetradeFormat, OrdersWithoutUnitsOrTotalAreSkipped) {
  // A free share needs no total; a paid order needs both its units and its total.
  const auto got = parse_freetrade(std::string(HEADER) +
                                   "ORDER,2024-03-05,GBP,10,BUY,X1,0,,,,\n"
                                   "ORDER,2024-03-05,GBP,10,BUY,X1,abc,,,,\n"
                                   "ORDER,2024-03-05,GBP,,BUY,X1,2,,,,\n"
                                   "FREESHARE_ORDER,2024-03-05,GBP,,SELL,X1,2,,,,\n"
                                   "FREESHARE_ORDER,2024-03-05,GBP,5,BUY,X1,,,,,\n"
                                   "ORDER,2024-03-05,GBP,1e308,BUY,X1,1,1e308,1e308,,\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].quantity, -2);
  EXPECT_EQ(got[0].amount, 0.0);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"j({"units":4,"numbers":1})j");
}

TEST(FreetradeFormat, Refusal) {
  try {
    parse_freetrade(std::string(HEADER) + "MONTHLY_STATEMENT,2024-03-31,,,,,,,,,\nTOP_UP,31/03/2024,GBP,5,,,,,,,\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 rows in this Freetrade export could be read \xE2\x80\x94 export it again from the "
                 "Freetrade app (Account -> Activity -> Export) unedited; a spreadsheet re-save can change both the "
                 "timestamps and the column names");
  }
  EXPECT_TRUE(parse_freetrade(HEADER).empty());
  EXPECT_TRUE(parse_freetrade(std::string(HEADER) + ",,,,,,,,,,\n").empty());
}

TEST(FreetradeFormat, NumberAndDateReaders) {
  struct Num {
    const char* cell;
    std::optional<double> want;
  };
  const Num nums[] = {
      {"1,000", 1000.0}, {"-3.2", -3.2}, {"\"12.5\"", 12.5}, {" +4 ", 4.0},  {"\u00A35", {}}, {"(5)", {}},
      {"5 GBP", {}},     {"", {}},       {"nan", {}},        {"-inf", {}},   {"1e400", {}},   {"1_0", {}},
  };
  for (const auto& c : nums) EXPECT_EQ(ft_float(c.cell), c.want) << c.cell;
  struct Day {
    const char* cell;
    const char* want;
  };
  const Day days[] = {
      {"2024-03-05T23:59:59.999Z", "2024-03-05"}, {" 2024-3-5", "2024-03-05"}, {"2024-03-05", "2024-03-05"},
      {"05/03/2024", "none"},                     {"2024-3-5T10:00", "none"},  {"2024-02-30", "none"},
      {"", "none"},
  };
  for (const auto& c : days) EXPECT_EQ(iso(timestamp_day(c.cell)), c.want) << c.cell;
}

}  // namespace
