#include "app/formats/ibkr_statement.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "app/compat/dates.hpp"
#include "app/compat/numbers.hpp"
#include "support/records.hpp"

namespace {

namespace ib = app::formats::ibkr_statement;
using app::parsers::Date;
using qvtest::Want;

constexpr const char* FIRST = "Statement,Header,Field Name,Field Value\n";

std::string statement(const std::string& body) { return FIRST + body; }

Date day(int y, unsigned m, unsigned d) { return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}; }

// Every section the format reads, with a split, an identifier change, a cash takeover, a merger, two
// conversions, transfers between the owner's accounts, and one row for each reason a row is left out.
TEST(IbkrStatement, ReadsTheExampleStatement) {
  const auto text = qvtest::fixture("ibkr_statement.csv");
  ib::IbkrStatement format;
  ASSERT_TRUE(format.detect(app::compat::csv::first_line(text)));
  const std::vector<Want> want = {
      {"2024-01-02", "cash", "", "EUR", 0, 5000.0, "EUR", {}, {}, {},
       R"J({"note": "Electronic Fund Transfer", "transfer": "deposit",
           "importSkips": {"dates": 1, "rows": 1, "assetClass": {"Bonds": 1, "Equity and Index Options": 2}}})J"},
      {"2024-01-05", "cash", "", "EUR", 0, 1000.0, "EUR", {}, {}, {},
       R"J({"transfer": "convert", "note": "EUR.USD", "account": "U1111111"})J"},
      {"2024-01-05", "cash", "", "USD", 0, -1102.0, "USD", {}, {}, {},
       R"J({"transfer": "convert", "note": "EUR.USD", "feeAmt": 2.0, "feeCcy": "USD", "account": "U1111111"})J"},
      {"2024-01-06", "cash", "", "GBP", 0, 500.0, "GBP", {}, {}, {}, R"J({"transfer": "convert", "note": "GBP.USD"})J"},
      {"2024-01-06", "cash", "", "USD", 0, -635.0, "USD", {}, {}, {}, R"J({"transfer": "convert", "note": "GBP.USD"})J"},
      {"2024-01-06", "cash", "", "EUR", 0, -1.5, "EUR", {}, {}, {},
       R"J({"fee": true, "note": "GBP.USD conversion commission"})J"},
      {"2024-01-10", "trade", "US1111111111", "ABC CORP", 10, -1001.0, "USD", {}, 100.0, {},
       R"J({"feeAmt": 1.0, "feeCcy": "USD", "account": "U1111111", "movesCash": true})J"},
      {"2024-01-11", "trade", "US1111111111", "ABC CORP", 10, -1000.0, "USD", {}, 100.0, -0.9,
       R"J({"feeAmt": 0.9, "feeCcy": "EUR", "movesCash": true})J"},
      {"2024-01-31", "cash", "", "USD", 0, -10.0, "USD", {}, {}, {},
       R"J({"note": "Market data fee", "fee": true, "ibkrType": "Other Fees"})J"},
      {"2024-02-01", "trade", "US1111111111", "ABC CORP", 300, 0.0, "USD", {}, {}, {},
       R"J({"note": "ABC(US1111111111) Split 4 for 1 (ABC, ABC CORP, US1111111111)", "account": "U1111111",
           "corporateAction": "Split 4 for 1"})J"},
      {"2024-02-02", "cash", "", "USD", 0, 0.35, "USD", {}, {}, {}, R"J({"note": "Commission rebate", "fee": true})J"},
      {"2024-02-05", "cash", "", "EUR", 0, 3.21, "EUR", {}, {}, {}, R"J({"note": "EUR Credit Interest for Jan-2024"})J"},
      // Dated the day before the identifier change: still the old ISIN.
      {"2024-02-14", "trade", "US2222222222", "XYZ INC", -5, 100.0, "USD", {}, 20.0, {},
       R"J({"account": "U1111111", "movesCash": true})J"},
      {"2024-02-15", "trade", "US2222222222", "XYZ INC", -100, 0.0, "USD", {}, {}, {},
       R"J({"note": "XYZ(US2222222222) CUSIP/ISIN Change to (US3333333333) (XYZ.OLD, XYZ INC, US2222222222)",
           "account": "U1111111", "corporateAction": "CUSIP/ISIN Change to (US3333333333)"})J"},
      {"2024-02-15", "trade", "US3333333333", "XYZ INC NEW", 100, 0.0, "USD", {}, {}, {},
       R"J({"note": "XYZ(US2222222222) CUSIP/ISIN Change to (US3333333333) (XYZ, XYZ INC NEW, US3333333333)",
           "account": "U1111111", "corporateAction": "CUSIP/ISIN Change to (US3333333333)"})J"},
      // The switch day takes the new ISIN.
      {"2024-02-15", "trade", "US3333333333", "XYZ INC NEW", 5, -105.0, "USD", {}, 21.0, {},
       R"J({"account": "U1111111", "movesCash": true})J"},
      {"2024-03-01", "trade", "US4444444444", "TKO", -100, 250.0, "USD", {}, 2.5, {},
       R"J({"note": "TKO(US4444444444) Acquisition for USD 2.5 per share (TKO, TKO CORP, US4444444444)",
           "account": "U1111111", "corporateEvent": "Acquisition for USD 2.5 per share", "movesCash": true})J"},
      {"2024-03-05", "trade", "US5555555555", "MRG", -100, 0.0, "USD", {}, {}, {},
       R"J({"note": "MRG(US5555555555) Merger with NEWCO 1 for 2 (MRG, MRG INC, US5555555555)",
           "account": "U1111111", "corporateAction": "Merger with NEWCO 1 for 2"})J"},
      {"2024-03-05", "cash", "", "MRG", 0, 250.0, "USD", {}, {}, {},
       R"J({"note": "MRG(US5555555555) Merger with NEWCO 1 for 2 (MRG, MRG INC, US5555555555)",
           "account": "U1111111", "corporateAction": "Merger with NEWCO 1 for 2",
           "corporateEvent": "Merger with NEWCO 1 for 2"})J"},
      {"2024-03-05", "trade", "US6666666666", "NEWCO", 50, 0.0, "USD", {}, {}, {},
       R"J({"note": "MRG(US5555555555) Merger with NEWCO 1 for 2 (NEWCO, NEWCO INC, US6666666666)",
           "account": "U1111111", "corporateAction": "Merger with NEWCO 1 for 2"})J"},
      // Account, class and currency written in the wrong order are put back under their names.
      {"2024-03-10", "trade", "US1111111111", "ABC CORP", -100, 0.0, "USD", {}, {}, {},
       R"J({"transfer": "out", "xferType": "Internal", "note": "ABC", "account": "U1111111",
           "xferAccount": "U2222222", "marketValue": 350.5, "xferPair": "units|ABC|100.0|U1111111|U2222222"})J"},
      {"2024-03-12", "trade", "US2468135791", "DEF HOLDINGS", 1250, 0.0, "USD", {}, {}, {},
       R"J({"transfer": "in", "xferType": "ACATS", "note": "DEF", "account": "U1111111",
           "xferCompany": "Other Broker", "marketValue": 0.0})J"},
      {"2024-03-20", "dividend", "US1111111111", "ABC", 0, 83.0, "USD", {}, {}, {},
       R"J({"note": "ABC(US1111111111) Cash Dividend USD 0.83 per Share (Ordinary Dividend)",
           "perShareCurrency": "USD", "perShare": 0.83})J"},
      // Tax kept back from the payment lowers the instrument's dividends; it is no fee.
      {"2024-03-20", "dividend", "US1111111111", "ABC", 0, -12.45, "USD", {}, {}, {},
       R"J({"note": "ABC(US1111111111) Cash Dividend USD 0.83 per Share - US Tax", "tax": true,
           "whtCurrency": "USD", "whtRate": 0.83})J"},
      // A CUSIP in the description: the key comes from the instrument table.
      {"2024-03-21", "dividend", "US2468135791", "DEF", 0, 125.0, "USD", {}, {}, {},
       R"J({"note": "DEF(246813579) Cash Dividend USD 0.10 per Share (Ordinary Dividend)",
           "perShareCurrency": "USD", "perShare": 0.1})J"},
      {"2024-03-22", "cash", "", "USD", 0, 1.5, "USD", {}, {}, {}, R"J({"note": "Bonus distribution", "income": true})J"},
      {"2024-03-25", "cash", "", "EUR", 0, -500.0, "EUR", {}, {}, {},
       R"J({"note": "Transfer to u2222222", "transfer": "withdrawal", "xferPair": "cash|EUR|500.0|U2222222"})J"},
  };
  qvtest::expect_records(format.parse(text, "acct"), want, "acct");
}

