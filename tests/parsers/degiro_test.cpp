#include <gtest/gtest.h>

#include "app/parsers/common.hpp"
#include "app/parsers/degiro.hpp"
#include "support/records.hpp"

namespace {

using app::parsers::DegiroFill;
using broker_test::Want;

constexpr const char* STATEMENT_HEADER = "Datum,Tijd,Valutadatum,Product,ISIN,Omschrijving,FX,Mutatie,,Saldo,,Order Id\n";

std::vector<app::parsers::Transaction> statement(const std::string& rows) {
  return app::parsers::parse_degiro(std::string(STATEMENT_HEADER) + rows, "my degiro");
}

TEST(DegiroStatement, FillsDividendsCashContinuationsAndRepairs) {
  const std::string rows =
      "05-01-2024,09:00,05-01-2024,ACME NV,NL0000000001,Koop 10 @ 12,34 EUR,,EUR,\"-123,40\",EUR,\"1000,00\",a1b2\n"
      "06-01-2024,09:00,06-01-2024,US CORP,US0000000001,Verkoop 5 @ 20 USD,\"1,0856\",usd,\"100,00\",USD,\"100,00\",\n"
      // An ambiguous price settled by the amount, either way; one that no reading fits is counted.
      "07-01-2024,09:00,07-01-2024,US CORP,US0000000001,\"Koop 2 @ 1,234 USD\",\"1,085\",USD,\"-2468,00\",USD,,\n"
      "07-01-2024,09:00,07-01-2024,US CORP,US0000000001,\"Koop 2 @ 1,234 USD\",,USD,\"-2,47\",USD,,\n"
      "07-01-2024,09:00,07-01-2024,US CORP,US0000000001,\"Koop 2 @ 1,234 USD\",,USD,\"-100,00\",USD,,\n"
      "08-01-2024,09:00,08-01-2024,ACME NV,NL0000000001,Koop 1.500 @ 2 EUR,,EUR,\"-3000,00\",EUR,,\n"
      "08-01-2024,09:00,08-01-2024,UK PLC,GB0000000001,Koop 100 @ 250 GBX,,GBP,\"-250,00\",GBP,,\n"
      "08-01-2024,09:00,08-01-2024,UK PLC,GB0000000001,\"Spin-off: Koop 3 @ 1,5 USD\",,EUR,\"-4,00\",EUR,,\n"
      "08-01-2024,09:00,08-01-2024,,NL0000000002,Koop 1 @ 0 EUR,,EUR,\"0,00\",EUR,,\n"
      "09-01-2024,09:00,09-01-2024,US CORP,US0000000001,Dividendbelasting,,USD,\"-1,50\",USD,,\n"
      "09-01-2024,09:00,09-01-2024,US CORP,US0000000001,Dividend,,USD,\"10,00\",USD,,\n"
      "09-01-2024,09:00,09-01-2024,,,Dividend,,USD,\"1,00\",USD,,\n"
      "10-01-2024,09:00,10-01-2024,ACME NV,NL0000000001,Transactiekosten,,eur,\"-2,00\",EUR,,a1b2\n"
      "10-01-2024,09:00,10-01-2024,,,\"Koop 10 @ 12,34 EUR\",,EUR,\"-1.234,56\",EUR,,\n"
      // A line that goes on in the next row: its description ends there.
      "11-01-2024,09:00,11-01-2024,ACME NV,NL0000000001,\"Koop 4 @ 3,5\",,EUR,\"-14,00\",EUR,,\n"
      ",,,,, EUR,,,,,,\n"
      // Re-saved unquoted: fourteen cells, rebuilt around the two currency cells.
      "01-02-2024,10:00,01-02-2024,ACME,NL0000000001,Koop 1 @ 1 EUR,,EUR,-1,50,EUR,100,00,abc\n"
      // Counted: a bad date, an ambiguous amount, two short rows with content.
      "2024-01-05,09:00,,,,Storting,,EUR,\"10,00\",EUR,,\n"
      "12-01-2024,09:00,,,,Storting,,EUR,\"-1,234\",EUR,,\n"
      "12-01-2024,09:00,x\n"
      ",a\n"
      // Passed over: no amount; a date alone.
      "12-01-2024,09:00,,,,Storting,,EUR,,EUR,,\n"
      "12-01-2024\n";
  const auto got = statement(rows);
  broker_test::expect_records(got, {
      {"2024-01-05", "trade", "NL0000000001", "ACME NV", 10, -123.4, "EUR", 12.34,
       R"({"degiroDesc": "Koop 10 @ 12,34 EUR", "orderId": "a1b2", "degiroIsin": "NL0000000001", "movesCash": true,
           "importSkips": {"dates": 1, "numbers": 2, "rows": 2}})", -123.4},
      {"2024-01-06", "trade", "US0000000001", "US CORP", -5, 100, "USD", 20,
       R"({"degiroDesc": "Verkoop 5 @ 20 USD", "degiroIsin": "US0000000001", "fxRate": 1.0856, "movesCash": true})"},
      {"2024-01-07", "trade", "US0000000001", "US CORP", 2, -2468, "USD", 1234,
       R"({"degiroDesc": "Koop 2 @ 1,234 USD", "degiroIsin": "US0000000001", "movesCash": true})"},
      {"2024-01-07", "trade", "US0000000001", "US CORP", 2, -2.47, "USD", 1.234,
       R"({"degiroDesc": "Koop 2 @ 1,234 USD", "degiroIsin": "US0000000001", "movesCash": true})"},
      {"2024-01-08", "trade", "NL0000000001", "ACME NV", 1500, -3000, "EUR", 2,
       R"({"degiroDesc": "Koop 1.500 @ 2 EUR", "degiroIsin": "NL0000000001", "movesCash": true})", -3000},
      {"2024-01-08", "trade", "GB0000000001", "UK PLC", 100, -250, "GBP", 2.5,
       R"({"degiroDesc": "Koop 100 @ 250 GBX", "degiroIsin": "GB0000000001", "movesCash": true})"},
      {"2024-01-08", "trade", "GB0000000001", "UK PLC", 3, -4, "EUR", 1.5,
       R"({"degiroDesc": "Spin-off: Koop 3 @ 1,5 USD", "degiroIsin": "GB0000000001", "corporateAction": "Spin-off",
           "priceCcy": "USD", "movesCash": true})", -4},
      {"2024-01-08", "trade", "NL0000000002", "NL0000000002", 1, 0, "EUR", {},
       R"({"degiroDesc": "Koop 1 @ 0 EUR", "degiroIsin": "NL0000000002", "movesCash": true})", 0},
      {"2024-01-09", "dividend", "US0000000001", "US CORP", 0, -1.5, "USD", {},
       R"({"degiroDesc": "Dividendbelasting", "degiroIsin": "US0000000001", "tax": true})"},
      {"2024-01-09", "dividend", "US0000000001", "US CORP", 0, 10, "USD", {},
       R"({"degiroDesc": "Dividend", "degiroIsin": "US0000000001"})"},
      {"2024-01-09", "cash", "", "Dividend", 0, 1, "USD", {}, R"({"degiroDesc": "Dividend"})"},
      {"2024-01-10", "cash", "", "Transactiekosten", 0, -2, "EUR", {},
       R"({"degiroDesc": "Transactiekosten", "orderId": "a1b2", "degiroIsin": "NL0000000001", "fee": true})", -2, -2},
      {"2024-01-10", "cash", "", "Koop 10 @ 12,34 EUR", 0, -1234.56, "EUR", {}, R"({"degiroDesc": "Koop 10 @ 12,34 EUR"})",
       -1234.56},
      {"2024-01-11", "trade", "NL0000000001", "ACME NV", 4, -14, "EUR", 3.5,
       R"({"degiroDesc": "Koop 4 @ 3,5 EUR", "degiroIsin": "NL0000000001", "movesCash": true})", -14},
      {"2024-02-01", "trade", "NL0000000001", "ACME", 1, -1.5, "EUR", 1,
       R"({"degiroDesc": "Koop 1 @ 1 EUR", "orderId": "abc", "degiroIsin": "NL0000000001", "movesCash": true})", -1.5},
  }, "my degiro", "degiro");
}

