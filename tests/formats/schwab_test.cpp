#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/dates.hpp"
#include "app/formats/schwab.hpp"
#include "support/records.hpp"

namespace {

using namespace app::formats::schwab;
using parsers_test::Want;

using qvtest::records::fixture;
using qvtest::records::iso;

constexpr const char* HEADER = "Date,Action,Symbol,Description,Quantity,Price,Fees & Comm,Amount\n";

TEST(SchwabFormat, Detection) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"\"Date\",\"Action\",\"Symbol\",\"Description\",\"Quantity\",\"Price\",\"Fees & Comm\",\"Amount\"\r\n", true},
      {"Date,Action,Symbol,Quantity,Fees & Comm,Amount", true},
      {"Date,Action,Symbol,Description,Quantity,Price,Amount", false},
      {"Date;Action;Symbol;Description;Quantity;Price;Fees & Comm;Amount", false},
      {"date,action,symbol,quantity,fees & comm,amount", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_schwab(c.line), c.claimed) << c.line;
}

TEST(SchwabFormat, FixtureRecords) {
  const auto got = parse_schwab(fixture("schwab.csv"), "my schwab");
  parsers_test::expect_records(got, {
      {"2024-01-15", "trade", "AAPL", "APPLE INC", 10, -1850.65, "USD", 185,
       R"j({"schwabAction": "Buy", "symbol": "AAPL", "description": "APPLE INC", "postedDate": "01/16/2024",
           "feeAmt": 0.65, "feeCcy": "USD",
           "importSkips": {"dates": 1, "actions": {"(blank)": 1, "Action": 1, "Dividend Adjustment": 1},
                           "totals": 1, "instrument": 1, "units": 1}})j"},
      {"2024-01-17", "trade", "AAPL", "APPLE INC", -5, 950, "USD", 190,
       R"j({"schwabAction": "Sell", "symbol": "AAPL", "description": "APPLE INC"})j"},
      {"2024-01-18", "trade", "VTI", "VANGUARD TOTAL", 0.5, -115, "USD", 230,
       R"j({"schwabAction": "Reinvest Shares", "symbol": "VTI", "description": "VANGUARD TOTAL"})j"},
      {"2024-01-18", "dividend", "VTI", "VANGUARD TOTAL", 0, 115, "USD", {},
       R"j({"schwabAction": "Reinvest Dividend", "symbol": "VTI", "description": "VANGUARD TOTAL", "perShare": 0.25})j"},
      {"2024-01-19", "cash", "", "Bond Interest", 0, 4.2, "USD", {},
       R"j({"schwabAction": "Bond Interest", "income": true})j"},
      {"2024-01-19", "trade", "XYZ", "XYZ CORP", -90, {}, "USD", {},
       R"j({"schwabAction": "Reverse Split", "symbol": "XYZ", "description": "XYZ CORP",
           "corporateAction": "REVERSE SPLIT"})j"},
      {"2024-01-19", "trade", "MSFT", "MICROSOFT", -3, {}, "USD", {},
       R"j({"schwabAction": "Journaled Shares", "symbol": "MSFT", "description": "MICROSOFT", "transfer": "out",
           "markPrice": 400})j"},
      {"2024-01-20", "cash", "", "WIRE IN", 0, {}, "USD", {},
       R"j({"schwabAction": "wire funds", "description": "WIRE IN", "transfer": "in"})j"},
      {"2024-01-20", "cash", "", "Margin Interest", 0, -3.1, "USD", {},
       R"j({"schwabAction": "Margin Interest", "fee": true})j"},
      {"2024-01-20", "cash", "", "NESTLE", 0, -1, "USD", {},
       R"j({"schwabAction": "Foreign Tax Paid", "symbol": "NESN", "description": "NESTLE", "tax": true})j"},
      {"2024-01-20", "cash", "", "ABC INC", 0, 2.5, "USD", {},
       R"j({"schwabAction": "Cash In Lieu", "symbol": "ABC", "description": "ABC INC", "cashInLieu": "ABC"})j"},
  }, "my schwab", "schwab");
}

