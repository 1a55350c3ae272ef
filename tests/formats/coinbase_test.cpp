#include <gtest/gtest.h>

#include <string>

#include "app/formats/coinbase.hpp"
#include "support/records.hpp"

namespace {

namespace cb = app::formats::coinbase;
using crypto_test::Want;

TEST(CoinbaseFormat, FixtureAliasesAndConversionShapes) {
  const auto got = cb::parse_coinbase(crypto_test::fixture("coinbase.csv"), "my coinbase");
  crypto_test::expect_records(
      got,
      {
          {"2024-02-28", "trade", "XC:ETH", "ETH", 1, {}, {}, {}, {}, R"j({"opening": true})j"},
          // The counts stay on the earliest parsed record, now second behind its opening.
          {"2024-02-28", "trade", "XC:ETH", "ETH", -1, {}, {}, {}, {},
           R"j({"id": "c8", "type": "Send", "transfer": "withdrawal", "importSkips": {"dates": 1,
               "types": {"(blank)": 1, "Bonus": 1, "Buy": 1, "Convert (unreadable note)": 1}}})j"},
          {"2024-03-01", "trade", "XC:BTC", "BTC", 0.01, -304.5, "EUR", 30000, -4.5,
           R"j({"id": "c1", "type": "Buy", "movesCash": true})j"},
          {"2024-03-01", "cash", "", "EUR", 0, 100, "EUR", {}, {},
           R"j({"id": "c9", "type": "Deposit", "transfer": "deposit"})j"},
          {"2024-03-01", "trade", "XC:BTC", "BTC", 0.5, {}, {}, {}, {},
           R"j({"id": "c17", "type": "Receive", "transfer": "deposit"})j"},
          {"2024-03-02", "trade", "XC:BTC", "BTC", -0.005, 153.01, "USD", 31000, {},
           R"j({"id": "c2", "type": "Advanced Trade Sell", "feeAmt": 1.99, "feeCcy": "USD", "movesCash": true})j"},
          {"2024-03-02", "trade", "XC:ETH", "ETH", 0.002, {}, {}, {}, {},
           R"j({"id": "c7", "type": "Staking Income", "reward": true})j"},
          // Neither total nor subtotal: the quantity is the amount.
          {"2024-03-02", "cash", "", "EUR", 0, -50, "EUR", {}, {},
           R"j({"id": "c10", "type": "Withdrawal", "transfer": "withdrawal"})j"},
          // Into a USD stable coin: a sale for dollars and a purchase of the coin at 1.0.
          {"2024-03-03", "trade", "XC:BTC", "BTC", -0.001, 35.025, "USD", 35025, {},
           R"j({"id": "c3", "type": "Convert", "note": "Converted 0.001 BTC to 35.025 USDC", "transfer": "convert",
               "feeAmt": 0.5, "feeCcy": "USD", "movesCash": true})j"},
          {"2024-03-03", "trade", "XC:USDC", "USDC", 35.025, -35.025, "USD", 1.0, {},
           R"j({"id": "c3", "type": "Convert", "note": "Converted 0.001 BTC to 35.025 USDC", "transfer": "convert",
               "movesCash": true})j"},
          // Into fiat: one sale for the total.
          {"2024-03-03", "trade", "XC:BTC", "BTC", -0.001, 29.5, "EUR", 30000, -0.5,
           R"j({"id": "c4", "type": "Convert", "note": "converted 0.001 BTC to 30 EUR", "transfer": "convert",
               "movesCash": true})j"},
          // Into another coin: two legs naming each other.
          {"2024-03-03", "trade", "XC:BTC", "BTC", -0.001, {}, {}, {}, {},
           R"j({"id": "c5", "type": "Convert", "note": "Converted 0.001 BTC to 0.015 ETH", "transfer": "convert",
               "qAsset": "ETH", "qQty": 0.015})j"},
          {"2024-03-03", "trade", "XC:ETH", "ETH", 0.015, {}, {}, {}, {},
           R"j({"id": "c5", "type": "Convert", "note": "Converted 0.001 BTC to 0.015 ETH", "transfer": "convert",
               "qAsset": "BTC", "qQty": -0.001})j"},
          {"2024-03-03", "trade", "XC:BTC", "BTC", -0.001, {}, {}, {}, {},
           R"j({"id": "c6", "type": "Convert", "transfer": "convert"})j"},
          // A currency outside the fiat set moves as a coin.
          {"2024-03-04", "trade", "XC:INR", "INR", 1000, {}, {}, {}, {},
           R"j({"id": "c11", "type": "Deposit", "transfer": "deposit"})j"},
          {"2024-03-04", "trade", "XC:ADA", "ADA", 10, -5, "GBP", 0.5, {},
           R"j({"id": "c18", "type": "Buy", "movesCash": true})j"},
          {"2024-03-04", "trade", "XC:ADA", "ADA", 10, -4.5, "EUR", 0.5, {},
           R"j({"id": "c19", "type": "PRO BUY", "symbolCurrency": "GBP", "movesCash": true})j"},
      },
      "my coinbase", "coinbase");
}

