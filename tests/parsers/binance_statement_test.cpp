#include <gtest/gtest.h>

#include "app/parsers/binance_statement.hpp"
#include "app/parsers/common.hpp"
#include "support/records.hpp"

namespace {

using parsers_test::Want;

struct Line {
  const char* time;
  const char* op;
  const char* coin;
  const char* change;
};

std::string statement(const std::vector<Line>& lines) {
  std::string s = "User_ID,Time,Account,Operation,Coin,Change,Remark\n";
  for (const auto& l : lines)
    s += std::string("7,") + l.time + ",Spot," + l.op + "," + l.coin + "," + l.change + ",\n";
  return s;
}

const char* OPEN = R"({"opening": true})";

struct Case {
  const char* name;
  std::vector<Line> lines;
  std::vector<Want> want;
};

TEST(BinanceStatement, OrdersLegsAndPricing) {
  const Case cases[] = {
      {"three groups within a minute each are one order; fees fold per coin",
       {{"2024-03-05 08:00:00", "Deposit", "USDT", "50000"},
        {"2024-03-05 10:00:00", "Buy", "BTC", "0.5"},
        {"2024-03-05 10:00:00", "Buy", "USDT", "-10000"},
        {"2024-03-05 10:00:00", "Fee", "BNB", "-0.01"},
        {"2024-03-05 10:00:45", "Buy", "BTC", "0.5"},
        {"2024-03-05 10:00:45", "Buy", "USDT", "-10000"},
        {"2024-03-05 10:00:45", "Fee", "USDT", "-1.2"},
        {"2024-03-05 10:01:40", "Buy", "BTC", "0.5"},
        {"2024-03-05 10:01:40", "Buy", "USDT", "-10000"}},
       {{"2024-03-05", "trade", "XC:BNB", "BNB", 0.01, {}, {}, {}, OPEN},
        {"2024-03-05", "trade", "XC:USDT", "USDT", 50000},
        {"2024-03-05", "trade", "XC:BTC", "BTC", 1.5, -30000, "USD", 20000, R"({"fills": 3})"},
        {"2024-03-05", "trade", "XC:USDT", "USDT", -30000, 30000, "USD", 1.0, R"({"fills": 3})"},
        {"2024-03-05", "trade", "XC:BNB", "BNB", -0.01, {}, {}, {}, R"({"fee": true})"},
        {"2024-03-05", "trade", "XC:USDT", "USDT", -1.2, {}, {}, {},
         R"({"fee": true, "feeAmt": 1.2, "feeCcy": "USD"})"}}},
      {"a gap of 60 s joins, 61 s opens a new order",
       {{"2024-03-06 08:00:00", "Deposit", "ETH", "5"},
        {"2024-03-06 09:00:00", "Sell", "ETH", "-1"},
        {"2024-03-06 09:00:00", "Sell", "USDT", "3000"},
        {"2024-03-06 09:01:00", "Sell", "ETH", "-1"},
        {"2024-03-06 09:01:00", "Sell", "USDT", "3000"},
        {"2024-03-06 09:02:01", "Sell", "ETH", "-1"},
        {"2024-03-06 09:02:01", "Sell", "USDT", "3000"}},
       {{"2024-03-06", "trade", "XC:ETH", "ETH", 5},
        {"2024-03-06", "trade", "XC:ETH", "ETH", -2, 6000, "USD", 3000, R"({"fills": 2})"},
        {"2024-03-06", "trade", "XC:USDT", "USDT", 6000, -6000, "USD", 1.0, R"({"fills": 2})"},
        {"2024-03-06", "trade", "XC:ETH", "ETH", -1, 3000, "USD", 3000},
        {"2024-03-06", "trade", "XC:USDT", "USDT", 3000, -3000, "USD", 1.0}}},
      {"other days and other shapes never join",
       {{"2024-03-07 08:00:00", "Deposit", "USDT", "100000"},
        {"2024-03-07 23:59:59", "Buy", "BTC", "1"},
        {"2024-03-07 23:59:59", "Buy", "USDT", "-20000"},
        {"2024-03-08 00:00:00", "Buy", "BTC", "1"},
        {"2024-03-08 00:00:00", "Buy", "USDT", "-21000"},
        {"2024-03-08 00:00:01", "Sell", "BTC", "-1"},
        {"2024-03-08 00:00:01", "Sell", "USDT", "21100"}},
       {{"2024-03-07", "trade", "XC:USDT", "USDT", 100000},
        {"2024-03-07", "trade", "XC:BTC", "BTC", 1, -20000, "USD", 20000},
        {"2024-03-07", "trade", "XC:USDT", "USDT", -20000, 20000, "USD", 1.0},
        {"2024-03-08", "trade", "XC:BTC", "BTC", 1, -21000, "USD", 21000},
        {"2024-03-08", "trade", "XC:USDT", "USDT", -21000, 21000, "USD", 1.0},
        {"2024-03-08", "trade", "XC:BTC", "BTC", -1, 21100, "USD", 21100},
        {"2024-03-08", "trade", "XC:USDT", "USDT", 21100, -21100, "USD", 1.0}}},
      {"a time without seconds forms an order of its own",
       {{"2024-03-09 08:00:00", "Deposit", "USDT", "100000"},
        {"2024-03-09 10:00:00", "Buy", "BTC", "1"},
        {"2024-03-09 10:00:00", "Buy", "USDT", "-20000"},
        {"2024-03-09 10:00", "Buy", "BTC", "1"},
        {"2024-03-09 10:00", "Buy", "USDT", "-20000"}},
       {{"2024-03-09", "trade", "XC:USDT", "USDT", 100000},
        {"2024-03-09", "trade", "XC:BTC", "BTC", 1, -20000, "USD", 20000},
        {"2024-03-09", "trade", "XC:USDT", "USDT", -20000, 20000, "USD", 1.0},
        {"2024-03-09", "trade", "XC:BTC", "BTC", 1, -20000, "USD", 20000},
        {"2024-03-09", "trade", "XC:USDT", "USDT", -20000, 20000, "USD", 1.0}}},
      {"a second with one coin moving both ways is priced row by row on its net totals",
       {{"2024-03-10 08:00:00", "Deposit", "USDT", "100000"},
        {"2024-03-10 10:00:00", "Buy", "BTC", "1"},
        {"2024-03-10 10:00:00", "Buy", "USDT", "-20000"},
        {"2024-03-10 10:00:00", "Buy", "BTC", "-0.5"},
        {"2024-03-10 10:00:00", "Buy", "USDT", "10000"}},
       {{"2024-03-10", "trade", "XC:USDT", "USDT", 100000},
        {"2024-03-10", "trade", "XC:BTC", "BTC", 1, -20000, "USD", 20000},
        {"2024-03-10", "trade", "XC:USDT", "USDT", -20000, 20000, "USD", 1.0},
        {"2024-03-10", "trade", "XC:BTC", "BTC", -0.5},
        {"2024-03-10", "trade", "XC:USDT", "USDT", 10000}}},
      {"fiat is cash; a fee at a time without an order stands alone",
       {{"2024-03-11 08:00:00", "Deposit", "EUR", "1000"},
        {"2024-03-11 10:00:00", "Buy", "BTC", "0.01"},
        {"2024-03-11 10:00:00", "Buy", "EUR", "-300"},
        {"2024-03-11 10:00:00", "Fee", "EUR", "-0.5"},
        {"2024-03-11 10:00:01", "Fee", "BNB", "-0.001"}},
       {{"2024-03-11", "trade", "XC:BNB", "BNB", 0.001, {}, {}, {}, OPEN},
        {"2024-03-11", "cash", "", "EUR", 0, 1000, "EUR"},
        {"2024-03-11", "trade", "XC:BTC", "BTC", 0.01, -300, "EUR", 30000},
        {"2024-03-11", "cash", "", "EUR", 0, -300, "EUR"},
        {"2024-03-11", "cash", "", "EUR", 0, -0.5, "EUR", {}, R"({"fee": true, "feeAmt": 0.5, "feeCcy": "EUR"})"},
        {"2024-03-11", "trade", "XC:BNB", "BNB", -0.001, {}, {}, {}, R"({"fee": true})"}}},
      {"income words flag rewards; other operations stay plain",
       {{"2024-03-12 10:00:00", "Simple Earn Flexible Interest", "DOT", "0.1"},
        {"2024-03-12 10:00:00", "Cashback Voucher", "EUR", "2"},
        {"2024-03-12 10:00:00", "Deposit", "BTC", "0.2"},
        {"2024-03-12 10:00:00", "Deposit", "BTC", ""}},
       {{"2024-03-12", "trade", "XC:DOT", "DOT", 0.1, {}, {}, {}, R"({"reward": true})"},
        {"2024-03-12", "cash", "", "EUR", 0, 2, "EUR", {}, R"({"reward": true})"},
        {"2024-03-12", "trade", "XC:BTC", "BTC", 0.2},
        {"2024-03-12", "trade", "XC:BTC", "BTC", 0}}},
      {"two coins on the other side leave the leg unpriced",
       {{"2024-03-13 08:00:00", "Deposit", "USDT", "100000"},
        {"2024-03-13 08:00:00", "Deposit", "BNB", "1"},
        {"2024-03-13 10:00:00", "Buy", "BTC", "1"},
        {"2024-03-13 10:00:00", "Buy", "USDT", "-30000"},
        {"2024-03-13 10:00:00", "Buy", "BNB", "-0.01"}},
       {{"2024-03-13", "trade", "XC:USDT", "USDT", 100000},
        {"2024-03-13", "trade", "XC:BNB", "BNB", 1},
        {"2024-03-13", "trade", "XC:BTC", "BTC", 1},
        {"2024-03-13", "trade", "XC:USDT", "USDT", -30000, 30000, "USD", 1.0},
        {"2024-03-13", "trade", "XC:BNB", "BNB", -0.01, {}, {}, {}, R"({"qAsset": "BTC", "qQty": 1})"}}},
      {"coin for coin carries the other coin's quantity; stable for stable is priced at the ratio",
       {{"2024-03-14 08:00:00", "Deposit", "ETH", "1"},
        {"2024-03-14 08:00:00", "Deposit", "USDT", "1000"},
        {"2024-03-14 10:00:00", "Binance Convert", "BTC", "0.05"},
        {"2024-03-14 10:00:00", "Binance Convert", "ETH", "-1"},
        {"2024-03-14 11:00:00", "Transaction Buy", "USDC", "999"},
        {"2024-03-14 11:00:00", "Transaction Spend", "USDT", "-1000"}},
       {{"2024-03-14", "trade", "XC:ETH", "ETH", 1},
        {"2024-03-14", "trade", "XC:USDT", "USDT", 1000},
        {"2024-03-14", "trade", "XC:BTC", "BTC", 0.05, {}, {}, {}, R"({"qAsset": "ETH", "qQty": -1})"},
        {"2024-03-14", "trade", "XC:ETH", "ETH", -1, {}, {}, {}, R"({"qAsset": "BTC", "qQty": 0.05})"},
        {"2024-03-14", "trade", "XC:USDC", "USDC", 999, -1000, "USD", 1000.0 / 999.0},
        {"2024-03-14", "trade", "XC:USDT", "USDT", -1000, 999, "USD", 0.999}}},
      {"unreadable days and numbers skip the row; NaN and infinities never reach an order",
       {{"", "Deposit", "BTC", "1"},
        {"15/03/2024 10:00:00", "Deposit", "BTC", "1"},
        {"2024-03-15 10:00:00", "Deposit", "BTC", "abc"},
        {"2024-03-15 10:00:00", "Deposit", "BTC", "nan"},
        {"2024-03-15 10:00:00", "Deposit", "BTC", "inf"},
        {"2024-03-15 10:00:00", "Deposit", "BTC", "-Infinity"},
        {"2024-03-15 10:00:00", "Deposit", "BTC", "1e400"},
        {"2024-03-15 10:00:00", "Deposit", "BTC", "1_000"},
        {"2024-03-15 10:00:00", "Deposit", "BTC", "2"},
        {"2024-03-15 11:00:00", "Buy", "BTC", "NaN"},
        {"2024-03-15 11:00:00", "Buy", "USDT", "-100"}},
       {{"2024-03-15", "trade", "XC:USDT", "USDT", 100, {}, {}, {}, OPEN},
        {"2024-03-15", "trade", "XC:BTC", "BTC", 2},
        {"2024-03-15", "trade", "XC:USDT", "USDT", -100}}},
      {"header only", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parsers_test::expect_records(app::parsers::parse_binance_statement(statement(c.lines), "main"), c.want,
                                 "main", "binance");
  }
}

// Keys name the day they were resolved for, to show which day each lookup used.
class DatedKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    app::parsers::set_coin_resolver([](std::string_view code, app::parsers::Date when, std::string_view venue) {
      EXPECT_EQ(venue, "binance");
      return std::string(code) + "@" + std::to_string(static_cast<int>(when.year()));
    });
  }
  void TearDown() override { app::parsers::set_coin_resolver({}); }
};