// The second account's statement gives both legs of each movement the same key.
TEST(IbkrStatement, OtherAccountGivesTheSameKeys) {
  const auto text = statement(
      "Account Information,Header,Field Name,Field Value\n"
      "Account Information,Data,Account,U2222222\n"
      "Transfers,Header,Asset Category,Currency,Symbol,Date,Type,Direction,Xfer Company,Xfer Account,Qty,Market Value\n"
      "Transfers,Data,Stocks,USD,ABC,2024-03-10,Internal,In,--,U1111111,-100,350.5\n"
      "Deposits & Withdrawals,Header,Currency,Settle Date,Date,Description,Amount\n"
      "Deposits & Withdrawals,Data,EUR,,2024-03-25,Transfer from account U1111111,500\n"
      "Deposits & Withdrawals,Data,EUR,2024-03-26,,Deposit,0\n");
  const auto txs = ib::parse_ibkr_statement(text, "b");
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0].quantity, 100.0);
  EXPECT_EQ(txs[0].raw["transfer"], "in");
  EXPECT_EQ(txs[0].raw["xferPair"], "units|ABC|100.0|U1111111|U2222222");
  EXPECT_EQ(txs[1].raw["xferPair"], "cash|EUR|500.0|U2222222");
  EXPECT_EQ(txs[1].raw["transfer"], "deposit");
  EXPECT_EQ(txs[2].raw["transfer"], "deposit");  // zero is a deposit
  EXPECT_FALSE(txs[2].raw.contains("xferPair"));
}

