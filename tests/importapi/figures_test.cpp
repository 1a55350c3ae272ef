// What small literal statements say, read back through upload, build and the route that shows it,
// with exact prices and fixed rates from the fake quote service.
#include <gtest/gtest.h>

#include "importapi/figures_fixture.hpp"

namespace {

using namespace importapi;

constexpr const char* T212_HEADER =
    "Action,Time,ISIN,Ticker,Name,No. of shares,Price / share,Currency (Price / share),Exchange rate,Result,Total,"
    "Currency (Total),Withholding tax,Currency (Withholding tax),Currency conversion fee,"
    "Currency (Currency conversion fee),ID\n";

// A pound account buying a dollar share at 80 USD and a London share at 255 pence: the trade log
// compares each price with today's close in the listing's own currency.
TEST_F(Figures, TradeLogComparesTradingPricesInTheirOwnCurrency) {
  listing("AAPL", 96.72, "USD", "US0378331005");
  listing("ULVR.L", 284.835, "GBp", "GB00B10RZP78");
  upload(std::string(T212_HEADER) +
             "Deposit,2024-03-01 09:00:00,,,,,,,,,500,GBP,,,,,D1\n"
             "Market buy,2024-03-05 14:00:00,US0378331005,AAPL,Apple,1,80,USD,1.5625,,51.20,GBP,,,,,B1\n"
             "Market buy,2024-03-05 15:00:00,GB00B10RZP78,ULVR,Unilever,1,255,GBX,100,,2.55,GBP,,,,,B2\n",
         "t212.csv");
  const Json log = get("/api/divuruvav/trades");
  struct Want {
    const char* key;
    double price;
    const char* currency;
    double change_pct;
  } const wants[] = {
      {"AAPL", 80, "GBP", 0.209},      // 96.72 / 80 - 1
      {"ULVR.L", 255, "GBP", 0.117},   // 284.835 / 255 - 1
  };
  ASSERT_EQ(log.at("trades").size(), std::size(wants)) << log.dump();
  for (const auto& w : wants) {
    const Json* row = nullptr;
    for (const Json& r : log.at("trades"))
      if (r.value("key", std::string()) == w.key) row = &r;
    ASSERT_TRUE(row) << w.key << " in " << log.dump();
    EXPECT_DOUBLE_EQ(row->at("price").get<double>(), w.price) << w.key;
    EXPECT_EQ(row->at("currency"), w.currency) << w.key;
    ASSERT_TRUE(row->contains("changePct")) << row->dump();
    EXPECT_NEAR(row->at("changePct").get<double>(), w.change_pct, 1e-6) << w.key;
  }
}

// finpension writes its own trades as "Portfolio Transaction": both are booked, none skipped.
TEST_F(Figures, FinpensionPortfolioTransactionsAreBooked) {
  upload("Date;Category;Asset Name;ISIN;Number of Shares;Asset Currency;Currency Rate;Asset Price in CHF;"
         "Cash Flow;Balance\n"
         "2024-03-01T10:00:00+01:00;Deposit;;;;;;;1000;1000\n"
         "2024-03-05T23:30:00+01:00;Portfolio Transaction;CSIF World;CH0000000001;2.5;CHF;1.0;200;-500;500\n"
         "2024-03-06T23:30:00+01:00;Portfolio Transaction;CSIF World;CH0000000001;-0.5;CHF;1.0;220;110;610\n",
         "finpension.csv");
  const Json summary = get("/api/divuruvav/summary");
  for (const std::string& w : summary.at("warnings").get<std::vector<std::string>>())
    EXPECT_EQ(w.find("unrecognised type"), std::string::npos) << w;
  ASSERT_EQ(summary.at("holdings").size(), 1u) << summary.dump();
  const Json& h = summary.at("holdings")[0];
  EXPECT_DOUBLE_EQ(h.at("quantity").get<double>(), 2.0);
  // 500 CHF at 0.9 per euro, shown in the owner's US dollars at 1.25 per euro.
  EXPECT_DOUBLE_EQ(h.at("investedEur").get<double>(), 694.44);
}

// The repository's Schwab export begins with its title line and a blank line before the header;
// MSFT bought 10.5 and journaled out 3 is held as 7.5 shares worth 7.5 x 410 US dollars.
TEST_F(Figures, SchwabExportWithTitleLineAndJournaledShares) {
  listing("MSFT", 410, "USD", "MSFT");
  const std::string label = upload(
      "\"Transactions  for account XXXX-1234 as of 01/31/2024\"\n"
      "\n"
      "\"Date\",\"Action\",\"Symbol\",\"Description\",\"Quantity\",\"Price\",\"Fees & Comm\",\"Amount\"\n"
      "\"01/10/2024\",\"Wire Funds Received\",\"\",\"WIRE IN\",\"\",\"\",\"\",\"$5,000.00\"\n"
      "\"01/16/2024\",\"Buy\",\"MSFT\",\"MICROSOFT CORP\",\"10.5\",\"$380.00\",\"\",\"-$3,990.00\"\n"
      "\"01/19/2024\",\"Journaled Shares\",\"MSFT\",\"MICROSOFT CORP\",\"-3\",\"$400.00\",\"\",\"\"\n"
      "\"Transactions Total\",\"\",\"\",\"\",\"\",\"\",\"\",\"$1,010.00\"\n",
      "schwab.csv");
  ASSERT_FALSE(label.empty());
  const Json summary = get("/api/divuruvav/summary");
  const Json* msft = holding(summary, "MSFT");
  ASSERT_TRUE(msft) << summary.dump();
  struct Want {
    const char* field;
    double value;
  } const wants[] = {
      {"quantity", 7.5},
      {"price", 410},
      {"valueEur", 3075.0},  // 7.5 x 410, the display currency being US dollars
  };
  for (const auto& w : wants) EXPECT_DOUBLE_EQ(msft->at(w.field).get<double>(), w.value) << w.field;
}

}  // namespace
