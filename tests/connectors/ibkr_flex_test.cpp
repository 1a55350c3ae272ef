// The IBKR Flex connector: its date readers against their tables, the statement value readers, the
// trade, restatement and forex rules, the cash rule table, one fixture of two statements holding
// every section with its expected rows, and the web-service exchange against a local fake (polling
// on the injected clock, error codes, HTML answers, a statement Url that would leave the service).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/connectors/connectors.hpp"
#include "app/connectors/ibkr_flex.hpp"
#include "app/core/logging.hpp"
#include "fakes/fake_flex.hpp"
#include "fakes/recording_clock.hpp"

namespace {

namespace fx = app::connectors::ibkr_flex;
using app::connectors::ConnectorError;
using app::connectors::Json;
using qvtest::Reply;

const std::string TOKEN = "394802371095737413520971";
const Json N = nullptr;

// One element parsed from XML text; the document lives as long as the holder.
struct Doc {
  explicit Doc(const std::string& xml) { doc.load_string(xml.c_str()); }
  pugi::xml_node el() const { return doc.document_element(); }
  pugi::xml_document doc;
};

std::vector<Json> parse_trades(const std::string& trades_xml, long* undated = nullptr) {
  Doc d("<FlexStatement><Trades>" + trades_xml + "</Trades></FlexStatement>");
  std::vector<Json> out;
  const long u = fx::IbkrFlexConnector()._trades(d.el(), out, true);
  if (undated) *undated = u;
  return out;
}

TEST(FlexDates, SplitPartsAndIsoDays) {
  const struct {
    std::string in, date, clock;
  } splits[] = {
      {"20240115;093000", "20240115", "093000"},  {"2024-01-15, 09:30:00", "2024-01-15", "09:30:00"},
      {"20240115093000", "20240115", "093000"},   {"15-JAN-24 10:30:00 EST", "15-JAN-24", "10:30:00EST"},
      {"20240115", "20240115", ""},               {"", "", ""},
      {"2024011509300", "2024011509300", ""},
  };
  for (const auto& w : splits) EXPECT_EQ(fx::_split_dt(w.in), std::make_pair(w.date, w.clock)) << w.in;

  using P = fx::DateParts;
  const std::optional<std::string> NONE;
  const struct {
    std::string in;
    std::optional<P> parts;
    std::optional<std::string> month_first, day_first;
  } dates[] = {
      {"20240115", P{2024, 1, 15, false}, "2024-01-15", "2024-01-15"},
      {"2024-01-15", P{2024, 1, 15, false}, "2024-01-15", "2024-01-15"},
      {"2024.01.15", P{2024, 1, 15, false}, "2024-01-15", "2024-01-15"},
      {"2024/1/5", P{2024, 1, 5, false}, "2024-01-05", "2024-01-05"},
      {"15-JAN-24", P{2024, 1, 15, false}, "2024-01-15", "2024-01-15"},
      {"Jan-15-2024", P{2024, 1, 15, false}, "2024-01-15", "2024-01-15"},
      {"01/15/2024", P{2024, 1, 15, true}, "2024-01-15", NONE},
      {"15/01/2024", P{2024, 15, 1, true}, NONE, "2024-01-15"},
      {"05.06.24", P{2024, 5, 6, true}, "2024-05-06", "2024-06-05"},
      {"24-01-15", P{2015, 24, 1, true}, NONE, "2015-01-24"},
      {"01/15/1899", P{1899, 1, 15, true}, NONE, NONE},
      {"2024-01-15T09:30:00", std::nullopt, NONE, NONE},
      {"Jan 15, 2024", std::nullopt, NONE, NONE},
      {"15-JAN-024", P{24, 1, 15, false}, NONE, NONE},
      {"01/15/024", std::nullopt, NONE, NONE},
      {"15-January-2024", std::nullopt, NONE, NONE},
  };
  for (const auto& w : dates) {
    EXPECT_EQ(fx::_date_parts(w.in), w.parts) << w.in;
    EXPECT_EQ(fx::_iso_date(w.in, true), w.month_first) << w.in;
    EXPECT_EQ(fx::_iso_date(w.in, false), w.day_first) << w.in;
  }
  EXPECT_EQ(fx::_year("24"), 2024);
  EXPECT_EQ(fx::_year("99"), 2099);
}

TEST(FlexDates, WhenTakesDayAndClockFromOneAttribute) {
  const struct {
    std::string attrs;
    std::optional<std::string> day;
    std::optional<double> ts;
  } rows[] = {
      {R"(dateTime="20240115;093000")", "2024-01-15", 1705311000.0},
      {R"(dateTime="01/15/2024 09:30:00")", "2024-01-15", 1705311000.0},
      {R"(dateTime="01/15/2024 0930")", "2024-01-15", std::nullopt},
      {R"(tradeDate="20240115")", "2024-01-15", std::nullopt},
      {R"(dateTime="2024-01-15T09:30:00" reportDate="20240301")", "2024-03-01", std::nullopt},
      {R"(dateTime="x" tradeDate="y" reportDate="")", std::nullopt, std::nullopt},
      {R"(dateTime="20240301;000000")", "2024-03-01", 1709251200.0},
      // Days that pass the range check but do not exist are unreadable; the next attribute may serve.
      {R"(dateTime="20240230;093000")", std::nullopt, std::nullopt},
      {R"(dateTime="2023-02-29" reportDate="20230301")", "2023-03-01", std::nullopt},
      {R"(dateTime="2024-02-29;120000")", "2024-02-29", 1709208000.0},
      // A clock that is no time of day leaves the day without a timestamp.
      {R"(dateTime="20240115;253000")", "2024-01-15", std::nullopt},
      {R"(dateTime="20240115;236000")", "2024-01-15", std::nullopt},
      {R"(dateTime="20240115;235960")", "2024-01-15", std::nullopt},
  };
  for (const auto& w : rows) {
    Doc d("<Trade " + w.attrs + "/>");
    const auto [day, ts] = fx::_when(d.el(), true);
    EXPECT_EQ(day, w.day) << w.attrs;
    EXPECT_EQ(ts, w.ts) << w.attrs;
  }
}

TEST(FlexDates, MonthFirstEvidence) {
  const struct {
    std::string xml;
    bool month_first;
  } docs[] = {
      {R"(<R><S tradeDate="20240115" reportDate="2024-01-15" x="15-JAN-24"/></R>)", true},
      {R"(<R><S tradeDate="01/15/2024"/></R>)", true},
      {R"(<R><S tradeDate="15/01/2024"/></R>)", false},
      {R"(<R><S tradeDate="15/01/2024"/><T dateTime="01/15/2024 09:30:00"/></R>)", true},
      {R"(<R><S tradeDate="05/06/2024"/></R>)", true},
      {R"(<R reportDate="15/01/2024"><S/></R>)", false},              // the root's own attributes count
      {R"(<R><S DATETIME="15/01/2024"/></R>)", false},                // names in any letter case
      {R"(<R><S settle="15/01/2024"/></R>)", true},                   // no "date" or "time" in the name
      {R"(<R><A><B><C reportDate="31/12/2023"/></B></A></R>)", false},  // at any depth
  };
  for (const auto& w : docs) {
    Doc d(w.xml);
    EXPECT_EQ(fx::_month_first(d.el()), w.month_first) << w.xml;
  }
}

TEST(FlexValues, RootAttributesAndRows) {
  pugi::xml_document doc;
  EXPECT_FALSE(fx::_root("", doc));
  EXPECT_FALSE(fx::_root("  \n ", doc));
  EXPECT_FALSE(fx::_root("<html><body>503 Service Unavailable</body></html>", doc));
  EXPECT_FALSE(fx::_root("<FlexQueryResponse>", doc));
  EXPECT_FALSE(fx::_root("<x:FlexQueryResponse xmlns:x=\"u\"/>", doc));
  EXPECT_EQ(std::string(fx::_root("\n\n<?xml version=\"1.0\"?><FlexQueryResponse/>", doc).name()),
            "FlexQueryResponse");
  // A document type is never processed: its entities are not expanded, however they nest.
  const pugi::xml_node root = fx::_root(
      "<!DOCTYPE FlexQueryResponse [<!ENTITY a \"boom\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<FlexQueryResponse v=\"&b;\">&b;</FlexQueryResponse>",
      doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(std::string(root.attribute("v").value()).find("boom"), std::string::npos);
  EXPECT_EQ(std::string(root.child_value()).find("boom"), std::string::npos);

  Doc d(R"~(<T sym=" AAPL " na="n/a" none="None" dash=" - " dd="--" num="1,234.50" neg="-3" word="abc"
            paren="(12.50)" eu="1.234,5" inf="1e400" nan="nan"/>)~");
  EXPECT_EQ(fx::_s(d.el(), "sym"), "AAPL");
  for (const char* k : {"na", "none", "dash", "dd", "missing"}) {
    EXPECT_EQ(fx::_s(d.el(), k), "") << k;
    EXPECT_EQ(fx::_f(d.el(), k), std::nullopt) << k;
  }
  EXPECT_EQ(fx::_f(d.el(), "num"), 1234.5);
  EXPECT_EQ(fx::_f(d.el(), "neg"), -3.0);
  EXPECT_EQ(fx::_f(d.el(), "eu"), 1.2345);
  for (const char* k : {"word", "paren", "inf", "nan"}) EXPECT_EQ(fx::_f(d.el(), k), std::nullopt) << k;

  const Json bare = fx::_act("t-1", "2024-01-15", std::nullopt, "trade", "trade", "X", "equity", 1.0, N, N, N, 0.0, N);
  EXPECT_EQ(bare.dump(),
            R"({"id":"t-1","date":"2024-01-15","row":"trade","type":"trade","asset":"X","assetType":"equity",)"
            R"("quantity":1.0,"price":null,"amount":null,"currency":null,"fee":0.0,"feeCurrency":null})");
  const Json full = fx::_act("t-1", "2024-01-15", 5.0, "trade", "trade", "X", "equity", 1.0, N, N, N, 0.0, N, "n");
  EXPECT_EQ(full.back(), "n");
  EXPECT_EQ(full["ts"], 5.0);
}

TEST(FlexTrades, ForexLegs) {
  const auto legs = [](const std::string& attrs) {
    return parse_trades(R"(<Trade assetCategory="CASH" tradeID="9" dateTime="20240115;093000" )" + attrs + "/>");
  };
  // The worked example: 100 EUR.USD bought, commission 2 USD.
  auto rows = legs(R"(symbol="EUR.USD" buySell="BUY" quantity="100" currency="USD" proceeds="-108.55"
                      ibCommission="-2" ibCommissionCurrency="USD")");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], fx::_act("t-9-b", "2024-01-15", 1705311000.0, "cash", "convert", "EUR", "cash", 0.0, N, 100.0,
                              "EUR", 0.0, N, "EUR.USD"));
  EXPECT_EQ(rows[1], fx::_act("t-9-q", "2024-01-15", 1705311000.0, "cash", "convert", "USD", "cash", 0.0, N,
                              -108.55 + -2.0, "USD", 2.0, "USD", "EUR.USD"));
  // Commission without currency lands on the base leg; a third currency is a fee on the quote leg.
  rows = legs(R"(symbol="eur.usd" buySell="SELL" quantity="50" currency="" proceeds="54" ibCommission="-1")");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["amount"], -51.0);
  EXPECT_EQ(rows[0]["fee"], 1.0);
  EXPECT_EQ(rows[0]["feeCurrency"], "EUR");
  EXPECT_EQ(rows[1]["asset"], "USD");
  EXPECT_EQ(rows[1]["fee"], 0.0);
  rows = legs(R"(symbol="EUR.USD" quantity="50" currency="USD" proceeds="-54" ibCommission="-1"
                 ibCommissionCurrency="CHF")");
  EXPECT_EQ(rows[1]["amount"], -54.0);
  EXPECT_EQ(rows[1]["fee"], 1.0);
  EXPECT_EQ(rows[1]["feeCurrency"], "CHF");
  EXPECT_TRUE(legs(R"(symbol="EURUSD" quantity="50" currency="USD" proceeds="-54")").empty());
  EXPECT_TRUE(legs(R"(symbol="EUR.USD" quantity="50" currency="USD")").empty());
}