TEST(IbkrStatement, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"Statement,Header,Field Name,Field Value", true},
      {"\xEF\xBB\xBF\"Statement\",\"Header\",\"Field Name\",\"Field Value\"\r\n", true},
      {"Statement;Header;Field Name;Field Value", true},
      {"Statement,Header,Field Name,Field Value,", false},
      {"Statement,Header,Field Name", false},
      {"Statement,Header,Name,Value", false},
  };
  ib::IbkrStatement format;
  for (const auto& c : cases) EXPECT_EQ(format.detect(c.line), c.want) << c.line;
}

TEST(IbkrStatement, RefusalsAndErrors) {
  const std::string tail =
      " has no trades, dividends, fees, deposits or transfers to import. Download the Activity statement instead: "
      "Performance & Reports \u2192 Statements \u2192 Activity, format CSV.";
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"Statement,Data,Title,Activity Statement\nAccount Information,Header,Field Name,Field Value\n"
       "Open Positions,Header,Symbol,Quantity\nOpen Positions,Data,ABC,1\n",
       "This IBKR statement (Activity Statement)" + tail},
      {"Statement,Data,Period,2024\nNet Asset Value,Header,Total\n", "This IBKR statement" + tail},
      {"", "This IBKR statement" + tail},
  };
  for (const auto& c : cases) {
    try {
      ib::parse_ibkr_statement(statement(c.body));
      ADD_FAILURE() << "not refused: " << c.body;
    } catch (const app::parsers::ImportRefused& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // An importable section without rows is no refusal.
  EXPECT_TRUE(ib::parse_ibkr_statement(statement("Fees,Header,Currency,Date,Description,Amount\n")).empty());

  std::string bad = "Interest,Header,Currency,Date,Description,Amount\n";
  for (int i = 0; i < 7; ++i) bad += "Interest,Data,EUR,someday,Interest,1\n";
  try {
    ib::parse_ibkr_statement(statement(bad));
    ADD_FAILURE() << "no error";
  } catch (const app::parsers::ImportRefused&) {
    ADD_FAILURE() << "refused instead of failing";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "none of the 7 dated rows had a readable date");
  }
  const auto txs = ib::parse_ibkr_statement(statement(bad + "Interest,Data,EUR,2024-01-01,Interest,1\n"));
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].raw["importSkips"].dump(), R"J({"dates":7})J");
}

