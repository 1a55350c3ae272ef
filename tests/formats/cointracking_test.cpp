#include <gtest/gtest.h>

#include <string>

#include "app/formats/cointracking.hpp"
#include "support/records.hpp"

namespace {

namespace ct = app::formats::cointracking;
using crypto_test::Want;

TEST(CoinTrackingFormat, FixtureRanksAndFeeRecords) {
  const auto got = ct::parse_cointracking(crypto_test::fixture("cointracking.csv"), "my tracker");
  const std::string kraken = R"j({"exchange": "Kraken"})j";
  crypto_test::expect_records(
      got,
      {
          // BTC goes short through fees; its opening, added before the skip counts, carries them.
          {"2024-03-01", "trade", "XC:BTC", "BTC", 0.0006, {}, {}, {}, {},
           R"j({"opening": true, "importSkips": {"dates": 1, "types": {"(blank)": 1, "Swap": 1, "Trade": 1}}})j"},
          // Coin against fiat: the fiat side prices the coin and is booked as cash; the fee is its own record.
          {"2024-03-01", "trade", "XC:BTC", "BTC", 0.5, -10000, "EUR", 20000, {}, kraken},
          {"2024-03-01", "cash", "", "EUR", 0, -10000, "EUR", {}, {}, kraken},
          {"2024-03-01", "cash", "", "EUR", 0, -10, "EUR", {}, {},
           R"j({"exchange": "Kraken", "feeAmt": 10, "feeCcy": "EUR"})j"},
          {"2024-03-01", "trade", "XC:ETH", "ETH", 0.01, {}, {}, {}, {}, R"j({"exchange": "Ledger", "reward": true})j"},
          {"2024-03-02", "trade", "XC:BTC", "BTC", -0.5, 12000, "EUR", 24000, {}, kraken},
          {"2024-03-02", "cash", "", "EUR", 0, 12000, "EUR", {}, {}, kraken},
          {"2024-03-03", "trade", "XC:USDT", "USDT", 10001.5, {}, {}, {}, {}, R"j({"opening": true})j"},
          // Coin against a USD stable coin: priced in USD, the stable coin at 1.0.
          {"2024-03-03", "trade", "XC:BTC", "BTC", 0.5, -10000, "USD", 20000, {}, R"j({"exchange": "Binance"})j"},
          {"2024-03-03", "trade", "XC:USDT", "USDT", -10000, 10000, "USD", 1.0, {}, R"j({"exchange": "Binance"})j"},
          {"2024-03-03", "trade", "XC:USDT", "USDT", -1.5, {}, {}, {}, {},
           R"j({"exchange": "Binance", "fee": true, "feeAmt": 1.5, "feeCcy": "USD"})j"},
          // Coin for coin: no price, each leg names the other.
          {"2024-03-04", "trade", "XC:ETH", "ETH", 10, {}, {}, {}, {}, R"j({"qAsset": "BTC", "qQty": -0.5})j"},
          {"2024-03-04", "trade", "XC:BTC", "BTC", -0.5, {}, {}, {}, {}, R"j({"qAsset": "ETH", "qQty": 10})j"},
          {"2024-03-04", "trade", "XC:BTC", "BTC", -0.0005, {}, {}, {}, {}, R"j({"fee": true})j"},
          // Fiat for fiat: two cash legs.
          {"2024-03-05", "cash", "", "USD", 0, 110, "USD"},
          {"2024-03-05", "cash", "", "EUR", 0, -100, "EUR"},
          {"2024-03-05", "cash", "", "EUR", 0, 1234.56, "EUR", {}, {}, R"j({"reward": true})j"},
          {"2024-03-05", "trade", "XC:DOT", "DOT", 1, {}, {}, {}, {}, R"j({"reward": true})j"},
          // A deposit without an amount still books its fee.
          {"2024-03-05", "trade", "XC:BTC", "BTC", -0.0001, {}, {}, {}, {}, R"j({"fee": true})j"},
          {"2024-03-05", "cash", "", "EUR", 0, -100, "EUR"},
          {"2024-03-05", "trade", "XC:ADA", "ADA", 2, {}, {}, {}, {}, R"j({"reward": true})j"},
          {"2024-03-05", "trade", "XC:ADA", "ADA", -1},
      },
      "my tracker", "cointracking");
}

TEST(CoinTrackingFormat, HeaderTest) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"Type,Buy,Cur.,Sell,Cur.,Fee,Cur.,Exchange,Date", true},
      {"\"Type\",\"Buy\",\"Cur.\",\"Sell\",\"Cur.\",\"Exchange\",\"Group\",\"Date\"", true},
      {"Type;Buy;Cur.;Sell;Cur.;Fee;Cur.;Exchange;Date", false},
      {"Type,Buy,Cur.,Sell,Fee,Exchange,Date", false},
      {"Type,Buy,Cur.,Sell,Cur.,Fee,Cur.,Date", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ct::detect(c.line), c.claimed);
  }
}