TEST(FlexTrades, FillsSidesAndAmounts) {
  long undated = 0;
  const auto rows = parse_trades(R"(
    <Trade levelOfDetail=" execution " assetCategory="STK" tradeID="1" symbol="AAPL" isin="US0378331005"
           buySell="BUY" quantity="-5" tradePrice="15" currency="usd" dateTime="20240115"/>
    <Trade levelOfDetail="EXECUTION" assetCategory="STK" ibExecID="e2" symbol="AAPL" buySell="SELL" quantity="5"
           tradePrice="16" proceeds="80" ibCommission="-1" ibCommissionCurrency="EUR" currency="USD"
           dateTime="20240115"/>
    <Trade levelOfDetail="EXECUTION" assetCategory="ETF" symbol="VWRL" quantity="-2" currency="EUR"
           ibCommission="0" dateTime="20240301"/>
    <Trade levelOfDetail="EXECUTION" assetCategory="OPT" tradeID="4" symbol="X" quantity="1" dateTime="bad"/>
    <Trade levelOfDetail="EXECUTION" assetCategory="STK" tradeID="5" symbol="X" quantity="0" dateTime="20240301"/>
    <Trade levelOfDetail="EXECUTION" assetCategory="BOND" tradeID="6" symbol="X" quantity="1" dateTime="20240301"/>
    <Trade levelOfDetail="CLOSED_LOT" assetCategory="STK" tradeID="7" symbol="AAPL" quantity="5" dateTime="20240115"/>
    <Trade levelOfDetail="SYMBOL_SUMMARY" assetCategory="STK" symbol="AAPL" quantity="5" dateTime="20240115"/>)",
                                 &undated);
  EXPECT_EQ(undated, 1);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], fx::_act("t-1", "2024-01-15", std::nullopt, "trade", "trade", "US0378331005", "equity", 5.0,
                              15.0, -75.0, "USD", 0.0, N, "AAPL"));
  EXPECT_EQ(rows[1], fx::_act("t-e2", "2024-01-15", std::nullopt, "trade", "trade", "AAPL", "equity", -5.0, 16.0,
                              80.0, "USD", 1.0, "EUR"));
  EXPECT_EQ(rows[2], fx::_act("t-VWRL-2024-03-01--2.0", "2024-03-01", std::nullopt, "trade", "trade", "VWRL",
                              "equity", -2.0, N, N, "EUR", 0.0, N));

  // Without EXECUTION rows: order rows and rows without a level stay, mirrors go; Order rows serve
  // when there are no Trade rows.
  const auto orders = parse_trades(R"(
    <Order levelOfDetail="ORDER" assetCategory="STK" tradeID="1" symbol="A" quantity="1" dateTime="20240115"/>
    <Order assetCategory="STK" tradeID="2" symbol="A" quantity="1" dateTime="20240115"/>
    <Order levelOfDetail="LOT" assetCategory="STK" tradeID="3" symbol="A" quantity="1" dateTime="20240115"/>
    <Order levelOfDetail="WASH_SALE" assetCategory="STK" tradeID="4" symbol="A" quantity="1" dateTime="20240115"/>)");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[1]["id"], "t-2");
}