// Cutting into blocks and pairing rows with their header.
TEST(IbkrStatement, BlocksAndRows) {
  const auto text = statement(
      "Interest,Data,EUR,2024-01-01,orphan,1\n"
      "Interest,Header,Currency,Date,Description,Amount\n"
      "Fees,Header,Subtitle,Currency,Date,Description,Amount\n"
      "Interest,Data,EUR,2024-01-02,trailing empties,2,,\n"
      "Interest,Data,EUR,2024-01-03,cell beyond,3,x\n"
      "Interest,Data,EUR,2024-01-04\n"
      "Interest,Notes,EUR,2024-01-05,other type,5\n"
      "Interest,Data,Total,,,6\n"
      "Interest,Header,Amount,Currency,Date\n"
      "Interest,Data,7,USD,2024-01-07\n");
  const auto b = ib::blocks(text);
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[1].section, "Interest");
  EXPECT_EQ(b[1].rows.size(), 4u);  // the orphan and the other row type are dropped
  EXPECT_EQ(b[3].header, (std::vector<std::string>{"Amount", "Currency", "Date"}));
  const auto txs = ib::parse_ibkr_statement(text);
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0].amount, 2.0);
  EXPECT_EQ(txs[0].raw["importSkips"].dump(), R"J({"rows":2})J");  // the cell beyond, the short row's amount
  EXPECT_EQ(txs[1].amount, 7.0);
  EXPECT_EQ(txs[1].currency, "USD");
}

TEST(IbkrStatement, InstrumentTable) {
  const auto text = statement(
      "Financial Instrument Information,Header,Symbol,Description,Security ID,Listing Exch\n"
      "Financial Instrument Information,Data,\"OLD.OLD, OLD\",Old line,US0000000AA1,NYSE\n"
      "Financial Instrument Information,Data,OLD,New line,US0000000BB2,NYSE\n"
      "Financial Instrument Information,Data,\" , ,\",Nothing,US0000000CC3,NYSE\n"
      "Financial Instrument Information,Data,NOID,,,\n"
      "Financial Instrument Information,Data,NOID,No id,,\n"
      "Financial Instrument Information,Data,TRI,A,US0000000011,NYSE\n"
      "Financial Instrument Information,Data,TRI,B,US0000000022,NYSE\n"
      "Financial Instrument Information,Data,TRI,C,US0000000033,NYSE\n");
  ib::Instruments t(ib::blocks(text));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(t.lookup("OLD.OLD"), (P{"US0000000AA1", "Old line"}));
  EXPECT_EQ(t.lookup("OLD"), (P{"US0000000BB2", "New line"}));  // the current row wins
  EXPECT_EQ(t.lookup("NOID"), (P{"NOID", "No id"}));
  EXPECT_EQ(t.lookup("NONE"), (P{"NONE", "NONE"}));
  EXPECT_EQ(t.lookup("TRI", day(2024, 1, 1)).first, "US0000000011");  // no switch: the first current
  t.note_switch("US0000000011", "US0000000022", day(2024, 2, 1));
  t.note_switch("US0000000011", "US0000000022", day(2024, 5, 1));  // the first date stays
  t.note_switch("US0000000022", "US0000000033", day(2024, 3, 1));
  t.note_switch("US0000000033", "US0000000033", day(2024, 1, 1));
  t.note_switch("", "US0000000033", day(2024, 1, 1));
  EXPECT_EQ(t.lookup("TRI", day(2024, 1, 31)).first, "US0000000011");
  EXPECT_EQ(t.lookup("TRI", day(2024, 2, 1)).first, "US0000000022");
  EXPECT_EQ(t.lookup("TRI", day(2024, 6, 1)).first, "US0000000022");  // the first switch decides
  EXPECT_EQ(t.lookup("TRI").first, "US0000000011");
  EXPECT_EQ(t.name("US0000000BB2", "fb"), "New line");
  EXPECT_EQ(t.name("XX", "fb"), "fb");
  EXPECT_EQ(t.name("", "fb"), "No id");
}

