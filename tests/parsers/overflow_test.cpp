// Finite cells whose sums, differences or ratios leave the range of numbers: the row (or folded
// record) that would carry such a value is left out like an unreadable row, and every record kept
// holds finite numbers only.
#include <gtest/gtest.h>

#include <cmath>

#include "app/parsers/binance_statement.hpp"
#include "app/parsers/kraken.hpp"
#include "app/parsers/trezor.hpp"
#include "support/records.hpp"

namespace {

using app::parsers::Transaction;

void expect_finite(const std::vector<Transaction>& got) {
  for (const auto& t : got) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(std::isfinite(t.quantity));
    EXPECT_TRUE(std::isfinite(t.amount.value_or(0.0)));
    EXPECT_TRUE(std::isfinite(t.price.value_or(0.0)));
    for (const auto& [key, value] : t.raw.items()) {
      EXPECT_TRUE(!value.is_number() || std::isfinite(value.get<double>())) << key;
    }
  }
}

TEST(DerivedValues, KrakenNetAndPairedPrice) {
  const std::string text =
      "txid,refid,time,type,subtype,subclass,asset,amount,fee\n"
      // amount - fee overflows on a coin row and on a fiat row.
      "L1,R1,2024-03-05 10:00:00,deposit,,crypto,XXBT,1e308,-1e308\n"
      "L2,R2,2024-03-05 11:00:00,withdrawal,,fiat,ZEUR,-1.7e308,1.7e308\n"
      // The fiat leg reads; the coin leg's price (1e300 / 1e-300) does not.
      "L3,R3,2024-03-06 10:00:00,trade,,fiat,ZEUR,-1e300,0\n"
      "L4,R3,2024-03-06 10:00:00,trade,,crypto,ETH,1e-300,0\n"
      "L5,R4,2024-03-07 10:00:00,deposit,,crypto,ETH,2,0\n";
  const auto got = app::parsers::parse_kraken(text, "k");
  expect_finite(got);
  parsers_test::expect_records(got, {{"2024-03-06", "cash", "", "ZEUR", 0, -1e300, "EUR"},
                                     {"2024-03-07", "trade", "XC:ETH", "ETH", 2}},
                               "k", "kraken");
}

TEST(DerivedValues, TrezorQuantitiesAndRunningOpenings) {
  const std::string text =
      "Timestamp;Type;Fee;Fee unit;Amount;Amount unit\n"
      // The amount sent plus its fee overflows.
      "1710540780;SENT;1e308;BTC;1.7e308;BTC\n"
      // The second receipt would take the running holding past the range: left out.
      "1710540780;RECV;0;ETH;1e308;ETH\n"
      "1710540780;RECV;0;ETH;1e308;ETH\n"
      // So would the second send, whose shortfall no finite opening can cover.
      "1710540780;SENT;0;ADA;1.7e308;ADA\n"
      "1710540780;SENT;0;ADA;1.7e308;ADA\n"
      "1710540780;SENT;0;BTC;1.5;BTC\n";
  const auto got = app::parsers::parse_trezor(text, "w");
  expect_finite(got);
  const char* open = R"({"opening": true})";
  parsers_test::expect_records(got, {{"2024-03-15", "trade", "XC:ADA", "ADA", 1.7e308, {}, {}, {}, open},
                                     {"2024-03-15", "trade", "XC:BTC", "BTC", 1.5, {}, {}, {}, open},
                                     {"2024-03-15", "trade", "XC:ETH", "ETH", 1e308},
                                     {"2024-03-15", "trade", "XC:ADA", "ADA", -1.7e308},
                                     {"2024-03-15", "trade", "XC:BTC", "BTC", -1.5}},
                               "w", "trezor");
}

TEST(DerivedValues, BinanceStatementFoldedSumsAndPrices) {
  const std::string text =
      "User_ID,UTC_Time,Account,Operation,Coin,Change,Remark\n"
      "7,2024-03-05 08:00:00,Spot,Deposit,USDT,100,\n"
      // Two BTC rows of one second fold past the range: the BTC leg is left out, while USDT, priced
      // at 1.0 against a coin, still reads.
      "7,2024-03-05 10:00:00,Spot,Buy,BTC,1e308,\n"
      "7,2024-03-05 10:00:00,Spot,Buy,BTC,1e308,\n"
      "7,2024-03-05 10:00:00,Spot,Buy,USDT,-100,\n"
      // Groups chained into one order fold past the range on both sides.
      "7,2024-03-05 12:00:00,Spot,Sell,SOL,-1e308,\n"
      "7,2024-03-05 12:00:00,Spot,Sell,USDC,1e308,\n"
      "7,2024-03-05 12:00:30,Spot,Sell,SOL,-1e308,\n"
      "7,2024-03-05 12:00:30,Spot,Sell,USDC,1e308,\n"
      // The ratio of two finite totals overflows: the coin's price does not read, the cash does.
      "7,2024-03-06 11:00:00,Spot,Buy,ETH,0.00001,\n"
      "7,2024-03-06 11:00:00,Spot,Buy,EUR,-1e305,\n";
  const auto got = app::parsers::parse_binance_statement(text, "b");
  expect_finite(got);
  parsers_test::expect_records(got, {{"2024-03-05", "trade", "XC:USDT", "USDT", 100},
                                     {"2024-03-05", "trade", "XC:USDT", "USDT", -100, 100, "USD", 1.0},
                                     {"2024-03-06", "cash", "", "EUR", 0, -1e305, "EUR"}},
                               "b", "binance");
}

}  // namespace