TEST(FlexTrades, Restatements) {
  const auto fill = [](const std::string& id, const std::string& extra) {
    return R"(<Trade assetCategory="STK" symbol="A" conid="1" currency="USD" dateTime="20240115" tradeID=")" + id +
           "\" " + extra + "/>";
  };
  const auto ids = [](const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::string>() + "=" + r["quantity"].dump());
    return out;
  };
  using V = std::vector<std::string>;
  const struct {
    std::string name, rows;
    V want;
  } cases[] = {
      {"cancel by origTradeID, before the fill",
       fill("2", R"(transactionType="TradeCancel" origTradeID="1" quantity="-10")") +
           fill("1", R"(buySell="BUY" quantity="10")") + fill("3", R"(buySell="BUY" quantity="1")"),
       V{"t-3=1.0"}},
      {"cancel without origTradeID reverses the first plain fill of that quantity and price",
       fill("1", R"(buySell="BUY" quantity="10" tradePrice="5")") +
           fill("2", R"(buySell="BUY" quantity="10" tradePrice="6")") +
           fill("3", R"~(buySell="BUY (Ca.)" quantity="-10" tradePrice="6")~"),
       V{"t-1=10.0"}},
      {"two identical cancellations consume two identical fills",
       fill("1", R"(buySell="BUY" quantity="10")") + fill("2", R"(buySell="BUY" quantity="10")") +
           fill("3", R"(buySell="BUY" quantity="10")") + fill("4", R"(notes="CA" quantity="-10")") +
           fill("5", R"(notes="P;Ca" quantity="-10")"),
       V{"t-3=10.0"}},
      {"quantities within 1e-9 match, signs are not compared",
       fill("1", R"(buySell="SELL" quantity="0.3")") + fill("2", R"(notes="CA" quantity="0.30000000001")"),
       V{}},
      {"an unmatched cancellation is imported with its sign as written",
       fill("1", R"~(buySell="BUY (Ca.)" quantity="-10")~"), V{"t-1=-10.0"}},
      {"a correction replaces the fill it names",
       fill("1", R"(buySell="SELL" quantity="5")") +
           fill("2", R"(transactionType="TradeCorrect" origTradeID="1" buySell="SELL" quantity="-4")"),
       V{"t-2=-4.0"}},
      {"a correction is never matched by quantity",
       fill("1", R"(buySell="SELL" quantity="5")") + fill("2", R"(notes="CO" quantity="-5")"),
       V{"t-1=-5.0", "t-2=-5.0"}},
      {"a restatement naming itself drops nothing",
       fill("1", R"(notes="CA" origTradeID="1" quantity="3")") + fill("2", R"(buySell="BUY" quantity="3")"),
       V{"t-1=3.0", "t-2=3.0"}},
      {"two cancellations naming one fill go with it",
       fill("1", R"(buySell="BUY" quantity="10")") + fill("2", R"(notes="CA" origTradeID="1" quantity="-10")") +
           fill("3", R"(notes="CA" origTradeID="1" quantity="-10")"),
       V{}},
      {"another conid is no match",
       fill("1", R"(buySell="BUY" quantity="10")") +
           R"(<Trade assetCategory="STK" symbol="A" conid="2" dateTime="20240115" tradeID="2" notes="CA" quantity="-10"/>)",
       V{"t-1=10.0", "t-2=-10.0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(parse_trades(c.rows)), c.want) << c.name;
}

TEST(FlexTrades, RepeatedFallbackIdsStayApart) {
  const std::string row =
      R"(<Trade assetCategory="STK" symbol="AAPL" buySell="BUY" quantity="10" tradePrice="1" dateTime="20240301"/>)";
  const auto rows = parse_trades(row + row + row +
                                 R"(<Trade assetCategory="STK" symbol="AAPL" quantity="0.00001" dateTime="20240301"/>)");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["id"], "t-AAPL-2024-03-01-10.0");
  EXPECT_EQ(rows[1]["id"], "t-AAPL-2024-03-01-10.0#2");
  EXPECT_EQ(rows[2]["id"], "t-AAPL-2024-03-01-10.0#3");
  EXPECT_EQ(rows[3]["id"], "t-AAPL-2024-03-01-1e-05");
}

TEST(FlexCash, RuleTable) {
  const struct {
    std::string type, ids;
    double amount;
    std::string row, kind, asset;
  } rules[] = {
      {"Withholding Tax", R"(isin="US0378331005")", -0.36, "cash", "fee", "USD"},
      {"Dividends", R"(isin="US0378331005" symbol="AAPL")", 2.4, "dividend", "dividend", "US0378331005"},
      {"Payment In Lieu Of Dividends", R"(symbol="AAPL")", 1.0, "dividend", "dividend", "AAPL"},
      {"Payment In Lieu Of Dividends", "", 1.0, "cash", "cash", "USD"},
      {"Broker Interest Received", "", 1.25, "cash", "interest", "USD"},
      {"Deposits/Withdrawals", "", 0.0, "cash", "deposit", "USD"},
      {"Deposits/Withdrawals", "", -50.0, "cash", "withdrawal", "USD"},
      {"Other Fees", "", -12.5, "cash", "fee", "USD"},
      {"Commission Adjustments", "", 3.0, "cash", "fee", "USD"},
      {"Bond Interest Paid", "", -1.0, "cash", "interest", "USD"},
      {"", "", 7.0, "cash", "cash", "USD"},
  };
  std::string xml = "<FlexStatement><CashTransactions>";
  for (const auto& r : rules)
    xml += "<CashTransaction type=\"" + r.type + "\" " + r.ids + " amount=\"" + std::to_string(r.amount) +
           "\" currency=\"usd\" dateTime=\"20240315\"/>";
  xml += R"(<CashTransaction levelOfDetail="Summary" type="Dividends" amount="9" currency="USD" dateTime="x"/>
            <CashTransaction type="Dividends" currency="USD" dateTime="20240315"/>
            <CashTransaction type="Dividends" amount="1" dateTime="20240315"/>
            <CashTransaction type="Dividends" amount="1" currency="USD" dateTime="nope"/>
            </CashTransactions></FlexStatement>)";
  Doc d(xml);
  std::vector<Json> out;
  EXPECT_EQ(fx::IbkrFlexConnector()._cash_transactions(d.el(), out, true), 1);
  ASSERT_EQ(out.size(), std::size(rules));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& r = rules[i];
    EXPECT_EQ(out[i]["row"], r.row) << r.type;
    EXPECT_EQ(out[i]["type"], r.kind) << r.type;
    EXPECT_EQ(out[i]["asset"], r.asset) << r.type;
    EXPECT_EQ(out[i]["assetType"], r.row == "dividend" ? "equity" : "cash") << r.type;
    EXPECT_EQ(out[i]["amount"], r.amount) << r.type;
  }
  EXPECT_EQ(out[7]["id"], "c-2024-03-15-other fees-USD--12.5");
}

