#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/formats/bitvavo.hpp"
#include "support/records.hpp"

namespace {

namespace bv = app::formats::bitvavo;
using crypto_test::Want;

constexpr const char* TZ = R"("tz": "Europe/Amsterdam")";

std::string raw(const std::string& inner) { return "{" + inner + "}"; }

TEST(BitvavoFormat, FixtureFiatAndCoinPaidTradesAndStatuses) {
  const auto got = bv::parse_bitvavo(crypto_test::fixture("bitvavo.csv"), "my bitvavo");
  const std::string tz = TZ;
  crypto_test::expect_records(
      got,
      {
          // The withdrawal spends SOL the export never shows arriving; its opening comes first and,
          // added before the skip counts, carries them.
          {"2024-02-27", "trade", "XC:SOL", "SOL", 3, {}, {}, {}, {},
           R"j({"opening": true, "importSkips": {"dates": 1, "types": {"buy": 1, "rebate": 1},
               "status": {"Canceled": 2, "pending": 1}}})j"},
          {"2024-02-27", "trade", "XC:SOL", "SOL", -3, {}, {}, {}, {},
           raw(R"("type": "withdrawal", "status": "Completed", )" + tz +
               R"(, "txid": "t8", "feeQty": 0.01, "feeAsset": "SOL", "transfer": "withdrawal")")},
          {"2024-02-28", "cash", "", "EUR", 0, 100, "EUR", {}, {},
           raw(R"("type": "deposit", "status": "Completed", )" + tz + R"(, "txid": "t7", "transfer": "deposit")")},
          {"2024-03-01", "trade", "XC:BTC", "BTC", 0.5, -10000, "EUR", 20000, -25,
           raw(R"("type": "buy", "status": "Completed", )" + tz + R"(, "txid": "t1")")},
          {"2024-03-01", "cash", "", "EUR", 0, -10000, "EUR", {}, {}, R"j({"type": "buy"})j"},
          // Ordered by time of day: the staking row written later comes first.
          {"2024-03-02", "trade", "XC:ETH", "ETH", 0.002, {}, {}, {}, {},
           raw(R"("type": "staking", )" + tz + R"(, "txid": "t3", "reward": true)")},
          {"2024-03-02", "trade", "XC:BTC", "BTC", -0.1, 2100, "USD", 21000, {},
           raw(R"("type": "sell", "status": "DISTRIBUTED", )" + tz +
               R"(, "txid": "t2", "feeAmt": 2, "feeCcy": "USD")")},
          {"2024-03-02", "cash", "", "USD", 0, 2100, "USD", {}, {}, R"j({"type": "sell"})j"},
          {"2024-03-03", "trade", "XC:ETH", "ETH", 1, {}, {}, {}, {},
           raw(tz + R"(, "type": "buy", "txid": "t4", "feeQty": 0.0001, "feeAsset": "BTC", "qAsset": "BTC",
               "qQty": -0.05)")},
          {"2024-03-03", "trade", "XC:BTC", "BTC", -0.05, {}, {}, {}, {}, R"j({"type": "buy"})j"},
          // Paid in USD but quoted in EUR: no price.
          {"2024-03-03", "trade", "XC:ADA", "ADA", 100, -55, "USD", {}, {},
           raw(R"("type": "buy", "status": "Completed", )" + tz + R"(, "txid": "t5")")},
          {"2024-03-03", "cash", "", "USD", 0, -55, "USD", {}, {}, R"j({"type": "buy"})j"},
          // Paid in EUR without a paid amount: the coin alone, no cash leg; a zero fee is no fee.
          {"2024-03-04", "trade", "XC:BTC", "BTC", 0.1, {}, {}, {}, {},
           raw(R"("type": "buy", "status": "Completed", )" + tz + R"(, "txid": "t6")")},
      },
      "my bitvavo", "bitvavo");
}

TEST(BitvavoFormat, HeaderTest) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"Timezone,Date,Quote Price,Received / Paid Amount", true},
      {"\"Received / Paid Amount\",Type, Timezone ,Quote Price,Extra\r\n", true},
      {"Timezone,Date,Quote Price", false},
      {"Date,Quote Price,Received / Paid Amount", false},
      {"timezone,quote price,received / paid amount", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(bv::detect(c.line), c.claimed);
  }
}

TEST(BitvavoFormat, NumberCells) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"0.5", 0.5},   {" -12.25 ", -12.25}, {"1e-5", 1e-5}, {"+3", 3.0},  {"", {}},      {"1,5", {}},
      {"1,000.5", {}}, {"abc", {}},          {"nan", {}},    {"inf", {}},  {"1e400", {}}, {"-Infinity", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bv::number(c.text), c.want);
  }
}

TEST(BitvavoFormat, RefusesWhenNoTypedRowBooks) {
  const std::string head =
      "Type,Currency,Amount,Date,Time,Timezone,Quote Price,Received / Paid Amount,Status\n";
  EXPECT_EQ(crypto_test::refusal([&] {
              bv::parse_bitvavo(head + "buy,BTC,1,2024-01-01,,,,,Canceled\nsell,BTC,1,2024-01-01,,,,,pending\n"
                                       "buy,BTC,1,2024-01-01,,,,,Failed\n");
            }),
            "none of the 3 rows in this Bitvavo export could be read \u2014 it holds no completed buy, sell, "
            "deposit, withdrawal or staking row this app understands");
  // Only rows without a type, or no rows at all: nothing to refuse.
  EXPECT_TRUE(bv::parse_bitvavo(head + ",BTC,1,2024-01-01\n").empty());
  EXPECT_TRUE(bv::parse_bitvavo(head).empty());
}

TEST(BitvavoFormat, RowsOfOneStampKeepFileOrder) {
  const auto got = bv::parse_bitvavo(
      "Type,Currency,Amount,Date,Time\n"
      "staking,DOT,2,2024-01-02,10:00\n"
      "staking,ETH,1,2024-01-02,09:00\n"
      "staking,ADA,3,2024-01-02,09:00\n"
      "staking,SOL,4,2024-01-01,23:00\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "SOL");
  EXPECT_EQ(got[1].name, "ETH");
  EXPECT_EQ(got[2].name, "ADA");
  EXPECT_EQ(got[3].name, "DOT");
}

}  // namespace