TEST(CoinbaseFormat, UsualColumnNamesReadLikeTheirAliases) {
  std::string text = crypto_test::fixture("coinbase.csv");
  const std::string aliased =
      "ID,Timestamp,Transaction Type,Asset,Quantity Transacted,Spot Price Currency,Spot Price at Transaction,"
      "Subtotal,Total (inclusive of fees),Fees, Notes ";
  const std::string usual =
      "ID,Timestamp,Transaction Type,Asset,Quantity Transacted,Price Currency,Price at Transaction,Subtotal,"
      "Total (inclusive of fees and/or spread),Fees and/or Spread,Notes";
  text.replace(0, aliased.size(), usual);
  EXPECT_EQ(cb::parse_coinbase(text, "x"), cb::parse_coinbase(crypto_test::fixture("coinbase.csv"), "x"));
}

TEST(CoinbaseFormat, HeaderTest) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"Timestamp,Transaction Type,Asset,Quantity Transacted", true},
      {"\"Quantity Transacted\", Transaction Type ,Extra\r\n", true},
      {"Timestamp;Transaction Type;Asset;Quantity Transacted", false},
      {"Timestamp,Transaction Type,Asset", false},
      {"Timestamp,Asset,Quantity Transacted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(cb::detect(c.line), c.claimed);
  }
}

TEST(CoinbaseFormat, MoneyCells) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"\u20AC30,000.00", 30000},
      {"1.234,56", 1234.56},
      {"1,234.56", 1234.56},
      {"1,5", 1.5},
      {"1,234", 1234},
      {"1,234,567", 1234567},
      {"(12.50)", 12.5},
      {"-0.01", -0.01},
      {"$ 1,000.50 USD", 1000.5},
      // A lone leading zero is no thousands group.
      {"0,123", 0.123},
      {"-0,5", -0.5},
      // Exponents are read as such, not glued to the digits.
      {"1e5", 1e5},
      {"1.5E+2", 150},
      {"1e-5", 1e-5},
      {"2.5e-3 BTC", 0.0025},
      {"12 EUR", 12},
      {"12EUR", 12},
      {"12,34,567", {}},
      {"1.234.567", {}},
      {"1-5", {}},
      {"-", {}},
      {"", {}},
      {"abc", {}},
      {"1e400", {}},
      {"nan", {}},
      {"inf", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cb::money(c.text), c.want);
  }
  EXPECT_EQ(cb::glyph_currency({"$5", "\u00A35", "\u20AC5"}), "GBP");
  EXPECT_EQ(cb::glyph_currency({"5 \u20A9 \u20AC"}), "KRW");
  EXPECT_EQ(cb::glyph_currency({"$5", ""}), "");
}

TEST(CoinbaseFormat, RefusesOnlyWhenDatesWereUnreadable) {
  const std::string head = "Timestamp,Transaction Type,Asset,Quantity Transacted\n";
  EXPECT_EQ(crypto_test::refusal([&] { cb::parse_coinbase(head + "03/01/2024,Buy,BTC,1\n01.03.2024,Buy,BTC,1\n"); }),
            "none of the 2 dated rows had a readable date \u2014 Coinbase writes them as YYYY-MM-DD HH:mm:ss UTC; "
            "download the transaction history report again without editing it");
  EXPECT_TRUE(cb::parse_coinbase(head + "2024-03-01,Bonus,BTC,1\n").empty());
  EXPECT_TRUE(cb::parse_coinbase(head).empty());
}

TEST(CoinbaseFormat, ConversionPriceBeyondRangeIsNoPrice) {
  const auto got = cb::parse_coinbase(
      "Timestamp,Transaction Type,Asset,Quantity Transacted,Notes\n"
      "2024-03-01,Receive,BTC,1,\n"
      "2024-03-01,Convert,BTC,1e-300,Converted 1 BTC to 1e300 USDC\n");
  // "1e300" is not what the note's number pattern takes: the note is unreadable.
  ASSERT_EQ(got.size(), 2u);
  const auto wide = cb::parse_coinbase(
      "Timestamp,Transaction Type,Asset,Quantity Transacted,Notes\n"
      "2024-03-01,Receive,BTC,1,\n"
      "2024-03-01,Convert,BTC,1e-300,\"Converted 1 BTC to 10000000000000000000000000000000000000000,0 USDC\"\n");
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_FALSE(wide[1].price.has_value());
  EXPECT_TRUE(std::isfinite(*wide[1].amount));
}

}  // namespace
