// What small literal statements book, seen through the routes that show it: each statement is
// uploaded over HTTP, the owner's engine is built with prices and exchange rates from the fake quote
// service (flat closes, so every figure below is exact), and the portfolio routes are read back.
//
// Rates: 1 EUR = 1.25 USD = 0.80 GBP. Display currency EUR.
#include <gtest/gtest.h>

#include "app/routers/divuruvav_api.hpp"
#include "importapi/quoted.hpp"

namespace {

using namespace importapi;
using Json = nlohmann::ordered_json;

class StatementFigures : public QuotedEngine {
 protected:
  void SetUp() override {
    QuotedEngine::SetUp();
    const auto first = app::series::make_day(2023, 1, 2);
    const std::pair<const char*, std::pair<double, const char*>> flat[] = {
        {"EURUSD=X", {1.25, "USD"}}, {"USDEUR=X", {0.8, "EUR"}},     {"EURGBP=X", {0.8, "GBP"}},
        {"GBPEUR=X", {1.25, "EUR"}}, {"BTC-EUR", {50000, "EUR"}},    {"BTC-USD", {62500, "USD"}},
        {"KO", {60, "USD"}},         {"AAPL", {100, "USD"}},
    };
    for (const auto& [symbol, how] : flat) quotes.set_chart(symbol, weekday_closes(first, how.first, how.second));
    listed("US1912161007", "KO", "NYQ");
    listed("KO", "KO", "NYQ");
    listed("AAPL", "AAPL", "NMS");
    // The local owner's engine outlives a test: its display currency is set here and put back after.
    base_before = app::engines::display_base();
    app::engines::set_display_base("EUR");
  }
  void TearDown() override {
    app::engines::set_display_base(base_before);
    QuotedEngine::TearDown();
  }
  void adjust(app::engines::Seams& seams) override {
    seams.saved_base = [] { return std::string("EUR"); };  // the owner's display currency
  }
  // Builds the owner's engine over what was uploaded.
  static void build() { app::engines::ensure_built(); }