TEST(SchwabFormat, RowsAfterTheHeaderOnly) {
  // A byte-order mark and quotes around the header still make it the header; capitals do not.
  const auto got = parse_schwab("\xEF\xBB\xBF\" Date \",Action,Symbol,Quantity,Amount\n01/02/2024,Buy,X,1,-5,extra\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(*got[0].amount, -5);
  EXPECT_TRUE(parse_schwab("DATE,ACTION,SYMBOL,QUANTITY,AMOUNT\n01/02/2024,Buy,X,1,-5\n").empty());
  // A short row lacks its trailing cells: no amount, no fee.
  const auto short_row = parse_schwab(std::string(HEADER) + "01/02/2024,Buy,X,X CO,2,$3.00\n");
  ASSERT_EQ(short_row.size(), 1u);
  EXPECT_FALSE(short_row[0].amount.has_value());
  EXPECT_EQ(short_row[0].raw.dump(), R"j({"schwabAction":"Buy","symbol":"X","description":"X CO"})j");
  // Cash in lieu without a symbol, a buy whose file amount is positive.
  const auto more = parse_schwab(std::string(HEADER) + "01/02/2024,Cash in Lieu,,,,,,$1\n01/02/2024,BUY,Y,,2,,,$10\n");
  ASSERT_EQ(more.size(), 2u);
  EXPECT_TRUE(more[0].raw["cashInLieu"].get<bool>());
  EXPECT_DOUBLE_EQ(*more[1].amount, -10);
  EXPECT_DOUBLE_EQ(more[1].quantity, 2);
}

TEST(SchwabFormat, Refusal) {
  try {
    parse_schwab(std::string(HEADER) + "01/02/2024,Mystery,,,,,,1\n01/02/2024,mystery,,,,,,1\n,,,,,,,\nTotal,,,,,,,1\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 3 rows in this Schwab export could be read \xE2\x80\x94 download it again from Schwab "
                 "unedited (Accounts > History > Transactions > Export); a spreadsheet re-save can change both the "
                 "MM/DD/YYYY dates and the $ amounts");
  }
  EXPECT_TRUE(parse_schwab(HEADER).empty());
  EXPECT_TRUE(parse_schwab("no header here\n1,2,3\n").empty());
}

TEST(SchwabFormat, DateCellReader) {
  struct Case {
    const char* cell;
    const char* date;
    const char* posted;
  };
  const Case cases[] = {
      {"01/16/2024", "2024-01-16", ""},
      {"01/16/2024 as of 01/15/2024", "2024-01-15", "01/16/2024"},
      {" 01/16/2024  AS OF 01/15/2024 ", "2024-01-15", "01/16/2024"},
      {"01/16/2024\u00A0as\u00A0of\u00A01/15/2024", "2024-01-15", "01/16/2024"},
      {"01/16/2024 as of 13/45/2024", "2024-01-16", ""},
      {"2024-01-16", "2024-01-16", ""},
      {"1/5/2024", "2024-01-05", ""},
      {"", "none", ""},
      {"01/16/2024 01/15/2024", "none", ""},
      {"01/16/2024 as of", "none", ""},
      {"01/16/24", "none", ""},
      {"02/30/2024", "none", ""},
  };
  for (const auto& c : cases) {
    const auto [date, posted] = read_row_dates(c.cell);
    EXPECT_EQ(iso(date), c.date) << c.cell;
    EXPECT_EQ(posted, c.posted) << c.cell;
  }
}

TEST(SchwabFormat, UsNumberReader) {
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"$1,234.56", 1234.56}, {"-$1,234.56", -1234.56}, {"$-1,234.56", -1234.56}, {"($1,234.56)", -1234.56},
      {"+$12.00", 12.0},      {"1 000", 1000.0},         {"\"12.5\"", 12.5},       {"1.234,56", 1.23456},
      {"(-5)", 5.0},          {"", {}},                  {"  ", {}},               {"$", {}},
      {"+", {}},              {"()", {}},                {"$(5.00)", {}},          {"12 USD", {}},
      {"1\u00A0000", {}},     {"nan", {}},               {"$inf", {}},             {"1e999", {}},
      {"1_000", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_us_number(c.cell), c.want) << c.cell;
  EXPECT_EQ(read_us_number(std::nullopt), std::nullopt);
}

}  // namespace