TEST_F(DatedKeys, RecoveryAnsweredByAnotherAmountStartsAGeneration) {
  const std::vector<Line> lines{
      {"2022-05-01 00:00:00", "Deposit", "LUNA", "1000"},
      {"2022-05-01 00:00:00", "Deposit", "SRM", "1000"},
      {"2022-05-01 00:00:00", "Deposit", "ABC", "100"},
      // A distribution before its recovery never pairs with it.
      {"2022-05-02 00:00:00", "Distribution", "SRM", "10"},
      {"2022-05-10 00:00:00", "Asset Recovery", "SRM", "-1000"},
      {"2022-05-10 00:00:00", "Asset Recovery", "ABC", "-100"},
      // Within 1 % of the recovered amount: the same coin.
      {"2022-05-11 00:00:00", "Distribution", "SRM", "995"},
      // Four days later: too late, and the recovery is used up.
      {"2022-05-14 00:00:00", "Distribution", "ABC", "5"},
      {"2022-05-15 00:00:00", "Distribution", "ABC", "5"},
      {"2022-05-27 00:00:00", "Asset Recovery", "LUNA", "-1000"},
      {"2022-05-29 00:00:00", "Token Swap - Distribution", "LUNA", "1"},
      {"2022-06-01 00:00:00", "Deposit", "LUNA", "5"},
  };
  parsers_test::expect_records(app::parsers::parse_binance_statement(statement(lines)), {
      {"2022-05-01", "trade", "XC:LUNA@1970", "LUNA", 1000},
      {"2022-05-01", "trade", "XC:SRM@2022", "SRM", 1000},
      {"2022-05-01", "trade", "XC:ABC@2022", "ABC", 100},
      {"2022-05-02", "trade", "XC:SRM@2022", "SRM", 10},
      {"2022-05-10", "trade", "XC:SRM@2022", "SRM", -1000},
      {"2022-05-10", "trade", "XC:ABC@2022", "ABC", -100},
      {"2022-05-11", "trade", "XC:SRM@2022", "SRM", 995},
      {"2022-05-14", "trade", "XC:ABC@2022", "ABC", 5},
      {"2022-05-15", "trade", "XC:ABC@2022", "ABC", 5},
      {"2022-05-27", "trade", "XC:LUNA@1970", "LUNA", -1000},
      {"2022-05-29", "trade", "XC:LUNA@1970#2", "LUNA", 1},
      {"2022-06-01", "trade", "XC:LUNA@1970#2", "LUNA", 5},
  }, "binance", "binance");
}

