#include <gtest/gtest.h>

#include "app/formats/saxo.hpp"
#include "support/records.hpp"

namespace {

namespace saxo = app::formats::saxo;
using formats_test::Want;
using nlohmann::ordered_json;
using std::nullopt;

TEST(SaxoExport, FixtureGivesMultilingualEventsAndDates) {
  const auto got = saxo::parse_saxo(formats_test::fixture("saxo.csv"), "saxo acct");
  const char* skips = R"j({"dates": 1, "types": {"(blank)": 1, "Transfer": 1}, "events": {"Fee": 1, "Stock split": 1},
                          "units": 3, "instrument": 1})j";
  formats_test::expect_records(got, {
      {"2024-03-01", "cash", "", "Deposit", 0, 100, "EUR", {}, 100, {},
       std::string(R"j({"saxoType": "Cash Amount", "saxoEvent": "Deposit", "transfer": "deposit", "importSkips": )j") +
           skips + "}"},
      {"2024-03-02", "cash", "", "Opname", 0, -50, "EUR", {}, -50, {},
       R"j({"saxoType": "Kasbedrag", "saxoEvent": "Opname", "transfer": "withdrawal"})j"},
      {"2024-03-03", "cash", "", "Commission", 0, -5, "EUR", {}, -5, {},
       R"j({"saxoType": "Cash", "saxoEvent": "Commission", "fee": true})j"},
      {"2024-03-04", "cash", "", "Interest", 0, -0.5, "EUR", {}, -0.5, {},
       R"j({"saxoType": "Cash", "saxoEvent": "Interest", "income": true})j"},
      // Cash rows take no instrument, whatever instrument cells they carry.
      {"2024-03-04", "cash", "", "Deposit via bank", 0, 10, "EUR", {}, 10, {},
       R"j({"saxoType": "Cash", "saxoEvent": "Deposit via bank", "symbol": "AAPL:xnas", "venue": "xnas",
           "cashEvent": "Deposit via bank"})j"},
      // Dutch side word and month.
      {"2024-03-05", "trade", "US0378331005", "Apple Inc.", 10, -125, "USD", 12.5, {}, {},
       R"j({"saxoType": "Transactie", "saxoEvent": "Koop 10 @ 12.5 USD", "valueDate": "07-mrt-2024",
           "exchange": "NASDAQ", "symbol": "AAPL:xnas", "orderId": "5001", "clientId": "C1",
           "conversionRate": 0.92, "venue": "xnas", "grossAmount": -125.0})j"},
      // German side word and month, decimal comma in the price and the amount.
      {"2024-03-05", "trade", "DE0007164600", "SAP SE", -5, 6172.5, "EUR", 1234.5, 6172.5, {},
       R"j({"saxoType": "Handel", "saxoEvent": "Verkauf 5 @ 1.234,50", "exchange": "XETRA", "symbol": "SAP:xetr",
           "venue": "xetr", "grossAmount": 6172.5})j"},
      // "1.000" shares for an amount of 5 at 5 each: one share.
      {"2024-03-06", "trade", "NL0011821202", "ING", 1, -5, "EUR", 5, -5, {},
       R"j({"saxoType": "Trade", "saxoEvent": "Buy 1.000 @ 5", "symbol": "INGA:xams", "venue": "xams",
           "grossAmount": -5.0})j"},
      // "1,000" shares for an amount of 5000 at 5 each: a thousand.
      {"2024-09-15", "trade", "NL0011821202", "ING", 1000, -5000, "EUR", 5, -5000, {},
       R"j({"saxoType": "Trade", "saxoEvent": "Buy 1,000 @ 5", "symbol": "INGA:xams", "venue": "xams",
           "grossAmount": -5000.0})j"},
      // No amount: derived from the event; the event's currency stands in for the missing one.
      {"2024-09-16", "trade", "XYZ", "No currency", 10, -55, "SHA", 5.5, {}, {},
       R"j({"saxoType": "Trade", "saxoEvent": "Buy 10 @ 5.5 shares", "valueDate": "16-09-2024", "symbol": "XYZ",
           "amountDerived": true, "priceCurrency": "SHA"})j"},
      {"2024-09-16", "dividend", "US0378331005", "Apple Inc.", 0, 2.4, "USD", {}, {}, {},
       R"j({"saxoType": "Corporate actions", "saxoEvent": "Cash dividend", "symbol": "AAPL:xnas", "venue": "xnas"})j"},
  }, "saxo acct", "saxo");
  EXPECT_EQ(got[0].raw["importSkips"].dump(), ordered_json::parse(skips).dump());
}

TEST(SaxoExport, RefusesAFileWithoutUsableRows) {
  const std::string head = "Trade Date;Type;Event;Amount\n";
  const std::string text = head + "01-03-2024;Other;x;1\n01-03-2024;Other;x;1\n01-03-2024;;x;1\n;;;\n";
  EXPECT_EQ(formats_test::refusal([&] { saxo::parse_saxo(text); }),
            "none of the 3 rows in this Saxo export could be read \xE2\x80\x94 export it again from Saxo unedited "
            "(Account > Historic Reports > Transactions); a spreadsheet re-save can change both the dates and the "
            "decimal separator");
  EXPECT_TRUE(saxo::parse_saxo(head).empty());
  // Delimiters beyond the header's width make a row with data, and it has no day.
  EXPECT_EQ(formats_test::refusal([&] { saxo::parse_saxo(head + ";;;;;\n"); }).substr(0, 14), "none of the 1 ");
}