// Two statements (accounts) holding every section.
const std::string FIXTURE = R"~(<?xml version="1.0" encoding="UTF-8"?>
<FlexQueryResponse queryName="all" type="AF">
<FlexStatements count="2">
<FlexStatement accountId="U1" fromDate="20240101" toDate="20240331" whenGenerated="20240401;080000">
<Trades>
<Trade levelOfDetail="EXECUTION" assetCategory="STK" symbol="AAPL" isin="US0378331005" conid="265598" tradeID="101"
  dateTime="20240115;093000" buySell="BUY" quantity="10" tradePrice="150" proceeds="-1500" currency="USD"
  ibCommission="-1" ibCommissionCurrency="USD"/>
<Trade levelOfDetail="CLOSED_LOT" assetCategory="STK" symbol="AAPL" isin="US0378331005" conid="265598"
  dateTime="20240115;093000" buySell="BUY" quantity="10" tradePrice="150"/>
<Trade levelOfDetail="EXECUTION" assetCategory="CASH" symbol="EUR.USD" tradeID="102" dateTime="20240116;100000"
  buySell="BUY" quantity="100" proceeds="-108.55" currency="USD" ibCommission="-2" ibCommissionCurrency="USD"/>
<Trade levelOfDetail="EXECUTION" assetCategory="OPT" symbol="AAPL 240119C00150000" tradeID="103"
  dateTime="20240117;100000" buySell="BUY" quantity="1" tradePrice="2" proceeds="-200" currency="USD"/>
