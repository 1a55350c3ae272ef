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

constexpr const char* SCHWAB_MSFT =
    "\"Date\",\"Action\",\"Symbol\",\"Description\",\"Quantity\",\"Price\",\"Fees & Comm\",\"Amount\"\n"
    "\"01/16/2024\",\"Buy\",\"MSFT\",\"MICROSOFT CORP\",\"10\",\"$380.00\",\"\",\"-$3,800.00\"\n";

// A quote refresh asks the quote service's batch for the holdings and their rates and prices the
// last day with its answer; a what-if with no symbol is the route's own refusal.
TEST_F(Figures, QuoteRefreshFetchesTheBatchAndWhatIfRefusesPlainly) {
  listing("MSFT", 410, "USD", "MSFT");
  upload(SCHWAB_MSFT, "schwab.csv");
  const Json before = get("/api/divuruvav/summary");
  ASSERT_TRUE(holding(before, "MSFT")) << before.dump();
  EXPECT_DOUBLE_EQ(holding(before, "MSFT")->at("valueEur").get<double>(), 4100.0);

  listing("MSFT", 420, "USD");
  quotes.reset_counts();
  auto refreshed = call("POST", "/api/divuruvav/refresh-quotes");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body.dump();
  EXPECT_EQ(refreshed.body, (Json{{"ok", true}, {"refreshed", true}}));
  EXPECT_GT(quotes.count(FakeQuoteService::Surface::day_bars), 0u);
  const Json after = get("/api/divuruvav/summary");
  const Json* msft = holding(after, "MSFT");
  ASSERT_TRUE(msft) << after.dump();
  EXPECT_DOUBLE_EQ(msft->at("price").get<double>(), 420.0);
  EXPECT_DOUBLE_EQ(msft->at("valueEur").get<double>(), 4200.0);

  auto whatif = call("POST", "/api/divuruvav/whatif", "{}");
  EXPECT_EQ(whatif.status, 400) << whatif.body.dump();
  EXPECT_EQ(whatif.detail(), "symbol is required");
}

// Without the quote service neither route is a server fault: each says market data could not be
// reached.
TEST_F(Figures, QuoteRefreshAndWhatIfWithoutMarketDataAnswer503) {
  refuse_quotes();
  upload(SCHWAB_MSFT, "schwab.csv");
  app::engines::ensure_built();
  for (const auto& [path, body] : {std::pair{"/api/divuruvav/refresh-quotes", ""}, {"/api/divuruvav/whatif", "{}"},
                                   {"/api/divuruvav/whatif", R"({"symbol": "MSFT", "amountEur": 100})"}}) {
    auto r = call("POST", path, body);
    EXPECT_EQ(r.status, 503) << path << " " << body << ": " << r.body.dump();
    EXPECT_EQ(r.detail().rfind("Market data could not be reached", 0), 0u) << r.detail();
  }
}

// ---------------------------------------------------------------- without market data

constexpr const char* REVOLUT_HEADER = "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n";

struct NoMarketCase {
  const char* base;
  double total, cash;
  const char* named;  // the amounts the one warning names, in their own currency
  double aapl_value, asml_value, ulvr_value;
  double asml_invested;
};

class FiguresWithoutMarket : public Figures {
 protected:
  // Three accounts in three currencies, each with a deposit and a purchase, the dollar one with a
  // dividend; the quote service cannot be reached.
  void check(const NoMarketCase& c) {
    refuse_quotes();
    app::engines::set_display_base(c.base);
    upload(std::string(REVOLUT_HEADER) + "2024-03-01,,CASH TOP-UP,,,USD 1000,USD,\n"
                                         "2024-03-05,AAPL,BUY - MARKET,2,USD 170.50,USD 341,USD,\n"
                                         "2024-03-08,AAPL,DIVIDEND,,,USD 1.20,USD,\n",
           "usd.csv");
    upload(std::string(REVOLUT_HEADER) + "2024-03-01,,CASH TOP-UP,,,EUR 500,EUR,\n"
                                         "2024-03-05,ASML,BUY - MARKET,1,EUR 400,EUR 400,EUR,\n",
           "eur.csv");
    upload(std::string(REVOLUT_HEADER) + "2024-03-01,,CASH TOP-UP,,,GBP 300,GBP,\n"
                                         "2024-03-05,ULVR,BUY - MARKET,2,GBP 40,GBP 80,GBP,\n",
           "gbp.csv");
    const Json summary = get("/api/divuruvav/summary");
    EXPECT_EQ(summary.at("baseCurrency"), c.base);
    EXPECT_DOUBLE_EQ(summary.at("totalEur").get<double>(), c.total) << summary.dump();
    EXPECT_DOUBLE_EQ(summary.at("cashEur").get<double>(), c.cash);
    EXPECT_EQ(summary.at("marketUnreachable"), true);

    // One warning says the market could not be reached and names the left-out amounts.
    int naming = 0;
    for (const std::string& w : summary.at("warnings").get<std::vector<std::string>>()) {
      EXPECT_EQ(w.find("unconverted"), std::string::npos) << w;
      EXPECT_EQ(w.find("values shown in EUR"), std::string::npos) << w;
      if (w.rfind("Market data could not be reached", 0) == 0) {
        ++naming;
        EXPECT_NE(w.find(std::string(c.named) + " could not be converted to " + c.base), std::string::npos) << w;
      }
    }
    EXPECT_EQ(naming, 1) << summary.at("warnings").dump();

    // Each holding keeps its quantity and currency; its value is shown only where it converts.
    struct Held {
      const char* key;
      double quantity;
      const char* currency;
      double value;
    } const held[] = {{"UNPRICED:AAPL", 2, "USD", c.aapl_value},
                      {"UNPRICED:ASML", 1, "EUR", c.asml_value},
                      {"UNPRICED:ULVR", 2, "GBP", c.ulvr_value}};
    double sum = 0.0;
    for (const auto& h : held) {
      const Json* row = holding(summary, h.key);
      ASSERT_TRUE(row) << h.key << " in " << summary.at("holdings").dump();
      EXPECT_DOUBLE_EQ(row->at("quantity").get<double>(), h.quantity) << h.key;
      EXPECT_EQ(row->at("currency"), h.currency) << h.key;
      EXPECT_DOUBLE_EQ(row->at("valueEur").get<double>(), h.value) << h.key;
      sum += h.value;
    }
    EXPECT_DOUBLE_EQ(holding(summary, "UNPRICED:ASML")->at("investedEur").get<double>(), c.asml_invested);
    EXPECT_DOUBLE_EQ(sum + c.cash, c.total) << "the total is the sum of what converted, nothing else";

    const Json status = get("/api/divuruvav/build-status");
    EXPECT_EQ(status.at("marketUnreachable"), true) << status.dump();
  }
};

