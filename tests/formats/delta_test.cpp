#include <gtest/gtest.h>

#include <string>

#include "app/formats/delta.hpp"
#include "support/records.hpp"

namespace {

namespace dt = app::formats::delta;
using crypto_test::Want;

TEST(DeltaFormat, FixtureLegsAndDividends) {
  // The header pads its names after each comma: rows are still read by the cleaned names.
  const auto got = dt::parse_delta(crypto_test::fixture("delta.csv"), "my delta");
  crypto_test::expect_records(
      got,
      {
          {"2024-03-14", "cash", "", "EUR", 0, 1000, "EUR", {}, {},
           R"j({"way": "DEPOSIT", "from": "SEPA", "transfer": "deposit",
               "importSkips": {"dates": 1, "amounts": 1, "ways": {"STAKE": 1}}})j"},
          {"2024-03-15", "trade", "XC:BTC", "Bitcoin", 0.5, -10000, "EUR", 20000, {},
           R"j({"way": "BUY", "exchange": "Kraken"})j"},
          {"2024-03-15", "cash", "", "EUR", 0, -10000, "EUR", {}, {}, R"j({"way": "BUY", "exchange": "Kraken"})j"},
          {"2024-03-15", "cash", "", "EUR", 0, -5, "EUR", {}, {},
           R"j({"way": "BUY", "exchange": "Kraken", "fee": true, "feeAmt": 5, "feeCcy": "EUR"})j"},
          {"2024-03-16", "trade", "XC:ETH", "ETH", -1, 2000, "USD", 2000, {},
           R"j({"way": "SELL", "exchange": "Binance"})j"},
          {"2024-03-16", "trade", "XC:USDT", "USDT", 2000, -2000, "USD", 1.0, {},
           R"j({"way": "SELL", "exchange": "Binance"})j"},
          {"2024-03-16", "trade", "XC:USDT", "USDT", -1.5, {}, "USD", 1.0, {},
           R"j({"way": "SELL", "exchange": "Binance", "fee": true, "feeAmt": 1.5, "feeCcy": "USD"})j"},
          {"2024-03-17", "trade", "XC:SOL", "Solana", 10, {}, {}, {}, {},
           R"j({"way": "BUY", "qAsset": "BTC", "qQty": -0.1})j"},
          {"2024-03-17", "trade", "XC:BTC", "BTC", -0.1, {}, {}, {}, {},
           R"j({"way": "BUY", "qAsset": "BTC", "qQty": 0.1})j"},
          // "0,5" is a half, not 5; "1,234" a thousand and more.
          {"2024-03-18", "trade", "XC:ADA", "ADA", 0.5, -1234, "EUR", 2468, {}, R"j({"way": "BUY"})j"},
          {"2024-03-18", "cash", "", "EUR", 0, -1234, "EUR", {}, {}, R"j({"way": "BUY"})j"},
          {"2024-03-19", "trade", "XC:ETH", "Ethereum", 0.01, {}, {}, {}, {},
           R"j({"way": "DEPOSIT", "from": "Kraken Staking", "reward": true})j"},
          {"2024-03-19", "cash", "", "EUR", 0, -100, "EUR", {}, {},
           R"j({"way": "WITHDRAW", "to": "My Bank", "transfer": "withdrawal"})j"},
          {"2024-03-20", "dividend", "AAPL", "Apple", 0, 12.5, "USD", {}, {}, R"j({"way": "DIVIDEND", "broker": "IBKR"})j"},
          {"2024-03-20", "dividend", "AAPL", "Apple", 0, 12.5, "USD", {}, {}, R"j({"way": "DIVIDEND", "broker": "IBKR"})j"},
          {"2024-03-20", "trade", "AAPL", "Apple", 3, {}, {}, {}, {},
           R"j({"way": "DIVIDEND", "broker": "IBKR", "reward": true})j"},
      },
      "my delta", "delta");
}

TEST(DeltaFormat, HeaderTest) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"Date,Way,Base amount,Base currency (name),Base type", true},
      {"Date;Way;Base amount;Base currency (name);Base type", true},
      {"\"Date\",\"Way\",\"Base amount\",\"Base type\"", true},
      {"Date, Way , Base amount, Base type", true},
      {"Date,way,Base amount,Base type", false},
      {"Date,Way,Base amount", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(dt::detect(c.line), c.claimed);
  }
}

TEST(DeltaFormat, Cells) {
  struct Num {
    const char* text;
    std::optional<double> want;
  };
  const Num nums[] = {
      {"1,234.56", 1234.56}, {"1,234", 1234},     {"0,5", 0.5},     {"0,123", 0.123},   {"10,123", 10123},
      {"12 345,6", 12345.6}, {"\"7\"", 7},        {"1,234,567", 1234567}, {"1e-3", 0.001}, {"1.234,56", {}},
      {"", {}},              {"nan", {}},         {"inf", {}},      {"1e400", {}},      {"abc", {}},
  };
  for (const auto& c : nums) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dt::number(c.text), c.want);
  }
  struct Code {
    const char* text;
    const char* code;
    const char* name;
  };
  const Code codes[] = {
      {"BTC (Bitcoin)", "BTC", "Bitcoin"},
      {"eth", "ETH", "eth"},
      {"Apple Inc (AAPL)", "APPLE INC (AAPL)", "Apple Inc (AAPL)"},
      {"BTC (Bitcoin) x", "BTC (BITCOIN) X", "BTC (Bitcoin) x"},
      {"BTC ()", "BTC ()", "BTC ()"},
      {"\"DOT (Polkadot)\"", "DOT", "Polkadot"},
      {"", "", ""},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dt::code_name(c.text), std::make_pair(std::string(c.code), std::string(c.name)));
  }
  EXPECT_EQ(app::compat::dates::isoformat(*dt::day("2024-03-15T10:00:00Z")), "2024-03-15");
  EXPECT_EQ(app::compat::dates::isoformat(*dt::day("2024-3-5")), "2024-03-05");
  EXPECT_FALSE(dt::day("15/03/2024").has_value());
  EXPECT_FALSE(dt::day("2024-02-30").has_value());
}

TEST(DeltaFormat, RefusalCountsRowsWithAWay) {
  const std::string head = "Date,Way,Base amount,Base currency (name),Base type\n";
  EXPECT_EQ(crypto_test::refusal([&] {
              dt::parse_delta(head + "2024-01-01,STAKE,1,ETH,\n2024-01-01,STAKE,1,ETH,\n,,1,ETH,\n"
                                     "2024-01-01,STAKE,1,ETH,\n");
            }),
            "none of the 3 rows in this Delta export could be read \u2014 check it was exported from Delta as CSV");
  EXPECT_TRUE(dt::parse_delta(head + ",,1,ETH,\n").empty());
}

}  // namespace