TEST(BinanceStatement, RealExportTimeColumnAndTwoDigitYears) {
  // Exports name the time column "UTC_Time"; newer ones write two-digit years. Groups 30 s apart
  // still chain into one order, so the times read as times, not only as days.
  const std::string text =
      "User_ID,UTC_Time,Account,Operation,Coin,Change,Remark\n"
      "7,25-11-11 13:06:16,Spot,Buy,BTC,0.5,\n"
      "7,25-11-11 13:06:16,Spot,Buy,USDT,-50000,\n"
      "7,25-11-11 13:06:46,Spot,Buy,BTC,0.5,\n"
      "7,25-11-11 13:06:46,Spot,Buy,USDT,-50000,\n"
      "7,2025-11-12 09:00:00,Spot,Deposit,ETH,2,\n";
  parsers_test::expect_records(app::parsers::parse_binance_statement(text, "main"), {
      {"2025-11-11", "trade", "XC:USDT", "USDT", 100000, {}, {}, {}, OPEN},
      {"2025-11-11", "trade", "XC:BTC", "BTC", 1, -100000, "USD", 100000, R"({"fills": 2})"},
      {"2025-11-11", "trade", "XC:USDT", "USDT", -100000, 100000, "USD", 1.0, R"({"fills": 2})"},
      {"2025-11-12", "trade", "XC:ETH", "ETH", 2},
  }, "main", "binance");
}