<Trade levelOfDetail="EXECUTION" assetCategory="STK" symbol="TSLA" conid="76792991" tradeID="104"
  dateTime="20240118;100000" buySell="BUY" quantity="3" tradePrice="210" proceeds="-630" currency="USD"/>
<Trade levelOfDetail="EXECUTION" assetCategory="STK" symbol="TSLA" conid="76792991" tradeID="107"
  transactionType="TradeCancel" origTradeID="104" dateTime="20240118;100500" buySell="BUY (Ca.)" quantity="-3"
  tradePrice="210" proceeds="630" currency="USD"/>
<Trade levelOfDetail="EXECUTION" assetCategory="STK" symbol="MSFT" conid="272093" tradeID="105"
  dateTime="20240119;100000" buySell="SELL" quantity="-5" tradePrice="20" proceeds="100" currency="USD"/>
<Trade levelOfDetail="EXECUTION" assetCategory="STK" symbol="MSFT" conid="272093" tradeID="106"
  transactionType="TradeCorrect" origTradeID="105" dateTime="20240119;100000" buySell="SELL" quantity="-5"
  tradePrice="21" proceeds="105" currency="USD"/>
</Trades>
<CashTransactions>
<CashTransaction levelOfDetail="DETAIL" type="Dividends" isin="US0378331005" symbol="AAPL" transactionID="201"
  dateTime="20240201" amount="2.4" currency="USD" description="AAPL(US0378331005) Cash Dividend USD 0.24 per Share"/>
<CashTransaction type="Withholding Tax" isin="US0378331005" symbol="AAPL" transactionID="202" dateTime="20240201"
  amount="-0.36" currency="USD" description="AAPL(US0378331005) US Tax"/>