TEST(IbkrStatement, IdentifiersAndPairKeys) {
  struct Case {
    const char* id;
    const char* venue;
    const char* want;
  };
  const Case cases[] = {
      {" us0378331009 ", "", "US0378331009"},  {"US037833100X", "NYSE", ""},
      {"246813579", " nasdaq ", "US2468135791"}, {"246813579", "TSE", "CA2468135793"},
      {"246813579", "LSE", ""},                 {"246813579", "", ""},
      {"24681357", "NASDAQ", ""},               {"A46813579", "NASDAQ", ""},
      {"2468135791", "NASDAQ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ib::isin(c.id, c.venue), c.want) << c.id << " " << c.venue;
  const double numbers[] = {100.0, 0.5, 3.0, 1e-05, 1.5e-05, 1e16, 0.0001};
  const char* texts[] = {"100.0", "0.5", "3.0", "1e-05", "1.5e-05", "1e+16", "0.0001"};
  for (std::size_t i = 0; i < std::size(numbers); ++i)
    EXPECT_EQ(ib::pair_key({"units", "A|B", app::compat::numbers::repr(numbers[i])}),
              std::string("units|A|B|") + texts[i]);
}

// Which rows of a trades block are read, and where a commission goes.
TEST(IbkrStatement, TradesCommissionsAndConversions) {
  const auto text = statement(
      "Trades,Header,DataDiscriminator,Asset Category,Currency,Symbol,Date/Time,Quantity,T. Price,Proceeds,"
      "Comm/Fee,Comm in EUR\n"
      "Trades,Data,Order,Stocks,USD,ABC,2024-01-10,10,100,-1000,-1,-5\n"
      "Trades,Data,ClosedLot,Stocks,USD,ABC,2024-01-10,10,100,-1000,-1,-5\n"
      "Trades,Data,Order,Stocks,USD,ABC,2024-01-11,0,100,0,0,0\n"
      "Trades,Data,Order,Stocks,USD,ABC,2024-01-11,1,,0,0,0\n"
      "Trades,Data,Order,Stocks,USD,ABC,2024-01-11,1,0,0,0,0\n"
      "Trades,Data,Order,Stocks,,ABC,2024-01-12,1,10,0,-1,0\n"
      "Trades,Data,Order,Forex,USD,EURUSD,2024-01-13,1000,1.1,-1100,-2,0\n"
      "Trades,Data,Order,Forex,USD,EUR.USD,2024-01-13,0,1.1,-1100,-2,0\n"
      "Trades,Data,Order,Forex,USD,EUR.USD,never,1000,1.1,-1100,-2,0\n"
      "Trades,Data,Order,,USD,X,2024-01-13,1,1,1,0,0\n"
      "Trades,Header,Asset Category,Currency,Symbol,Date/Time,Quantity,T. Price,Proceeds,Comm in EUR,Account\n"
      "Trades,Data,Forex,USD,EUR.USD,2024-01-14,1000,1.1,-1100,-2,U1\n"
      "Trades,Data,Stocks,USD,ABC,2024-01-15,-5,20,100,,U1\n"
      "Trades,Header,Asset Category,Currency,Symbol,Date/Time,Quantity,T. Price,Proceeds,Comm in\n"
      "Trades,Data,Stocks,USD,ABC,2024-01-16,10,100,-1000,-1\n");
  const auto txs = ib::parse_ibkr_statement(text);
  ASSERT_EQ(txs.size(), 7u);
  // Comm/Fee is the first commission column: the row's own currency, no fixed one.
  EXPECT_EQ(txs[0].amount, -1001.0);
  EXPECT_EQ(txs[0].fee_eur, std::nullopt);
  EXPECT_EQ(txs[1].price, 0.0);
  EXPECT_EQ(txs[1].amount, 0.0);
  // No currency: commission counted in (both are nothing), no fee keys.
  EXPECT_EQ(txs[2].currency, std::nullopt);
  EXPECT_EQ(txs[2].amount, -11.0);
  EXPECT_EQ(txs[2].raw.dump(), R"J({"movesCash":true})J");
  EXPECT_EQ(txs[3].name, "EUR");
  EXPECT_EQ(txs[3].amount, 998.0);
  EXPECT_EQ(txs[3].raw.dump(), R"J({"transfer":"convert","note":"EUR.USD","feeAmt":2.0,"feeCcy":"EUR","account":"U1"})J");
  EXPECT_EQ(txs[4].amount, -1100.0);
  EXPECT_EQ(txs[4].raw.dump(), R"J({"transfer":"convert","note":"EUR.USD","account":"U1"})J");
  EXPECT_EQ(txs[5].amount, 100.0);
  EXPECT_EQ(txs[5].raw.dump(), R"J({"account":"U1","movesCash":true})J");
  // "Comm in" with nothing after it fixes no currency: the row's own.
  EXPECT_EQ(txs[6].amount, -1001.0);
  EXPECT_EQ(txs[6].raw.dump(), R"J({"feeAmt":1.0,"feeCcy":"USD","movesCash":true})J");
  // Quantity 0, no price, a pair without ".", a conversion of nothing; an undated conversion; the
  // blank class. The "ClosedLot" row is neither an order nor a fill and is not counted.
  const auto& skips = txs[0].raw["importSkips"];
  EXPECT_EQ(skips.dump(), R"J({"dates":1,"rows":4,"assetClass":{"(blank)":1}})J");
}

}  // namespace