TEST(DegiroStatement, RefusesWhenNoDatedRowReads) {
  EXPECT_EQ(broker_test::refusal([] {
              statement("2024-01-05,,,,,x,,EUR,1,EUR,,\n05/01/2024,,,,,x,,EUR,1,EUR,,\n2024/1/5,,,,,x,,EUR,1,EUR,,\n");
            }),
            "none of the 3 dated rows in this DEGIRO account statement could be read \xE2\x80\x94 it is expected to be "
            "twelve columns wide with dd-mm-yyyy dates and a Mutatie/Saldo currency-amount pair; re-export Account.csv "
            "from DEGIRO unedited, because a spreadsheet re-save can unquote its comma decimals");
  EXPECT_TRUE(statement("").empty());
}

TEST(DegiroStatement, ContinuationRowsAndTheLongLineLimit) {
  using Row = app::compat::csv::Row;
  auto source = [](std::vector<Row> rows) {
    auto at = std::make_shared<std::size_t>(0);
    auto all = std::make_shared<std::vector<Row>>(std::move(rows));
    return app::parsers::RowSource([at, all](Row& r) {
      if (*at == all->size()) return false;
      r = (*all)[(*at)++];
      return true;
    });
  };
  auto line = [](std::string date, std::string desc) {
    return Row{date, "", "", "", "", desc, "", "EUR", " 12,50 ", "", "", ""};
  };
  const std::string half(3000, 'x');
  app::parsers::LongRowCount long_rows;
  const auto got = app::parsers::degiro_statement_rows(source({
      line("", "orphan"),                      // before any dated line: passed over
      line("01-01-2024", "a"), line("", "b"), line("", " c"),
      Row(12, "  "),                           // a blank continuation: passed over
      line("02-01-2024", half), line("", half), line("", "more"),  // grows too long: the whole line goes
      line("03-01-2024", "d"),
      Row{"04-01-2024", "", "x"},              // short with content
  }));
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0][5], "ab c");
  EXPECT_EQ(got.rows[0][8], "12,50  12,50  12,50");  // joined untrimmed, trimmed at the end
  EXPECT_EQ(got.rows[1][5], "d");
  EXPECT_EQ(got.bad_rows, 1);
  EXPECT_EQ(long_rows.value(), 1u);
}