<CashTransaction type="Deposits/Withdrawals" reportDate="20240105" amount="1,000" currency="USD"/>
<CashTransaction levelOfDetail="SUMMARY" type="Dividends" dateTime="20240201" amount="2.4" currency="USD"/>
</CashTransactions>
<OpenPositions>
<OpenPosition levelOfDetail="SUMMARY" assetCategory="STK" symbol="AAPL" isin="US0378331005" position="10"
  costBasisPrice="150.1" currency="USD"/>
<OpenPosition levelOfDetail="LOT" assetCategory="STK" symbol="AAPL" isin="US0378331005" position="10"
  costBasisPrice="150.1" currency="USD"/>
<OpenPosition levelOfDetail="SUMMARY" assetCategory="OPT" symbol="AAPL 240119C00150000" position="1"
  costBasisPrice="2" currency="USD"/>
</OpenPositions>
<CashReport>
<CashReportCurrency currency="BASE_SUMMARY" endingCash="999"/>
<CashReportCurrency currency="USD" endingCash="500.5"/>
<CashReportCurrency currency="EUR" endingCash="100"/>
</CashReport>
</FlexStatement>
<FlexStatement accountId="U2" fromDate="20240101" toDate="20240331">
<Trades>
<Trade assetCategory="ETF" symbol="VWRL" dateTime="20240201" buySell="BUY" quantity="2" tradePrice="100"
  currency="EUR" ibCommission="-3" ibCommissionCurrency="EUR"/>
<Trade assetCategory="ETF" symbol="VWRL" dateTime="20240201" buySell="BUY" quantity="2" tradePrice="100"
  currency="EUR" ibCommission="-3" ibCommissionCurrency="EUR"/>
</Trades>
<CashTransactions>
<CashTransaction type="Broker Interest Received" dateTime="20240131" amount="1.25" currency="EUR"/>
<CashTransaction type="Other Fees" dateTime="20240315" amount="-12.5" currency="USD" description="Data fee"/>
<CashTransaction type="Other Fees" dateTime="20240315" amount="-12.5" currency="USD" description="Data fee"/>
<CashTransaction type="Other Fees" dateTime="20240230" amount="-1" currency="USD"/>
</CashTransactions>
<OpenPositions>
<OpenPosition assetCategory="STK" isin="US0378331005" symbol="AAPL" position="5" costBasisPrice="N/A"
  costBasisMoney="760" currency="USD"/>
<OpenPosition assetCategory="ETF" symbol="VWRL" position="2" costBasisPrice="N/A"/>
<OpenPosition assetCategory="ETF" symbol="VWRL" position="4" costBasisMoney="400" currency="EUR"/>
<OpenPosition assetCategory="ETF" symbol="ZERO" position="3" costBasisPrice="1" currency="EUR"/>
<OpenPosition assetCategory="ETF" symbol="ZERO" position="-3" costBasisPrice="1" currency="EUR"/>
</OpenPositions>
<CashReport>
<CashReportCurrency currency="USD" endingCash="20"/>
<CashReportCurrency currency="CHF" endingCash="N/A"/>
</CashReport>
</FlexStatement>
</FlexStatements>
</FlexQueryResponse>
)~";

std::vector<Json> fixture_activities() {
  const auto act = fx::_act;
  return {
      act("t-101", "2024-01-15", 1705311000.0, "trade", "trade", "US0378331005", "equity", 10.0, 150.0, -1501.0,
          "USD", 1.0, "USD", "AAPL"),
      act("t-102-b", "2024-01-16", 1705399200.0, "cash", "convert", "EUR", "cash", 0.0, N, 100.0, "EUR", 0.0, N,
          "EUR.USD"),
      act("t-102-q", "2024-01-16", 1705399200.0, "cash", "convert", "USD", "cash", 0.0, N, -108.55 + -2.0, "USD", 2.0,
          "USD", "EUR.USD"),
      act("t-106", "2024-01-19", 1705658400.0, "trade", "trade", "MSFT", "equity", -5.0, 21.0, 105.0, "USD", 0.0, N,
          ""),
      act("c-201", "2024-02-01", std::nullopt, "dividend", "dividend", "US0378331005", "equity", 0.0, N, 2.4, "USD",
          0.0, N, "AAPL(US0378331005) Cash Dividend USD 0.24 per Share"),
      act("c-202", "2024-02-01", std::nullopt, "cash", "fee", "USD", "cash", 0.0, N, -0.36, "USD", 0.0, N,
          "AAPL(US0378331005) US Tax"),
      act("c-2024-01-05-deposits/withdrawals-USD-1000.0", "2024-01-05", std::nullopt, "cash", "deposit", "USD", "cash",
          0.0, N, 1000.0, "USD", 0.0, N, ""),
      act("t-VWRL-2024-02-01-2.0", "2024-02-01", std::nullopt, "trade", "trade", "VWRL", "equity", 2.0, 100.0, -203.0,
          "EUR", 3.0, "EUR", ""),
      act("t-VWRL-2024-02-01-2.0#2", "2024-02-01", std::nullopt, "trade", "trade", "VWRL", "equity", 2.0, 100.0,
          -203.0, "EUR", 3.0, "EUR", ""),
      act("c-2024-01-31-broker interest received-EUR-1.25", "2024-01-31", std::nullopt, "cash", "interest", "EUR",
          "cash", 0.0, N, 1.25, "EUR", 0.0, N, ""),
      act("c-2024-03-15-other fees-USD--12.5", "2024-03-15", std::nullopt, "cash", "fee", "USD", "cash", 0.0, N, -12.5,
          "USD", 0.0, N, "Data fee"),
      act("c-2024-03-15-other fees-USD--12.5#2", "2024-03-15", std::nullopt, "cash", "fee", "USD", "cash", 0.0, N,
          -12.5, "USD", 0.0, N, "Data fee"),
  };
}

