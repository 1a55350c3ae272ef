#include <gtest/gtest.h>

#include <string>

#include "app/formats/cryptocom.hpp"
#include "support/records.hpp"

namespace {

namespace cc = app::formats::cryptocom;
using crypto_test::Want;

TEST(CryptoComFormat, FixturePairedAndUnpairedSwaps) {
  const auto got = cc::parse_cryptocom(crypto_test::fixture("cryptocom.csv"), "my app");
  crypto_test::expect_records(
      got,
      {
          {"2024-02-29", "trade", "XC:ADA", "ADA", 10, {}, {}, {}, {}, R"j({"opening": true})j"},
          // The earliest record made from the rows carries the counts.
          {"2024-02-29", "trade", "XC:ADA", "ADA", -10, {}, {}, {}, {},
           R"j({"kind": "crypto_withdrawal", "desc": "Withdraw ADA",
               "importSkips": {"dates": 1, "types": {"card_top_up": 1, "crypto_deposit": 1}},
               "unknownKinds": {"mystery_kind": 1},
               "nettedMoves": {"lockup_lock": 1, "staking_lock.crypto_wallet": 1}})j"},
          {"2024-03-01", "trade", "XC:ETH", "ETH", 0.5, {}, {}, {}, {},
           R"j({"kind": "crypto_deposit", "desc": "Deposit", "nativeAmount": 1500, "nativeCurrency": "EUR",
               "txHash": "0xabc"})j"},
          // A swap's two rows, paired by their timestamp: the debit leg yields both records. The
          // history never shows the USDT arriving: an opening ahead of the day's records.
          {"2024-03-02", "trade", "XC:USDT", "USDT", 100, {}, {}, {}, {}, R"j({"opening": true})j"},
          {"2024-03-02", "trade", "XC:USDT", "USDT", -100, 100, "USD", 1.0, {},
           R"j({"kind": "crypto_wallet_swap_debited", "desc": "USDT -> BTC", "nativeAmount": 100,
               "nativeCurrency": "USD", "paired": true})j"},
          {"2024-03-02", "trade", "XC:BTC", "BTC", 0.5, -100, "USD", 200, {},
           R"j({"kind": "crypto_wallet_swap_credited", "desc": "USDT -> BTC", "nativeAmount": 100,
               "nativeCurrency": "USD", "paired": true})j"},
          {"2024-03-03", "cash", "", "EUR", 0, -100, "EUR", {}, {},
           R"j({"kind": "crypto_exchange", "desc": "Buy BTC", "nativeAmount": 100, "nativeCurrency": "EUR"})j"},
          {"2024-03-03", "trade", "XC:BTC", "BTC", 0.5, -100, "EUR", 200, {},
           R"j({"kind": "crypto_exchange", "desc": "Buy BTC", "nativeAmount": 100, "nativeCurrency": "EUR"})j"},
          {"2024-03-04", "trade", "XC:USDC", "USDC", 100, {}, {}, {}, {}, R"j({"opening": true})j"},
          {"2024-03-04", "trade", "XC:BTC", "BTC", -0.02, {}, {}, {}, {},
           R"j({"kind": "crypto_exchange", "desc": "BTC -> ETH", "qAsset": "ETH", "qQty": 0.5})j"},
          {"2024-03-04", "trade", "XC:ETH", "ETH", 0.5, {}, {}, {}, {},
           R"j({"kind": "crypto_exchange", "desc": "BTC -> ETH", "qAsset": "BTC", "qQty": -0.02})j"},
          {"2024-03-04", "trade", "XC:USDC", "USDC", -100, 100, "USD", 1.0, {},
           R"j({"kind": "crypto_exchange", "desc": "USDC -> USDT"})j"},
          {"2024-03-04", "trade", "XC:USDT", "USDT", 100, -100, "USD", 1.0, {},
           R"j({"kind": "crypto_exchange", "desc": "USDC -> USDT"})j"},
          {"2024-03-05", "trade", "XC:CRO", "CRO", 1, {}, {}, {}, {}, R"j({"kind": "mystery_kind"})j"},
          {"2024-03-05", "trade", "XC:CRO", "CRO", 2, {}, {}, {}, {},
           R"j({"kind": "weird_kind", "desc": "Card Cashback REWARD", "reward": true})j"},
          // Two debits and one credit at one stamp: no pair, three single-sided records.
          {"2024-03-06", "trade", "XC:DOT", "DOT", 3, {}, {}, {}, {}, R"j({"opening": true})j"},
          {"2024-03-06", "trade", "XC:DOT", "DOT", -1, {}, {}, {}, {}, R"j({"kind": "crypto_wallet_swap_debited"})j"},
          {"2024-03-06", "trade", "XC:DOT", "DOT", -2, {}, {}, {}, {}, R"j({"kind": "crypto_wallet_swap_debited"})j"},
          {"2024-03-06", "trade", "XC:ATOM", "ATOM", 3, {}, {}, {}, {}, R"j({"kind": "crypto_wallet_swap_credited"})j"},
          // No own currency: only the counter side.
          {"2024-03-07", "trade", "XC:SOL", "SOL", 2, {}, {}, {}, {}, R"j({"kind": "crypto_exchange"})j"},
      },
      "my app", "cryptocom");
}

