#include <gtest/gtest.h>

#include "app/parsers/assets.hpp"
#include "app/txstore/txstore.hpp"
#include "support/records.hpp"

namespace {

using app::parsers::parse_manual_assets;
using app::parsers::parse_market_assets;
using app::parsers::Transaction;

using Want = parsers_test::Want;

// Raw members in the order they are written.
void expect_rows(const std::vector<Transaction>& got, const std::vector<Want>& want, const char* broker) {
  qvtest::records::expect_records(got, want, "Other assets", std::string(broker), {.raw_key_order = true});
}

TEST(HandEnteredAssets, ManualAssetsBecomeOnePurchaseOrACashDeposit) {
  const std::string list = R"([
    {"id": "a1", "name": " Flat ", "date": "2024-03-01T10:00:00", "price": 250000, "currency": "czk",
     "apy": 0.02, "assetClass": "Real estate"},
    {"id": "a2", "name": "Old car", "date": "2023-01-01", "price": 900, "enabled": false},
    {"id": "a3", "name": "", "date": "2024-02-01", "price": "12.5", "apy": ""},
    {"id": "c1", "date": "2024-02-01", "price": 1000, "assetClass": "  cASH ", "currency": "USD"},
    {"name": "Savings", "date": "2024-01-15", "price": -5, "assetClass": "Cash", "enabled": "no"},
    {"name": "Watch", "date": "2024-03-01", "price": 300},
    {"id": "x1", "date": "2024-03-01", "price": null},
    {"id": "x2", "date": "2024-03-01"},
    {"id": "x3", "date": "not a day", "price": 1},
    {"id": "x4", "date": "0001-01-01", "price": 1},
    {"id": "x5", "date": "2024-03-01", "price": "inf"},
    {"id": "x6", "price": 1},
    "not an entry"
  ])";
  expect_rows(parse_manual_assets(list, "Other assets"),
              {
                  {"2024-01-15", "cash", "", "Savings", 0, -5, "EUR", std::nullopt,
                   R"({"apy": 0.0, "manual": true, "manualId": "Savings", "transfer": "deposit"})"},
                  {"2024-02-01", "trade", "MANUAL:a3", "Other asset", 1, -12.5, "EUR", 12.5,
                   R"({"apy": 0.0, "manual": true})"},
                  {"2024-02-01", "cash", "", "Cash", 0, 1000, "USD", std::nullopt,
                   R"({"apy": 0.0, "manual": true, "manualId": "c1", "transfer": "deposit"})"},
                  {"2024-03-01", "trade", "MANUAL:a1", "Flat", 1, -250000, "CZK", 250000,
                   R"({"apy": 0.02, "manual": true})"},
                  {"2024-03-01", "trade", "MANUAL:Watch", "Watch", 1, -300, "EUR", 300,
                   R"({"apy": 0.0, "manual": true})"},
              },
              "manual");
}

TEST(HandEnteredAssets, MarketPositionsBecomeAPurchaseOrAPairDeposit) {
  const std::string list = R"([
    {"id": "m1", "symbol": " VUSA.L ", "name": "", "quantity": 4, "price": 250, "currency": "GBp", "date": "2024-05-02"},
    {"id": "m2", "symbol": "EURUSD=X", "quantity": 1000, "date": "2024-05-01"},
    {"id": "", "symbol": "JPY=X", "name": "Yen", "quantity": "2", "date": "2024-05-01"},
    {"id": "m4", "symbol": "XAUUSD=X", "quantity": 1, "price": 2300, "date": "2024-05-03"},
    {"id": "m5", "symbol": "AAPL", "name": "Apple", "quantity": 3, "price": "170", "date": "2024-05-01"},
    {"id": "m6", "symbol": "SHOP", "quantity": 2, "price": 10, "currency": "gbx", "date": "2024-05-04"},
    {"id": "m7", "symbol": "LOW", "quantity": 1, "price": 5, "currency": "gbp", "date": "2024-05-04"},
    {"id": "n1", "symbol": "AAPL", "quantity": 0, "price": 1, "date": "2024-05-01"},
    {"id": "n2", "symbol": "AAPL", "quantity": -1, "price": 1, "date": "2024-05-01"},
    {"id": "n3", "symbol": "  ", "quantity": 1, "price": 1, "date": "2024-05-01"},
    {"id": "n4", "symbol": "XAUUSD=X", "quantity": 1, "date": "2024-05-01"},
    {"id": "n5", "symbol": "AAPL", "quantity": 1, "price": 1, "date": "2024-05-01", "enabled": false},
    {"id": "n6", "symbol": "AAPL", "quantity": 1e300, "price": 1e300, "date": "2024-05-01"},
    {"id": "n7", "symbol": null, "quantity": 1, "price": 1, "date": "2024-05-01"}
  ])";
  expect_rows(parse_market_assets(list, "Other assets"),
              {
                  {"2024-05-01", "cash", "", "EURUSD=X", 0, 1000, "EUR", std::nullopt,
                   R"({"apy": 0.0, "manual": true, "market": true, "manualId": "m2", "symbol": "EURUSD=X",
                       "transfer": "deposit"})"},
                  {"2024-05-01", "cash", "", "Yen", 0, 2, "USD", std::nullopt,
                   R"({"apy": 0.0, "manual": true, "market": true, "manualId": "JPY=X", "symbol": "JPY=X",
                       "transfer": "deposit"})"},
                  {"2024-05-01", "trade", "AAPL", "Apple", 3, -510, "USD", 170, R"({"market": true})"},
                  {"2024-05-02", "trade", "VUSA.L", "VUSA.L", 4, -10, "GBP", 2.5, R"({"market": true})"},
                  {"2024-05-03", "trade", "XAUUSD=X", "XAUUSD=X", 1, -2300, "USD", 2300, R"({"market": true})"},
                  {"2024-05-04", "trade", "SHOP", "SHOP", 2, -0.2, "GBP", 0.1, R"({"market": true})"},
                  {"2024-05-04", "trade", "LOW", "LOW", 1, -5, "GBP", 5, R"({"market": true})"},
              },
              "market");
}

TEST(HandEnteredAssets, TextThatIsNoListGivesNothingAndEachKindHasItsOwnReader) {
  for (const char* text : {"", "not json", R"({"id": "a1", "price": 1, "date": "2024-01-01"})", "null", "[1, 2]"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_manual_assets(text, "x").empty());
    EXPECT_TRUE(parse_market_assets(text, "x").empty());
  }
  // The ledger hands each synthetic kind to its own reader, and no kind to another format's.
  const std::string manual = R"([{"id": "a1", "name": "Flat", "date": "2024-01-01", "price": 10}])";
  const auto rows = app::txstore::parse_content("manual", manual, "Other assets", std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].instrument_key, "MANUAL:a1");
  EXPECT_TRUE(app::txstore::parse_content("market", manual, "Market-priced", std::nullopt).empty());
  try {
    app::txstore::parse_content("no-such-kind", "Date,Ticker,Type\n2024-01-01,AAPL,DIVIDEND\n", "x", std::nullopt);
    ADD_FAILURE() << "read by another format's reader";
  } catch (const app::parsers::ImportRefused& e) {
    EXPECT_STREQ(e.what(), "No reader is available for statements of kind \"no-such-kind\".");
  }
}

}  // namespace