Json position(const std::string& asset, double units, Json cost, Json ccy) {
  return Json{{"asset", asset}, {"assetType", "equity"}, {"units", units}, {"costBasis", cost}, {"currency", ccy}};
}

void expect_fixture(const app::connectors::FetchResult& r) {
  const auto want = fixture_activities();
  ASSERT_EQ(r.activities.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.activities[i], want[i]) << i;
  EXPECT_EQ(r.positions, (std::vector<Json>{
                             position("US0378331005", 15.0, (0.0 + 10 * 150.1 + 5 * (760.0 / 5)) / 15, "USD"),
                             position("VWRL", 2.0, N, N),
                             position("VWRL", 4.0, 100.0, "EUR"),
                         }));
  EXPECT_EQ(r.balances, (std::vector<Json>{app::connectors::balance_row("EUR", 100.0),
                                           app::connectors::balance_row("USD", 520.5)}));
  EXPECT_EQ(r.cursor, Json::object());
}

TEST(FlexStatement, EverySectionOfTwoStatements) {
  pugi::xml_document doc;
  expect_fixture(fx::IbkrFlexConnector()._parse(fx::_root(FIXTURE, doc)));
}

TEST(FlexStatement, UndatedRowsAloneFailWithTheDateFormatMessage) {
  pugi::xml_document doc;
  const auto parse = [&](const std::string& body) { return fx::IbkrFlexConnector()._parse(fx::_root(body, doc)); };
  const auto r = parse("<FlexQueryResponse/>");
  EXPECT_TRUE(r.activities.empty() && r.positions.empty() && r.balances.empty());
  try {
    parse(R"(<FlexQueryResponse><FlexStatements><FlexStatement>
      <Trades><Trade assetCategory="STK" symbol="A" quantity="1" dateTime="2024-02-30"/></Trades>
      <CashReport><CashReportCurrency currency="USD" endingCash="1"/></CashReport>
      </FlexStatement></FlexStatements></FlexQueryResponse>)");
    ADD_FAILURE() << "no error";
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.kind(), "failed");
    EXPECT_NE(std::string(e.what()).find("set Date Format to yyyyMMdd"), std::string::npos);
  }
}

class Flex : public ::testing::Test {
 protected:
  void SetUp() override { app::connectors::reset_stop(); }
  qvtest::RecordingClock clock;
  qvtest::FakeFlex fake{TOKEN};
  fx::IbkrFlexConnector conn;
  app::connectors::Creds creds{{"token", " " + TOKEN + " "}, {"queryId", "123456"}};
};

TEST_F(Flex, PollsThroughGenerationThenReadsTheStatement) {
  auto cap = app::logging::capture();
  fake.statement = FIXTURE;
  fake.generating = 9;
  expect_fixture(conn.fetch(creds, std::nullopt));
  EXPECT_EQ(clock.waits(), std::vector<double>(9, 8.0));
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 11u);
  EXPECT_EQ(reqs[0].target, "/SendRequest?t=" + TOKEN + "&q=123456&v=3");
  EXPECT_EQ(reqs[1].target, "/GetStatement?q=" + std::string(qvtest::FakeFlex::REFERENCE) + "&t=" + TOKEN + "&v=3");
  for (const auto& r : reqs) EXPECT_EQ(r.header("User-Agent"), "Java");
  EXPECT_EQ(cap->text().find(TOKEN), std::string::npos) << cap->text();
}

TEST_F(Flex, TenGenerationAnswersGiveUpAfterNinePauses) {
  fake.statement = FIXTURE;
  fake.generating = 10;
  try {
    conn.fetch(creds, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.kind(), "unreachable");
    EXPECT_STREQ(e.what(), "IBKR is still generating the statement \u2014 try the sync again in a few minutes.");
  }
  EXPECT_EQ(clock.waits(), std::vector<double>(9, 8.0));
  EXPECT_EQ(fake.requests().size(), 11u);
}

TEST_F(Flex, HtmlAndEmptyAnswersNameTheirStatus) {
  fake.script("GetStatement", Reply::text("<html><body>Service Unavailable</body></html>", 503, "text/html"));
  try {
    conn.fetch(creds, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.kind(), "unreachable");
    EXPECT_STREQ(e.what(), "IBKR answered with HTTP 503 instead of the statement \u2014 try again later.");
  }
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_TRUE(clock.waits().empty());
  fake.script("SendRequest", Reply::text("", 200));
  try {
    conn.verify(creds);
    ADD_FAILURE() << "no error";
  } catch (const ConnectorError& e) {
    EXPECT_STREQ(e.what(), "IBKR answered with HTTP 200 instead of a Flex response \u2014 try again later.");
  }
}