TEST(CryptoComFormat, HeaderTestAndRefusals) {
  EXPECT_TRUE(cc::detect("\xEF\xBB\xBFTimestamp (UTC),Transaction Description,Amount,Transaction Kind\r\n"));
  EXPECT_TRUE(cc::detect("\"Transaction Kind\",\"Timestamp (UTC)\""));
  EXPECT_FALSE(cc::detect("Timestamp,Transaction Kind,Amount"));
  EXPECT_FALSE(cc::detect("timestamp (utc),transaction kind"));

  const std::string not_history =
      "this is not a Crypto.com transaction history \u2014 the export has a 'Transaction Kind' and an 'Amount' "
      "column (App -> Accounts -> Transaction History -> the export icon)";
  EXPECT_EQ(crypto_test::refusal([] { cc::parse_cryptocom("Timestamp (UTC),Transaction Kind,Currency\n"); }),
            not_history);
  EXPECT_EQ(crypto_test::refusal([] { cc::parse_cryptocom(""); }), not_history);
  EXPECT_EQ(crypto_test::refusal([] {
              cc::parse_cryptocom("Timestamp (UTC),Transaction Kind,Currency,Amount\n"
                                  "2024-01-01 10:00:00,crypto_deposit,BTC,\"1,5\"\n"
                                  "01/02/2024 10:00,crypto_deposit,BTC,1\n"
                                  "2024-01-01 10:00:00,crypto_deposit,BTC,\u20AC2\n");
            }),
            "none of the 3 rows had a readable timestamp and amount \u2014 Crypto.com writes them as "
            "'YYYY-MM-DD HH:mm:ss' and a plain decimal; re-export the transaction history without editing it");
  // Only internal moves and blank rows: an empty result.
  EXPECT_TRUE(cc::parse_cryptocom("Timestamp (UTC),Transaction Kind,Currency,Amount\n,,,\n"
                                  "2024-01-01 10:00:00,lockup_lock,CRO,5\n")
                  .empty());
}

TEST(CryptoComFormat, NumberCells) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"-100", -100}, {" 0.5 ", 0.5}, {"1e-8", 1e-8}, {"", {}},    {"1,5", {}},  {"$5", {}},
      {"1,000", {}},  {"nan", {}},    {"inf", {}},    {"1e400", {}}, {"abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cc::number(c.text), c.want);
  }
}

TEST(CryptoComFormat, RatioBeyondRangePricesNothing) {
  const auto got = cc::parse_cryptocom(
      "Timestamp (UTC),Transaction Kind,Currency,Amount,To Currency,To Amount\n"
      "2024-01-01 10:00:00,crypto_exchange,EUR,-1e300,BTC,1e-300\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "BTC");
  EXPECT_FALSE(got[1].price.has_value());
  EXPECT_FALSE(got[1].amount.has_value());
}

}  // namespace
