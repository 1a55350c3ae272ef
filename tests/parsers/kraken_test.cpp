#include <gtest/gtest.h>

#include "app/parsers/kraken.hpp"
#include "support/records.hpp"

namespace {

using parsers_test::Want;

constexpr const char* HEADER = "\"txid\",\"refid\",\"time\",\"type\",\"subtype\",\"aclass\",\"subclass\",\"asset\",\"wallet\",\"amount\",\"fee\",\"balance\"\n";

TEST(KrakenLedger, PairsLegsAndBooksFiatAsCash) {
  const std::string text = std::string(HEADER) +
      // A coin bought with a USD stable coin, the fee on the stable-coin leg.
      "L1,R1,2024-03-05 14:22:10,trade,,currency,stable_coin,USDT,spot,-1000,2,0\n"
      "L2,R1,2024-03-05 14:22:10,trade,,currency,crypto,XXBT,spot,0.01,0,0.01\n"
      // A coin bought with fiat: the fiat leg is cash and prices the coin.
      "L3,R2,2024-03-06 09:00:00,trade,,currency,fiat,ZEUR,spot,-300,1,0\n"
      "L4,R2,2024-03-06 09:00:00,trade,,currency,crypto,ETH,spot,0.1,0,0.1\n"
      // Coin for coin: quantities only.
      "L5,R3,2024-03-07 10:00:00,trade,,currency,crypto,ETH,spot,-0.1,0,0\n"
      "L6,R3,2024-03-07 10:00:00,trade,,currency,crypto,XXBT,spot,0.005,0,0.015\n"
      // A USD stable coin bought with fiat is priced in that fiat currency.
      "L7,R4,2024-03-08 10:00:00,trade,,currency,fiat,ZEUR,spot,-100,0,0\n"
      "L8,R4,2024-03-08 10:00:00,trade,,currency,stable_coin,USDC,spot,108,0,108\n"
      // A stable coin that is not counted as dollars gets no price; its coin is still in USD.
      "L9,R5,2024-03-09 10:00:00,trade,,currency,stable_coin,DAI,spot,-50,0,0\n"
      "L10,R5,2024-03-09 10:00:00,trade,,currency,crypto,SOL,spot,0.5,0,0.5\n"
      // Legs that share a refid but are no trade stay unpaired.
      "L11,R6,2024-03-10 10:00:00,spend,,currency,fiat,ZEUR,spot,-10,0,0\n"
      "L12,R6,2024-03-10 10:00:00,receive,,currency,crypto,ADA,spot,20,0,20\n"
      // Rewards, other earn rows, and a withdrawal whose coin fee only reduces the quantity.
      "L13,R7,2024-03-11 10:00:00,earn,reward,currency,crypto,DOT,spot,0.1,0,0.1\n"
      "L14,R8,2024-03-11 11:00:00,earn,allocation,currency,crypto,DOT,spot,0.2,0,0.3\n"
      "L15,R9,2024-03-11 12:00:00,withdrawal,,currency,crypto,ETH,spot,-0.05,0.001,0\n"
      // An earlier day listed last still sorts first.
      "L16,R10,2024-03-01 08:00:00,deposit,,currency,crypto,XXBT,spot,0.5,0,0.5\n";
  const auto got = app::parsers::parse_kraken(text, "my kraken");
  parsers_test::expect_records(got, {
      {"2024-03-01", "trade", "XC:XXBT", "XXBT", 0.5},
      {"2024-03-05", "trade", "XC:USDT", "USDT", -1002, 1002, "USD", 1.0, R"({"feeAmt": 2, "feeCcy": "USD"})"},
      {"2024-03-05", "trade", "XC:XXBT", "XXBT", 0.01, -1002, "USD", 100000},
      // The legacy fiat code stays the name; the currency is the one rate sources know.
      {"2024-03-06", "cash", "", "ZEUR", 0, -301, "EUR", {}, R"({"feeAmt": 1, "feeCcy": "EUR"})"},
      {"2024-03-06", "trade", "XC:ETH", "ETH", 0.1, -301, "EUR", 3000},
      {"2024-03-07", "trade", "XC:ETH", "ETH", -0.1},
      {"2024-03-07", "trade", "XC:XXBT", "XXBT", 0.005},
      {"2024-03-08", "cash", "", "ZEUR", 0, -100, "EUR"},
      {"2024-03-08", "trade", "XC:USDC", "USDC", 108, -100, "EUR", 100.0 / 108.0},
      {"2024-03-09", "trade", "XC:DAI", "DAI", -50},
      {"2024-03-09", "trade", "XC:SOL", "SOL", 0.5, -50, "USD", 100},
      {"2024-03-10", "cash", "", "ZEUR", 0, -10, "EUR"},
      {"2024-03-10", "trade", "XC:ADA", "ADA", 20},
      {"2024-03-11", "trade", "XC:DOT", "DOT", 0.1, {}, {}, {}, R"({"reward": true})"},
      {"2024-03-11", "trade", "XC:DOT", "DOT", 0.2},
      {"2024-03-11", "trade", "XC:ETH", "ETH", -0.05 - 0.001},
  }, "my kraken", "kraken");
}

TEST(KrakenLedger, UnreadableRowsArePassedOver) {
  struct Case {
    const char* name;
    const char* row;  // time, amount, fee
  };
  const Case cases[] = {
      {"empty time", ",1,0"},
      {"time without ISO day", "05/03/2024 10:00,1,0"},
      {"thousands separator", "2024-03-05 10:00:00,\"1,000.5\",0"},
      {"NaN amount", "2024-03-05 10:00:00,nan,0"},
      {"infinite amount", "2024-03-05 10:00:00,-inf,0"},
      {"amount beyond range", "2024-03-05 10:00:00,1e400,0"},
      {"NaN fee", "2024-03-05 10:00:00,1,NaN"},
      {"infinite fee", "2024-03-05 10:00:00,1,Infinity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("txid,refid,time,amount,fee,asset\n") + "L1,R1," + c.row + ",XXBT\n";
    EXPECT_TRUE(app::parsers::parse_kraken(text).empty());
  }
  // Without a subclass column every entry is a coin, and pairs of coins get no price.
  const auto got = app::parsers::parse_kraken(
      "txid,refid,time,type,asset,amount,fee\n"
      "L1,R1,2024-03-05,trade,ZEUR,-300,0\n"
      "L2,R1,2024-03-05,trade,XXBT,0.01,\n");
  parsers_test::expect_records(got, {{"2024-03-05", "trade", "XC:ZEUR", "ZEUR", -300},
                                     {"2024-03-05", "trade", "XC:XXBT", "XXBT", 0.01}},
                               "kraken", "kraken");
}

}  // namespace
