#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/dates.hpp"
#include "app/formats/etoro.hpp"
#include "support/records.hpp"

namespace {

using namespace app::formats::etoro;
using parsers_test::Want;

using qvtest::records::fixture;
using qvtest::records::iso;

TEST(EtoroFormat, Detection) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"Date,Type,Details,Amount,Units,Realized Equity Change,Balance,Position ID,Asset type", true},
      {"POSITION ID;asset type;Realized Equity Change;Date", true},
      {"\"Asset Type\",\"Position ID\",\"Realized Equity Change\"\r\n", true},
      {"Date,Type,Details,Amount,Units,Realized Equity Change,Balance,Asset type", false},
      {"Asset  type,Realized Equity Change,Position ID", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_etoro(c.line), c.claimed) << c.line;
}

TEST(EtoroFormat, FixtureRecords) {
  const auto got = parse_etoro(fixture("etoro.csv"), "my etoro");
  parsers_test::expect_records(got, {
      {"2024-01-01", "cash", "", "Bank transfer", 0, 100, "USD", {},
       R"j({"etoroType": "Deposit", "details": "Bank transfer", "transfer": "deposit",
           "importSkips": {"dates": 1, "types": {"(blank)": 1, "Adjustment": 2}, "amounts": 1, "units": 2}})j"},
      {"2024-01-02", "trade", "AAPL", "AAPL", 2.5, -100.5, "USD", 40.2,
       R"j({"etoroType": "Open Position", "details": "AAPL/USD", "assetType": "Stocks", "positionId": "2001",
           "pairCurrency": "USD", "realizedEquityChange": 0, "balance": 899.5})j"},
      {"2024-01-05", "trade", "AAPL", "AAPL", -2.5, 100.5, "USD", 40.2,
       R"j({"etoroType": "Position closed", "details": "AAPL/USD", "assetType": "Stocks", "positionId": "2001",
           "pairCurrency": "USD", "realizedEquityChange": 3.2, "balance": 1003.2})j"},
      {"2024-01-05", "trade", "XC:BTC", "BTC", 0.02, -1000, "USD", 50000,
       R"j({"etoroType": "Open Position", "details": "btc/usd", "assetType": "Crypto", "positionId": "2002",
           "pairCurrency": "USD", "balance": 3.2})j"},
      {"2024-01-06", "cash", "", "US500/USD", 0, -50, "USD", {},
       R"j({"etoroType": "Open Position", "details": "US500/USD", "assetType": "CFD", "positionId": "2003",
           "pairCurrency": "USD", "units": -1.5, "derivative": true})j"},
      {"2024-01-06", "cash", "", "MSFT/USD", 0, -200, "USD", {},
       R"j({"etoroType": "Open Position", "details": "MSFT/USD", "assetType": "Stocks", "positionId": "2004",
           "pairCurrency": "USD", "unitsMissing": true, "derivative": true})j"},
      // Zero units would price the position at infinity: it is kept as cash, like missing units.
      {"2024-01-06", "cash", "", "NVDA/USD", 0, -120, "USD", {},
       R"j({"etoroType": "Open Position", "details": "NVDA/USD", "assetType": "ETF", "positionId": "2005",
           "pairCurrency": "USD", "unitsMissing": true, "units": 0, "derivative": true})j"},
      {"2024-01-08", "dividend", "AAPL", "AAPL", 0, 0.35, "USD", {},
       R"j({"etoroType": "Dividend", "details": "AAPL/USD", "assetType": "Stocks", "positionId": "2001",
           "pairCurrency": "USD"})j"},
      {"2024-01-08", "cash", "", "US500/USD", 0, 0.35, "USD", {},
       R"j({"etoroType": "Dividend", "details": "US500/USD", "assetType": "CFD", "positionId": "2003",
           "pairCurrency": "USD", "derivative": true, "reward": true})j"},
      {"2024-01-09", "cash", "", "Withdraw Request", 0, -100, "USD", {},
       R"j({"etoroType": "Withdraw Request", "transfer": "withdrawal"})j"},
      {"2024-01-10", "cash", "", "AAPL/USD", 0, -0.5, "USD", {},
       R"j({"etoroType": "SDRT", "details": "AAPL/USD", "assetType": "Stocks", "positionId": "2001",
           "pairCurrency": "USD", "fee": true, "tax": true})j"},
      {"2024-01-10", "cash", "", "Overnight Refund", 0, 0.1, "USD", {},
       R"j({"etoroType": "Overnight Refund", "fee": true, "refund": true})j"},
      {"2024-01-10", "cash", "", "interest payment", 0, 1.25, "USD", {},
       R"j({"etoroType": "interest payment", "reward": true})j"},
  }, "my etoro", "etoro");
  // Only the earliest record carries the skip counts.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i].raw.contains("importSkips"));
}