TEST(SaxoExport, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"Trade Date,Instrument Symbol,Exchange Description,Instrument ISIN", true},
      {"\xEF\xBB\xBF\"Instrument Symbol\";\"Exchange Description\";\"Instrument ISIN\"\r\n", true},
      {"Trade Date,instrument symbol,Exchange Description,Instrument ISIN", false},
      {"Trade Date,Instrument Symbol,Instrument ISIN", false},
  };
  for (const auto& c : cases) EXPECT_EQ(saxo::detect(c.line), c.want) << c.line;
}

TEST(SaxoReaders, NumbersAndDays) {
  struct Num {
    const char* text;
    std::optional<double> want;
  };
  const Num nums[] = {
      {"1.234,56", 1234.56}, {"1,234.56", 1234.56}, {"1,5", 1.5},     {"1,234", 1.234}, {"1.234", 1.234},
      {"1,234,567", nullopt}, {"-7,50", -7.5},      {"12.50 EUR", nullopt}, {"", nullopt}, {"\"3,5\"", 3.5},
      {"1e3", 1000.0},       {"2,5E-1", 0.25},    {"nan", nullopt}, {"inf", nullopt}, {"1e400", nullopt},
  };
  for (const auto& n : nums) formats_test::expect_optional(saxo::detail::sx_float(n.text), n.want, n.text);

  struct Day {
    const char* text;
    const char* want;
  };
  const Day days[] = {
      {"05-mrt-2024", "2024-03-05"}, {"5-M\xC3\xA4r-2024", "2024-03-05"}, {"05-Mar-2024", "2024-03-05"},
      {"05-03-2024", "2024-03-05"},  {"2024-03-05", "2024-03-05"},        {"05/03/2024", "2024-03-05"},
      {"05.03.2024", "2024-03-05"},  {"15-Sept-2024", "2024-09-15"},      {"1-gen-2024", "2024-01-01"},
      {"\"05-MEI-2024\"", "2024-05-05"}, {"03/15/2024", ""}, {"2024-03-05 10:00:00", ""}, {"05-03-24", ""},
      {"31-02-2024", ""}, {"05-xyz-2024", ""}, {"", ""},
  };
  for (const auto& d : days) {
    const auto got = saxo::detail::row_date(d.text);
    EXPECT_EQ(got ? app::compat::dates::isoformat(*got) : "", d.want) << d.text;
  }
}

TEST(SaxoReaders, TradeEvents) {
  struct Case {
    const char* event;
    std::optional<double> amount;
    bool made;
    double sign, qty, price;
    const char* ccy;
  };
  const Case cases[] = {
      {"Buy 10 @ 12.5 USD", nullopt, true, 1, 10, 12.5, "USD"},
      {"Sold 5 @ 1,234.50", nullopt, true, -1, 5, 1234.5, ""},
      {"  kauf 3@2 eur and more", nullopt, true, 1, 3, 2, "EUR"},
      {"Buy 10 @ 5.5 shares", nullopt, true, 1, 10, 5.5, "SHA"},
      {"Vente 2 @ 7,5", nullopt, true, -1, 2, 7.5, ""},
      // A grouped quantity settled by the amount: a thousand shares, or one.
      {"Buy 1,000 @ 5", -5000.0, true, 1, 1000, 5, ""},
      {"Buy 1,000 @ 5", -5.0, true, 1, 1, 5, ""},
      {"Buy 2 @ 1.500", 3000.0, true, 1, 2, 1500, ""},
      {"Buy 1,000 @ 5", nullopt, false, 0, 0, 0, ""},   // nothing to settle against
      {"Buy 1,000 @ 5", -777.0, false, 0, 0, 0, ""},    // neither reading fits
      {"Buy 1,000 @ 1,500", -1500000.0, false, 0, 0, 0, ""},
      {"Buy 0 @ 10", nullopt, false, 0, 0, 0, ""},
      {"Hold 10 @ 5", nullopt, false, 0, 0, 0, ""},
      {"Buy 10 at 5", nullopt, false, 0, 0, 0, ""},
      {"Buy 1..2 @ 5", nullopt, false, 0, 0, 0, ""},
      {"", nullopt, false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const auto got = saxo::detail::event_trade(c.event, c.amount);
    ASSERT_EQ(got.has_value(), c.made);
    if (!got) continue;
    EXPECT_EQ(got->sign, c.sign);
    EXPECT_DOUBLE_EQ(got->quantity, c.qty);
    EXPECT_DOUBLE_EQ(got->price, c.price);
    EXPECT_EQ(got->currency, c.ccy);
  }
}

}  // namespace