TEST(BinanceStatement, RowsHoldingDataThatNeverReadAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // empty: no refusal
  };
  const std::string header = "User_ID,UTC_Time,Account,Operation,Coin,Change,Remark\n";
  const Case cases[] = {
      {"a time layout this reader does not know", header + "7,11/11/2025 13:06,Spot,Deposit,BTC,1,\n"
                                                           "7,11/11/2025 13:07,Spot,Deposit,BTC,1,\n",
       "None of the 2 rows of this Binance account statement could be read; the first: its time "
       "\"11/11/2025 13:06\" is not a date and time such as 2025-11-11 13:06:16."},
      {"no time column", "User_ID,Date,Account,Operation,Coin,Change\n7,2025-11-11,Spot,Deposit,BTC,1\n",
       "This Binance account statement has no \"UTC_Time\" or \"Time\" column, so none of its 1 rows could be "
       "read."},
      {"no number", header + "7,2025-11-11 13:06:16,Spot,Deposit,BTC,one,\n",
       "None of the 1 rows of this Binance account statement could be read; the first: its Change \"one\" is "
       "not a number."},
      {"every record folds past the range of numbers",
       header + "7,2025-11-11 13:06:16,Spot,Buy,BTC,1e308,\n7,2025-11-11 13:06:16,Spot,Buy,BTC,1e308,\n",
       "None of the 2 rows of this Binance account statement could be read; the first: its BTC changes add up "
       "beyond the range of numbers."},
      {"header only", header, ""},
      {"blank rows only", header + ",,,,,,\n , ,,,,,\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto got = app::parsers::parse_binance_statement(c.text);
      EXPECT_STREQ(c.message, "");
      EXPECT_TRUE(got.empty());
    } catch (const app::parsers::ImportRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(BinanceStatement, TimesAndIncomeWords) {
  EXPECT_TRUE(app::parsers::bn_time("2024-03-05 10:00:00.123456").has_value());
  // A one-digit hour reads, as strptime's layout allows it.
  EXPECT_EQ(app::parsers::bn_time("2024-03-05 9:00:00")->time_of_day(), std::chrono::hours{9});
  EXPECT_FALSE(app::parsers::bn_time("2024-03-05 10:00").has_value());
  EXPECT_FALSE(app::parsers::bn_time("2024-03-05 24:00:00").has_value());
  EXPECT_EQ(app::parsers::bn_time("25-11-11 13:06:16")->wall, app::parsers::bn_time("2025-11-11 13:06:16")->wall);
  EXPECT_FALSE(app::parsers::bn_time("25-11-11 13:06").has_value());
  EXPECT_TRUE(app::parsers::bn_is_income("Launchpool Airdrop"));
  EXPECT_TRUE(app::parsers::bn_is_income("Commission History"));
  EXPECT_FALSE(app::parsers::bn_is_income("Deposit"));
}

}  // namespace