// The quote service cannot be reached: quantities and own-currency amounts still come from the
// statements; figures in the display currency only where no rate is needed; what cannot be
// converted is named in its own currency and added to nothing.
TEST_F(FiguresWithoutMarket, InDollarsEveryAmountIsNamedAndNoneSummed) {
  check({"USD", 0.0, 0.0, "EUR 500.00, GBP 300.00 and USD 1001.20", 0.0, 0.0, 0.0, 0.0});
}

TEST_F(FiguresWithoutMarket, InEurosTheEuroAmountsAloneMakeTheTotal) {
  // 400 EUR held in ASML and 100 EUR of cash.
  check({"EUR", 500.0, 100.0, "GBP 300.00 and USD 1001.20", 0.0, 400.0, 0.0, 400.0});
}

// The statements of the faults above with the quote service unreachable: each holding keeps its
// quantity and own currency, nothing reaches a total, and the one warning names the currency.
TEST_F(Figures, WithoutMarketDataTheStatementsKeepTheirOwnCurrencyFigures) {
  refuse_quotes();
  struct Held {
    const char* key;
    double quantity;
    const char* currency;
  };
  struct Case {
    std::string statement, name;
    std::vector<Held> held;
    const char* named;  // in the one warning
  } const cases[] = {
      // A dollar and a pence price paid from a pound account: 51.20 + 2.55 GBP, not 80 + 255.
      {std::string(T212_HEADER) +
           "Market buy,2024-03-05 14:00:00,US0378331005,AAPL,Apple,1,80,USD,1.5625,,51.20,GBP,,,,,B1\n"
           "Market buy,2024-03-05 15:00:00,GB00B10RZP78,ULVR,Unilever,1,255,GBX,100,,2.55,GBP,,,,,B2\n",
       "t212.csv",
       {{"UNPRICED:US0378331005", 1, "GBP"}, {"UNPRICED:GB00B10RZP78", 1, "GBP"}},
       "GBP 53.75"},
      {"Date;Category;Asset Name;ISIN;Number of Shares;Asset Currency;Currency Rate;Asset Price in CHF;"
       "Cash Flow;Balance\n"
       "2024-03-05T23:30:00+01:00;Portfolio Transaction;CSIF World;CH0000000001;2.5;CHF;1.0;200;-500;500\n"
       "2024-03-06T23:30:00+01:00;Portfolio Transaction;CSIF World;CH0000000001;-0.5;CHF;1.0;220;110;610\n",
       "finpension.csv",
       {{"UNPRICED:CH0000000001", 2, "CHF"}},
       "CHF "},
      {std::string(SCHWAB_MSFT) +
           "\"01/19/2024\",\"Journaled Shares\",\"MSFT\",\"MICROSOFT CORP\",\"-3\",\"$400.00\",\"\",\"\"\n",
       "schwab.csv",
       {{"UNPRICED:MSFT", 7, "USD"}},
       "USD "},
  };
  std::vector<std::string> labels;
  for (const auto& c : cases) labels.push_back(upload(c.statement, c.name));
  const Json summary = get("/api/divuruvav/summary");
  EXPECT_DOUBLE_EQ(summary.at("totalEur").get<double>(), 0.0) << summary.dump();
  EXPECT_DOUBLE_EQ(summary.at("cashEur").get<double>(), 0.0);
  std::string warning;
  for (const std::string& w : summary.at("warnings").get<std::vector<std::string>>())
    if (w.rfind("Market data could not be reached", 0) == 0) warning = w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(warning.find(c.named), std::string::npos) << warning;
    for (const auto& h : c.held) {
      const Json* row = holding(summary, h.key);
      ASSERT_TRUE(row) << h.key << " in " << summary.at("holdings").dump();
      EXPECT_DOUBLE_EQ(row->at("quantity").get<double>(), h.quantity) << h.key;
      EXPECT_EQ(row->at("currency"), h.currency) << h.key;
      EXPECT_DOUBLE_EQ(row->at("valueEur").get<double>(), 0.0) << h.key;
    }
  }
}

}  // namespace