TEST(DegiroStatement, RepairOfWideRows) {
  using Row = app::compat::csv::Row;
  struct Case {
    const char* name;
    Row in;
    Row want;
  };
  const Case cases[] = {
      {"fourteen cells",
       {"01-02-2024", "10:00", "01-02-2024", "ACME", "NL1", "Koop 1 @ 1 EUR", "", "EUR", "-1", "50", "EUR", "100", "00", "abc"},
       {"01-02-2024", "10:00", "01-02-2024", "ACME", "NL1", "Koop 1 @ 1 EUR", "", "EUR", "-1,50", "EUR", "100,00", "abc"}},
      {"description split at its comma",
       {"d", "t", "v", "P", "NL1", "Koop 10 @ 1", "5 EUR", "", "EUR", "-15", "EUR", "", "o1"},
       {"d", "t", "v", "P", "NL1", "Koop 10 @ 1,5 EUR", "", "EUR", "-15", "EUR", "", "o1"}},
      {"one currency cell",
       {"d", "t", "v", "P", "NL1", "x", "", "EUR", "-1", "50", "x", "y", "o1"},
       {"d", "t", "v", "P", "NL1", "x", "", "EUR", "-1", "50", "x", "y", "o1"}},
      {"mutation currency before cell 7",
       {"d", "t", "v", "P", "NL1", "x", "EUR", "1", "EUR", "2", "3", "4", "o1"},
       {"d", "t", "v", "P", "NL1", "x", "EUR", "1", "EUR", "2", "3", "4", "o1"}},
      {"neighbouring currencies",
       {"d", "t", "v", "P", "NL1", "x", "", "EUR", "USD", "2", "3", "4", "o1"},
       {"d", "t", "v", "P", "NL1", "x", "", "EUR", "USD", "2", "3", "4", "o1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::parsers::degiro_repair(c.in), c.want);
  }
}

TEST(DegiroFills, OrderDescriptions) {
  struct Case {
    const char* desc;
    std::optional<DegiroFill> want;
  };
  const Case cases[] = {
      {"Koop 10 @ 12,34 EUR", DegiroFill{0, "Koop", "10 ", "12,34", "EUR"}},
      {"Verkoop 1 234 @ 1 234,5 USD", DegiroFill{0, "Verkoop", "1 234 ", "1 234,5", "USD"}},
      {"ABC Corp: Koop 5 @ 3,10 USD", DegiroFill{10, "Koop", "5 ", "3,10", "USD"}},
      {"Koop 2 @ market, Koop 3 @ 4,5 EUR", DegiroFill{17, "Koop", "3 ", "4,5", "EUR"}},
      {"Koop 1 Koop 2 @ 3 EUR", DegiroFill{0, "Koop", "1 ", "3", "EUR"}},
      {"Buy 5 Example Fund@150.25 USD", DegiroFill{0, "Buy", "5 ", "150.25", "USD"}},
      {"Koop 10 @12,34EUR", DegiroFill{0, "Koop", "10 ", "12,34", "EUR"}},
      {"VERKOOP 7 @ 0,5 gbx", DegiroFill{0, "VERKOOP", "7 ", "0,5", "gbx"}},
      {"Koop 10 @ 12,34. EUR", DegiroFill{0, "Koop", "10 ", "12,34.", "EUR"}},
      {"Koop 10 @ 12,34\tEUR", DegiroFill{0, "Koop", "10 ", "12,34", "EUR"}},
      {"Koop 10 @ 1\xC2\xA0" "234 EUR", DegiroFill{0, "Koop", "10 ", "1\xC2\xA0" "234", "EUR"}},
      // Accented verbs in either case; the offset counts bytes.
      {"\xC3\xA9 N\xC3\x81KUP 3 @ 2 CZK", DegiroFill{3, "N\xC3\x81KUP", "3 ", "2", "CZK"}},
      {"Sprzeda\xC5\xBB 4 @ 9 PLN", DegiroFill{0, "Sprzeda\xC5\xBB", "4 ", "9", "PLN"}},
      {"Koop 10 @ 1\t234 EUR", std::nullopt},
      {"Koop 10 @ 1\xE2\x80\xAF" "234 EUR", std::nullopt},
      {"Koop 10 @ 1'234 CHF", std::nullopt},
      {"Kauf 3 @ 10 EURO", std::nullopt},
      {"Koop 10 @ 12,34", std::nullopt},
      {"Koop 10 @ -5 EUR", std::nullopt},
      {"Koop 10", std::nullopt},
      {"Koop@ 1 EUR", std::nullopt},
      {"Koopje 1 @ 1 EUR", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desc);
    EXPECT_EQ(app::parsers::degiro_fill(c.desc), c.want);
  }
}

TEST(DegiroBlotter, RowsByPosition) {
  const std::string text =
      "Datum,Tijd,Product,ISIN,Beurs,Uitvoeringsplaats,Aantal,Koers,,Waarde lokaal,,Waarde,,Transactiekosten,,Totaal,Order ID,\n"
      "02-02-2024,09:00,ACME,NL0000000001,EAM,XAMS,10,\"12,34\",EUR,\"-123,40\",EUR,\"-123,40\",EUR,\"-2,00\",\"-0,50\",\"-125,90\",o1\n"
      "01-02-2024,00:00,ACME,NL0000000001,EAM,,-5,\"1.234,5\",GBX,\"6172,5\",GBX,,EUR,\"0,00\",,\"70,00\",,o2\n"
      "01-02-2024,09:00,ACME,NL0000000001,EAM,,1.234,,USD,,,\"1.234,56\",,\"-2,00\",\"-0,50\",,\n"
      "1-2-2024,09:00,,NL0000000001,,,,,,,,,,,,\n"
      "31-01-2024,09:00,ACME,NL0000000001,,,1,1,EUR,1,,,,,\n"
      "2024-01-31,09:00,ACME,NL0000000001,,,1,1,EUR,1,,,,,,\n"
      "01-02-2024,09:00,ACME,,,,1,1,EUR,1,,,,,,\n";
  const auto pairs = app::parsers::degiro_blotter_orders(text, "my degiro");
  ASSERT_EQ(pairs.size(), 4u);
  std::vector<app::parsers::Transaction> got;
  std::vector<std::string> ids;
  for (const auto& [t, id] : pairs) {
    got.push_back(t);
    ids.push_back(id);
  }
  broker_test::expect_records(got, {
      {"2024-02-01", "trade", "NL0000000001", "ACME", -5, 6172.5, "GBX", 1234.5, R"({"degiroBookkeeping": true})", 70},
      {"2024-02-01", "trade", "NL0000000001", "ACME", 1.234, {}, "USD", {}, R"({"degiroBookkeeping": false, "eurGross": true})",
       1234.56, -2.5},
      {"2024-02-01", "trade", "NL0000000001", "", 0, {}, {}, {}, R"({"degiroBookkeeping": false})"},
      {"2024-02-02", "trade", "NL0000000001", "ACME", 10, -123.4, "EUR", 12.34, R"({"degiroBookkeeping": false})",
       -125.9, -2.5},
  }, "my degiro", "degiro");
  EXPECT_EQ(ids, (std::vector<std::string>{"o2", "", "", "o1"}));
  // The entry sends a file of any other header to the blotter reader.
  EXPECT_EQ(app::parsers::parse_degiro(text, "my degiro").size(), 4u);
  EXPECT_TRUE(app::parsers::degiro_blotter_orders("Datum,Tijd\n", "x").empty());
  EXPECT_TRUE(app::parsers::parse_degiro("", "x").empty());
}

TEST(DegiroEntry, StatementShape) {
  using Row = app::compat::csv::Row;
  const Row statement = {"Datum", "Tijd", "Valutadatum", "Product", "ISIN", "Omschrijving", "FX", "Mutatie", "", "Saldo", "", "Order Id"};
  struct Case {
    const char* name;
    Row header;
    bool want;
  };
  auto with = [&](std::size_t i, std::string v) {
    Row r = statement;
    r[i] = std::move(v);
    return r;
  };
  Row wide = statement;
  wide.push_back("");
  const Case cases[] = {
      {"statement", statement, true},
      {"isin in lower case", with(4, "isin"), true},
      {"byte-order mark, quotes and blanks", with(0, "\xEF\xBB\xBF" "Datum"), true},
      {"quoted isin", with(4, " \"ISIN\" "), true},
      {"named cell 8", with(8, "Bedrag"), false},
      {"named cell 10", with(10, "Bedrag"), false},
      {"blank cell 5", with(5, " "), false},
      {"eleven cells", Row(statement.begin(), statement.end() - 1), false},
      {"thirteen cells", wide, false},
      {"empty", Row{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::parsers::degiro_statement_shape(c.header), c.want);
  }
}

TEST(DegiroEntry, EnvelopesGoToTheInstalledReader) {
  const std::string envelope = "#qv-degiro/1\n{\"files\": []}\n";
  EXPECT_EQ(broker_test::refusal([&] { app::parsers::parse_degiro(envelope, "x"); }),
            "DEGIRO account envelopes cannot be read in this version");
  std::string seen;
  app::parsers::set_degiro_envelope_reader([&](std::string_view content, std::string_view label) {
    seen = std::string(content) + "|" + std::string(label);
    return std::vector<app::parsers::Transaction>(1);
  });
  EXPECT_EQ(app::parsers::parse_degiro("\xEF\xBB\xBF" + envelope, "acct").size(), 1u);
  EXPECT_EQ(seen, envelope + "|acct");
  // The marker anywhere but at the start is just a line of the file.
  EXPECT_TRUE(app::parsers::parse_degiro("Datum,Tijd\n#qv-degiro/1\n", "x").empty());
  app::parsers::set_degiro_envelope_reader(nullptr);
}

}  // namespace