TEST_F(Flex, ErrorCodes) {
  const struct {
    std::string endpoint, body;
    std::string kind, starts;
    bool verify_passes;
  } cases[] = {
      {"SendRequest", qvtest::FakeFlex::envelope("1003", "Statement is not available."), "failed",
       "IBKR has no statement for this query yet.", true},
      {"SendRequest", qvtest::FakeFlex::envelope("1012", "Token has expired."), "rejected",
       "The Flex token has expired", false},
      {"SendRequest", qvtest::FakeFlex::envelope("1019", "Statement generation in progress."), "failed",
       "IBKR Flex error 1019: Statement generation in progress.", false},
      {"SendRequest", qvtest::FakeFlex::envelope("", "Something odd."), "failed", "IBKR Flex error ?: Something odd.",
       false},
      {"SendRequest", "<FlexStatementResponse><Status>Success</Status></FlexStatementResponse>", "failed",
       "IBKR answered with something unexpected \u2014 try again later.", false},
      {"GetStatement", qvtest::FakeFlex::envelope("1017", "Reference code is invalid."), "unreachable",
       "IBKR lost track of this statement request", true},
      {"GetStatement", qvtest::FakeFlex::envelope("1020", "Invalid request."), "rejected",
       "IBKR could not validate the request", true},
  };
  for (const auto& c : cases) {
    fake.script(c.endpoint, Reply::text(c.body, 200, "text/xml"));
    try {
      conn.fetch(creds, std::nullopt);
      ADD_FAILURE() << c.body;
    } catch (const ConnectorError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.body;
      EXPECT_EQ(std::string(e.what()).rfind(c.starts, 0), 0u) << e.what();
      ASSERT_TRUE(e.flex_code().has_value());
    }
    if (c.endpoint == "SendRequest") {
      fake.script(c.endpoint, Reply::text(c.body, 200, "text/xml"));
      if (c.verify_passes) EXPECT_NO_THROW(conn.verify(creds));
      else EXPECT_THROW(conn.verify(creds), ConnectorError);
    }
  }
  EXPECT_TRUE(clock.waits().empty());
  try {
    conn.verify({{"token", " "}, {"queryId", "1"}});
    ADD_FAILURE();
  } catch (const ConnectorError& e) {
    EXPECT_EQ(e.kind(), "malformed");
  }
}

TEST_F(Flex, AForeignStatementUrlNeverReceivesTheToken) {
  qvtest::FakeHttpServer foreign;
  foreign.route("*", "*", Reply::text("<FlexQueryResponse/>", 200, "text/xml"));
  fake.statement = FIXTURE;
  for (const std::string& url :
       {foreign.url("/GetStatement"), std::string("https://evil.example.com/GetStatement"),
        std::string("http://user@") + fake.base_url().substr(7) + "/GetStatement"}) {
    fake.url = url;
    expect_fixture(conn.fetch(creds, std::nullopt));
  }
  EXPECT_EQ(foreign.request_count(), 0u);
  fake.url = fake.base_url() + "/GetStatement?x=1";
  expect_fixture(conn.fetch(creds, std::nullopt));
}

TEST(FlexUrls, StatementUrlStaysOnTheService) {
  const std::string get = std::string(fx::_BASE) + "/GetStatement";
  const struct {
    std::string answered;
    bool kept;
  } urls[] = {
      {"https://gdcdyn.interactivebrokers.com/Universal/servlet/FlexStatementService.GetStatement", true},
      {"https://ndcdyn.interactivebrokers.com/AccountManagement/FlexWebService/GetStatement", true},
      {"http://ndcdyn.interactivebrokers.com/x", false},
      {"https://interactivebrokers.com.evil.example/x", false},
      {"https://evilinteractivebrokers.com/x", false},
      {"https://user@ndcdyn.interactivebrokers.com/x", false},
      {"/GetStatement", false},
      {"", false},
  };
  for (const auto& u : urls) EXPECT_EQ(fx::_statement_url(u.answered, get), u.kept ? u.answered : get) << u.answered;
}

TEST(FlexRegistry, TakesItsPlace) {
  app::connectors::register_all();
  const auto& c = app::connectors::get("ibkr_flex");
  EXPECT_EQ(c.label, "IBKR / Lynx (Flex)");
  EXPECT_EQ(c.kind, "broker");
  EXPECT_EQ(c.csv_broker, "ibkr");
  ASSERT_EQ(c.fields.size(), 2u);
  EXPECT_TRUE(c.fields[0].secret);
  EXPECT_TRUE(c.fields[1].identity && !c.fields[1].secret);
  EXPECT_EQ(app::connectors::REGISTRY().size(), 6u);
  EXPECT_EQ((*std::prev(app::connectors::REGISTRY().end()))->id, "ibkr_flex");
}

}  // namespace