TEST(EtoroFormat, DividendOfADerivativeBySign) {
  const std::string head = "Date,Type,Details,Amount,Units,Realized Equity Change,Position ID,Asset type\n";
  struct Case {
    const char* amount;
    const char* flag;
    double booked;
  };
  for (const Case c : {Case{"-0.35", "fee", -0.35}, Case{"0.35", "reward", 0.35}, Case{"0", "fee", 0.0}}) {
    const auto got = parse_etoro(head + "08/01/2024,Dividend,X/USD," + c.amount + ",,,,Futures\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "cash");
    EXPECT_DOUBLE_EQ(*got[0].amount, c.booked);
    EXPECT_TRUE(got[0].raw.contains(c.flag)) << c.amount;
    EXPECT_TRUE(got[0].raw["derivative"].get<bool>());
  }
}

TEST(EtoroFormat, UnitsTooSmallToPriceAreMissingUnits) {
  const auto got = parse_etoro(
      "Date,Type,Details,Amount,Units,Realized Equity Change,Position ID,Asset type\n"
      "02/01/2024,Open Position,AAPL/USD,1e300,1e-300,,,Stocks\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "cash");
  EXPECT_FALSE(got[0].price.has_value());
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"j({"units":1})j");
}

TEST(EtoroFormat, Refusal) {
  const std::string head = "Date,Type,Details,Amount,Units,Realized Equity Change,Position ID,Asset type\n";
  try {
    parse_etoro(head + "02/01/2024,Adjustment,,1,,,,\n02/01/2024,adjustment,,1,,,,\n\n,,,,,,,\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 rows in this eToro export could be read \xE2\x80\x94 export it again from eToro "
                 "unedited (Portfolio > History > the \xE2\x9A\x99 icon > Account Statement, the XLSX's Account "
                 "Activity sheet saved as CSV); a spreadsheet re-save can change both the dates and the decimal "
                 "separator");
  }
  EXPECT_TRUE(parse_etoro(head).empty());
  EXPECT_TRUE(parse_etoro(head + ",,,,,,,\n \n").empty());
}

TEST(EtoroFormat, NumberReader) {
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"(12.50)", -12.5},      {"1.234,56", 1234.56},       {"1,234.56", 1234.56},    {"1,5", 1.5},
      {"1,234", 1.234},        {"1\u00A0234,5", 1234.5},    {"\" 7 \"", 7.0},         {"-3", -3.0},
      {"1.234.567", {}},       {"$12", {}},                 {"n/a", {}},              {"--", {}},
      {"()", {}},              {"", {}},                    {"N/A", {}},              {"nan", {}},
      {"inf", {}},             {"-Infinity", {}},           {"1e400", {}},            {"1_000", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_number(c.cell), c.want) << c.cell;
  EXPECT_EQ(read_number(std::nullopt), std::nullopt);
}

TEST(EtoroFormat, DateReader) {
  struct Case {
    const char* cell;
    const char* want;
  };
  const Case cases[] = {
      {"02/01/2024 10:15:00", "2024-01-02"}, {"2024-01-02T10:15:00Z", "2024-01-02"}, {"02.01.2024", "2024-01-02"},
      {"02-01-2024", "2024-01-02"},          {"01/02/2024", "2024-02-01"},           {"\"2/1/2024\"", "2024-01-02"},
      {"13/13/2024", "none"},                {"2024/01/02", "none"},                 {"\" \"", "none"},
      {"29/02/2023", "none"},                {"02/01/24", "none"},                   {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(read_date(c.cell)), c.want) << c.cell;
}

TEST(EtoroFormat, PairAndAssetClassReaders) {
  EXPECT_EQ(read_pair("AAPL/USD"), (std::pair<std::string, std::string>{"AAPL", "USD"}));
  EXPECT_EQ(read_pair(" brk.b/usd "), (std::pair<std::string, std::string>{"BRK.B", "USD"}));
  EXPECT_EQ(read_pair("\"BTC/USD\""), (std::pair<std::string, std::string>{"BTC", "USD"}));
  for (const char* no : {"", "Bank transfer", "AAPL/USDT", "_X/USD", "AAPL/US", "ABCDEFGHIJKLMNOPQRSTU/USD"})
    EXPECT_EQ(read_pair(no), (std::pair<std::string, std::string>{})) << no;
  EXPECT_EQ(asset_class(" Crypto  Currency "), "CRYPTO");
  EXPECT_EQ(asset_class("ETFs"), "STOCK");
  EXPECT_EQ(asset_class("\"Stocks\""), "STOCK");
  EXPECT_EQ(asset_class("CFD"), "");
  EXPECT_EQ(asset_class("Currencies"), "");
}

}  // namespace