  // Uploads one statement and returns the account label it was filed under.
  std::string upload(const std::string& bytes, const std::string& name) {
    const auto r = http.upload(bytes, name);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("label", "");
  }
  Json get(const std::string& path) {
    const auto r = http.call("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.dump();
    return r.body;
  }

  Served http{[](app::web::App& a) { app::web::include_flat(a, app::routers::divuruvav_api::router()); }};
  std::string base_before;
};

struct Figure {
  const char* key;
  double want;
};

void expect_figures(const Json& answer, std::initializer_list<Figure> figures, const std::string& route) {
  for (const auto& f : figures) {
    ASSERT_TRUE(answer.contains(f.key) && answer[f.key].is_number()) << route << " " << f.key << ": " << answer.dump();
    EXPECT_NEAR(answer[f.key].get<double>(), f.want, 0.005) << route << " " << f.key;
  }
}

// A Kraken ledger's money paid in and taken out, and the fees on trades and withdrawals.
TEST_F(StatementFigures, KrakenDepositsAreDepositsAndATradesPayingLegIsNoFee) {
  const std::string label = upload(
      "\"txid\",\"refid\",\"time\",\"type\",\"subtype\",\"aclass\",\"subclass\",\"asset\",\"wallet\",\"amount\","
      "\"fee\",\"balance\"\n"
      "\"L1\",\"R0\",\"2024-01-02 10:00:00\",\"deposit\",\"\",\"currency\",\"fiat\",\"ZEUR\",\"spot\",1000.0000,0.0000,1000\n"
      "\"L2\",\"R1\",\"2024-01-03 11:00:00\",\"trade\",\"\",\"currency\",\"fiat\",\"ZEUR\",\"spot\",-500.0000,0.8000,499.2\n"
      "\"L3\",\"R1\",\"2024-01-03 11:00:00\",\"trade\",\"\",\"currency\",\"crypto\",\"XXBT\",\"spot\",0.0100000000,0,0.01\n"
      "\"L4\",\"R2\",\"2024-01-04 09:00:00\",\"withdrawal\",\"\",\"currency\",\"fiat\",\"ZEUR\",\"spot\",-200.0000,1.0000,"
      "298.2\n",
      "kraken ledger.csv");
  build();
  // Cash: 1000 - 500.80 - 201 = 298.20; the coin: 0.01 x 50,000 = 500.
  expect_figures(get("/api/divuruvav/contributions"),
                 {{"value", 798.20},
                  {"cash", 298.20},
                  {"deposits", 1000.00},
                  {"withdrawals", 200.00},
                  {"netDeposits", 800.00},
                  {"feesCash", 1.80},
                  {"dividends", 0.0}},
                 "contributions");
  expect_figures(get("/api/divuruvav/summary")["sourceStats"][label], {{"feesPaid", 1.80}}, "summary");

  // Both movements show on the money-flow timeline, as money in and out of the account.
  const Json days = get("/api/divuruvav/flow-days")["days"];
  struct Want {
    const char* date;
    const char* dir;
    double value;
  };
  const Want want[] = {{"2024-01-02", "in", 1000.0}, {"2024-01-04", "out", -201.0}};
  ASSERT_EQ(days.size(), std::size(want)) << days.dump();
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(days[i]["date"], want[i].date);
    EXPECT_EQ(days[i]["kind"], "transfer");
    ASSERT_EQ(days[i]["items"].size(), 1u) << days[i].dump();
    EXPECT_EQ(days[i]["items"][0]["dir"], want[i].dir);
    EXPECT_NEAR(days[i]["items"][0]["value"].get<double>(), want[i].value, 0.005);
  }
}

// A Revolut cash withdrawal whose amount is written without a sign takes money out.
TEST_F(StatementFigures, RevolutUnsignedCashWithdrawalTakesMoneyOut) {
  const std::string label = upload(
      "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n"
      "2024-01-02T10:00:00.000Z,,CASH TOP-UP,,,USD 850,USD,1.25\n"
      "2024-01-03T14:00:00.000Z,AAPL,BUY - MARKET,1,USD 100,USD 100,USD,1.25\n"
      "2024-01-05T10:00:00.000Z,,CASH WITHDRAWAL,,,USD 200,USD,1.25\n",
      "revolut.csv");
  build();
  // USD 850 - 100 - 200 = 550 = EUR 440; one share at USD 100 = EUR 80.
  const Json summary = get("/api/divuruvav/summary");
  expect_figures(summary, {{"cashEur", 440.00}, {"totalEur", 520.00}}, "summary");
  expect_figures(summary["cashBySource"], {{label.c_str(), 440.00}}, "summary cashBySource");
  expect_figures(get("/api/divuruvav/contributions"),
                 {{"deposits", 680.00}, {"withdrawals", 160.00}, {"netDeposits", 520.00}}, "contributions");
}

// An IBKR activity statement keeps the account's cash; withholding tax lowers the dividends it was
// kept from and is no fee.
TEST_F(StatementFigures, IbkrActivityStatementKeepsCashAndNetsWithholding) {
  const std::string label = upload(
      "Statement,Header,Field Name,Field Value\n"
      "Statement,Data,Title,Activity Statement\n"
      "Account Information,Header,Field Name,Field Value\n"
      "Account Information,Data,Account,U7654321\n"
      "Financial Instrument Information,Header,Asset Category,Symbol,Description,Conid,Security ID,Listing Exch,"
      "Multiplier,Type\n"
      "Financial Instrument Information,Data,Stocks,KO,COCA-COLA CO,1,US1912161007,NYSE,1,COMMON\n"
      "Deposits & Withdrawals,Header,Currency,Settle Date,Description,Amount\n"
      "Deposits & Withdrawals,Data,USD,2024-01-02,Electronic Fund Transfer,2000\n"
      "Trades,Header,DataDiscriminator,Asset Category,Currency,Symbol,Date/Time,Quantity,T. Price,Proceeds,Comm/Fee\n"
      "Trades,Data,Order,Stocks,USD,KO,\"2024-01-03, 10:00:00\",10,60,-600,-1\n"
      "Fees,Header,Subtitle,Currency,Date,Description,Amount\n"
      "Fees,Data,Other Fees,USD,2024-02-01,Market data fee,-10\n"
      "Dividends,Header,Currency,Date,Description,Amount\n"
      "Dividends,Data,USD,2024-04-01,KO(US1912161007) Cash Dividend USD 0.50 per Share (Ordinary Dividend),5\n"
      "Withholding Tax,Header,Currency,Date,Description,Amount,Code\n"
      "Withholding Tax,Data,USD,2024-04-01,KO(US1912161007) Cash Dividend USD 0.50 per Share - US Tax,-0.75,\n",
      "activity.csv");
  build();
  // Cash: USD 2000 - 601 - 10 + 5 - 0.75 = 1393.25 = EUR 1114.60; ten shares at USD 60 = EUR 480.
  const Json summary = get("/api/divuruvav/summary");
  expect_figures(summary, {{"cashEur", 1114.60}, {"totalEur", 1594.60}}, "summary");
  expect_figures(summary["cashBySource"], {{label.c_str(), 1114.60}}, "summary cashBySource");
  // Fees: the commission (USD 1) and the market data fee (USD 10); the tax is none of them.
  expect_figures(summary["sourceStats"][label], {{"feesPaid", 8.80}}, "summary sourceStats");
  // Dividends are what arrived in cash: USD 5 - 0.75 = 4.25 = EUR 3.40.
  const Json dividends = get("/api/divuruvav/dividends");
  expect_figures(dividends, {{"totalEur", 3.40}}, "dividends");
  ASSERT_FALSE(dividends["holdings"].empty()) << dividends.dump();
  EXPECT_EQ(dividends["holdings"][0]["payments"], 1) << "the tax is no payment of its own";
  expect_figures(dividends["holdings"][0], {{"receivedEur", 3.40}}, "dividends holdings");
  expect_figures(get("/api/divuruvav/contributions"),
                 {{"value", 1594.60}, {"deposits", 1600.00}, {"dividends", 3.40}, {"feesCash", 8.80}},
                 "contributions");
}

// A Trading 212 history keeps the account's cash; its dividends are net of the tax kept back, which
// is no fee; the rows of a stock distribution and a transfer out, written further right than their
// header in real exports, book their shares.
TEST_F(StatementFigures, Trading212KeepsCashNetDividendsAndShiftedShareRows) {
  const std::string label = upload(
      "Action,Time,ISIN,Ticker,Name,No. of shares,Price / share,Currency (Price / share),Exchange rate,Result,Total,"
      "Currency (Total),Withholding tax,Currency (Withholding tax),Currency conversion fee,"
      "Currency (Currency conversion fee),ID\n"
      "Deposit,2024-01-02 09:00:00,,,,,,,,,1000,GBP,,,,,D1\n"
      "Market buy,2024-01-03 15:00:00,US1912161007,KO,Coca-Cola,10,60,USD,1.25,,480.72,GBP,,,0.72,GBP,B1\n"
      "Dividend (Ordinary),2024-04-01 10:00:00,US1912161007,KO,Coca-Cola,10,0.50,USD,1.25,,3.60,GBP,0.75,USD,,,V1\n"
      "Stock distribution,2024-05-02 00:00:00,US1912161007,KO,Coca-Cola,,,2,,,,,96.00,GBP,,,\n"
      "Transfer out,2024-06-03 00:00:00,US1912161007,KO,Coca-Cola,,,5,,,,,240.00,GBP,,,\n",
      "from_2024-01-01_to_2024-12-31.csv");
  build();
  // Cash: GBP 1000 - 480.72 + 3.60 = 522.88 = EUR 653.60; 10 + 2 - 5 = 7 shares at USD 60 = EUR 336.
  const Json summary = get("/api/divuruvav/summary");
  expect_figures(summary, {{"cashEur", 653.60}, {"totalEur", 989.60}}, "summary");
  expect_figures(summary["cashBySource"], {{label.c_str(), 653.60}}, "summary cashBySource");
  // Fees: the conversion fee alone (GBP 0.72); the tax and the shifted cells are none.
  expect_figures(summary["sourceStats"][label], {{"feesPaid", 0.90}}, "summary sourceStats");
  ASSERT_EQ(summary["holdings"].size(), 1u) << summary["holdings"].dump();
  expect_figures(summary["holdings"][0], {{"quantity", 7.0}, {"valueEur", 336.00}}, "summary holdings");
  expect_figures(get("/api/divuruvav/dividends"), {{"totalEur", 4.50}}, "dividends");
  expect_figures(get("/api/divuruvav/contributions"),
                 {{"deposits", 1250.00}, {"dividends", 4.50}, {"feesCash", 0.90}, {"transfersOut", 240.00}},
                 "contributions");
}

// An XTB cash operations report holds every movement of the account's cash: it keeps that cash.
TEST_F(StatementFigures, XtbCashOperationsKeepTheCash) {
  const std::string label = upload(
      "ID;Type;Time;Symbol;Comment;Amount\n"
      "1;Deposit;02.01.2024 10:00:00;;;1000\n"
      "2;Stocks/ETF purchase;03.01.2024 15:00:00;KO.US;OPEN BUY 10 @ 60.00;-480\n"
      "3;Dividend;01.04.2024 10:00:00;KO.US;KO.US USD 0.5000/ SHR;4\n"
      "4;Withholding tax;01.04.2024 10:00:00;KO.US;KO.US USD WHT 15%;-0.6\n",
      "xtb cash operations.csv");
  build();
  // Cash: EUR 1000 - 480 + 4 - 0.60 = 523.40; ten shares at USD 60 = EUR 480.
  const Json summary = get("/api/divuruvav/summary");
  expect_figures(summary, {{"cashEur", 523.40}, {"totalEur", 1003.40}}, "summary");
  expect_figures(summary["cashBySource"], {{label.c_str(), 523.40}}, "summary cashBySource");
  expect_figures(get("/api/divuruvav/dividends"), {{"totalEur", 3.40}}, "dividends");
}

}  // namespace
