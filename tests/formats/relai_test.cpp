#include <gtest/gtest.h>

#include <string>

#include "app/formats/relai.hpp"
#include "support/records.hpp"

namespace {

namespace rl = app::formats::relai;
using crypto_test::Want;

TEST(RelaiFormat, FixtureWorkedExample) {
  // The header pads its names after each comma: rows are still read by the cleaned names.
  const auto got = rl::parse_relai(crypto_test::fixture("relai.csv"), "my relai");
  crypto_test::expect_records(
      got,
      {
          // The sale takes out more than the history bought: an opening on the coin's first day.
          {"2024-09-15", "trade", "XC:BTC", "BTC", 0.0086, {}, {}, {}, {}, R"j({"opening": true})j"},
          {"2024-09-15", "trade", "XC:BTC", "BTC", 0.0015, -86.0, "EUR", 56333.33, {},
           R"j({"relaiType": "Buy", "opId": "A1",
               "importSkips": {"dates": 2, "types": {"Withdrawal": 3, "unreadable numbers": 1}}})j"},
          {"2024-09-15", "cash", "", "EUR", 0, -86.0, "EUR", {}, -1.5, R"j({"relaiType": "Buy", "opId": "A1"})j"},
          {"2024-10-01", "trade", "XC:BTC", "BTC", -0.0101, 550.0, "CHF", {}, {},
           R"j({"relaiType": "Sell", "feeCoin": 0.0001})j"},
          {"2024-10-01", "cash", "", "CHF", 0, 550.0, "CHF", {}, {}, R"j({"relaiType": "Sell"})j"},
          {"2024-10-02", "trade", "XC:BTC", "BTC", 0.002, -121.0, "CHF", {}, {}, R"j({"relaiType": "Buy", "opId": "T3"})j"},
          {"2024-10-02", "cash", "", "CHF", 0, -121.0, "CHF", {}, {},
           R"j({"relaiType": "Buy", "opId": "T3", "feeAmt": 1.0, "feeCcy": "CHF"})j"},
          {"2024-10-02", "trade", "XC:BTC", "BTC", 0.002, -120.0, "CHF", {}, {}, R"j({"relaiType": "Buy"})j"},
          {"2024-10-02", "cash", "", "CHF", 0, -120.0, "CHF", {}, {}, R"j({"relaiType": "Buy"})j"},
          {"2024-10-02", "cash", "", "EUR", 0, -1.0, "EUR", {}, -1.0, R"j({"relaiType": "Buy", "fee": true})j"},
      },
      "my relai", "relai");
}

TEST(RelaiFormat, HeaderTest) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"Date,Transaction Type,Fiat Currency,BTC Amount", true},
      {"\xEF\xBB\xBF\"Date\",\"Transaction Type\",\"Fiat Currency\",\"BTC Amount\"", true},
      {"Date;Transaction Type;Fiat Currency;BTC Amount", false},
      {"date,transaction type,fiat currency,btc amount", false},
      {"Date,Transaction Type,BTC Amount", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rl::detect(c.line), c.claimed);
  }
}

TEST(RelaiFormat, Cells) {
  struct Num {
    const char* text;
    std::optional<double> want;
  };
  const Num nums[] = {
      {"1'234.50", 1234.5}, {"\"84.50\"", 84.5}, {"1 234,5", 1234.5}, {"1,234.50", 1234.5}, {"-0.0015", -0.0015},
      // With both marks the later one is the decimal mark.
      {"1.234,56", 1234.56}, {"1\u202F234,5", 1234.5}, {"1_000", 1000}, {"1,234,567", {}}, {"12 CHF", {}},
      {"", {}}, {"nan", {}}, {"inf", {}}, {"-Infinity", {}}, {"1e400", {}},
  };
  for (const auto& c : nums) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rl::number(c.text), c.want);
  }
  struct Day {
    const char* text;
    const char* want;  // nullptr: unreadable
  };
  const Day days[] = {
      {"2024-09-15T14:23:17Z", "2024-09-15"}, {"2024-09-15T23:30:00-05:00", "2024-09-15"},
      {"15.09.2024", "2024-09-15"},           {"15.09.2024 14:23", "2024-09-15"},
      {"5.9.2024", "2024-09-05"},             {"20240915", "2024-09-15"},
      {"2024-W37-7", "2024-09-15"},           {"2024W377", "2024-09-15"},
      {"2024-W37", "2024-09-09"},             {"2020-W53-5", "2021-01-01"},
      {"2024W37T14", "2024-09-09"},           {"5.9.2024 14:23", nullptr},
      {"09/15/2024", nullptr},                {"Sep 15, 2024", nullptr},
      {"2023-W53-1", nullptr},                {"2024-W371", nullptr},
      {"20240915T142317Z", nullptr},          {"", nullptr},
  };
  for (const auto& c : days) {
    SCOPED_TRACE(c.text);
    const auto d = rl::day(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(app::compat::dates::isoformat(*d), c.want);
    }
  }
  struct Dir {
    const char* type;
    int want;
  };
  const Dir dirs[] = {{"Buy", 1},       {"BUY", 1},     {"Recurring buy", 1}, {"Auto-Buy", 1}, {"Sell", -1},
                      {"Sold", -1},     {"Sale", -1},   {"Buy/Sell", -1},     {"Buying", 0},   {"Sales", 0},
                      {"Withdrawal", 0}, {"", 0}};
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(rl::direction(c.type), c.want);
  }
  EXPECT_EQ(rl::pair("btc / chf"), std::make_pair(std::string("BTC"), std::string("CHF")));
  EXPECT_EQ(rl::pair("BTC/"), std::make_pair(std::string("BTC"), std::string()));
  EXPECT_EQ(rl::pair("BTCEUR"), std::make_pair(std::string(), std::string()));
}

TEST(RelaiFormat, RefusalAndBlankRows) {
  const std::string head = "Date,Transaction Type,Fiat Currency,BTC Amount,Fiat Amount (excl. fees)\n";
  EXPECT_EQ(crypto_test::refusal([&] {
              rl::parse_relai(head + "09/15/2024,Buy,EUR,1,2\nfoo,Buy,EUR,1,2\n2024-09-15,Deposit,EUR,1,2\n");
            }),
            "none of the 2 rows had a readable date \u2014 Relai writes them as an ISO timestamp "
            "(2024-09-15T14:23:17Z); re-export the transactions from the app without editing the file");
  // Blank rows count nowhere, also when cells beyond the header hold text; unknown types only give
  // an empty list.
  EXPECT_TRUE(rl::parse_relai(head + " , , , ,\n,,,,,surplus\n2024-09-15,Deposit,EUR,1,2\n").empty());
  // A fee in a third currency, an ETH pair: the ETH fee lowers the coin side.
  const auto eth = rl::parse_relai(head.substr(0, head.size() - 1) +
                                   ",Currency Pair,Fee,Fee Currency\n2024-09-15,Buy,,1,100,ETH/EUR,0.01,ETH\n");
  ASSERT_EQ(eth.size(), 2u);
  EXPECT_EQ(eth[0].instrument_key, "XC:ETH");
  EXPECT_DOUBLE_EQ(eth[0].quantity, 0.99);
  EXPECT_DOUBLE_EQ(*eth[1].amount, -100);
}

}  // namespace