TEST(CoinTrackingFormat, NumberAndDateCells) {
  struct Num {
    const char* text;
    std::optional<double> want;
  };
  const Num nums[] = {
      {"1.234,56", 1234.56}, {"1,234.56", 1234.56},     {"1,5", 1.5},     {"1,234", 1.234},
      {"1 234,5", 1234.5},   {"1\u00A0234,5", 1234.5},  {"\"12.5\"", 12.5}, {"-0.5", -0.5},
      {"1e-3", 0.001},       {"1.234.567", {}},         {"1,234,567", {}}, {"abc", {}},
      {"", {}},              {"nan", {}},               {"inf", {}},       {"1e400", {}},
  };
  for (const auto& c : nums) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ct::number(c.text), c.want);
  }
  struct Day {
    const char* text;
    const char* want;  // nullptr: unreadable
  };
  const Day days[] = {
      {"01.03.2024 10:15:00", "2024-03-01"}, {"1.3.2024", "2024-03-01"},   {"2024-03-01 10:15:00", "2024-03-01"},
      {"2024-03-01T10:15:00Z", "2024-03-01"}, {"\"01.03.2024\"", "2024-03-01"}, {"03/01/2024", nullptr},
      {"31.02.2024", nullptr},                {"1.3.2024 10:15", nullptr},  {"", nullptr},
  };
  for (const auto& c : days) {
    SCOPED_TRACE(c.text);
    const auto d = ct::day(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(app::compat::dates::isoformat(*d), c.want);
    }
  }
}

TEST(CoinTrackingFormat, RefusalCountsOnlyUnreadableDates) {
  const std::string head = "Type,Buy,Cur.,Sell,Cur.,Fee,Cur.,Exchange,Date\n";
  const std::string slashed = "Trade,1,BTC,100,EUR,,,,03/01/2024\nTrade,1,BTC,100,EUR,,,,03/02/2024\n";
  const std::string want =
      "none of the 2 rows had a readable date \u2014 CoinTracking writes them as DD.MM.YYYY or YYYY-MM-DD; in Enter "
      "Coins \u2192 Export set the date format to one of those (a slashed US date cannot be told from a European "
      "one) and export again";
  EXPECT_EQ(crypto_test::refusal([&] { ct::parse_cointracking(head + slashed); }), want);
  EXPECT_EQ(crypto_test::refusal([&] { ct::parse_cointracking(head + slashed + "Swap,1,BTC,,,,,,2024-03-01\n"); }),
            want);
  EXPECT_TRUE(ct::parse_cointracking(head + "Swap,1,BTC,,,,,,2024-03-01\n").empty());
  EXPECT_TRUE(ct::parse_cointracking(head).empty());
}

TEST(CoinTrackingFormat, CurrencyColumnsArePositional) {
  // "Buy" last: no Buy currency, so the trade is incomplete; a column after "Buy" starting "Cur"
  // is its currency; of two "Buy" columns the first counts.
  const auto last = ct::parse_cointracking("Type,Sell,Cur.,Exchange,Date,Buy\nTrade,100,EUR,,2024-03-01,1\n");
  EXPECT_TRUE(last.empty());
  const auto named = ct::parse_cointracking(
      "Type,Buy,Currency,Sell,Cur.,Exchange,Date,Buy,Cur.\nTrade,1,BTC,100,EUR,,2024-03-01,7,ETH\n");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].name, "BTC");
  EXPECT_DOUBLE_EQ(named[0].quantity, 1.0);
}

}  // namespace
