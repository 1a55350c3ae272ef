#include "app/formats/directa.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "app/parsers/common.hpp"
#include "support/records.hpp"

namespace {

namespace dr = app::formats::directa;
using qvtest::Want;

// The banner above the table, a purchase in dollars, a withholding booked in euro for want of the
// dollar amount, coupons, fees and transfers, and one row for each reason a row is left out.
TEST(Directa, ReadsTheBannerFile) {
  const auto text = qvtest::fixture("directa.csv");
  dr::Directa format;
  ASSERT_TRUE(format.detect(app::compat::csv::first_line(text)));
  const std::vector<Want> want = {
      {"2024-01-02", "trade", "US0378331005", "APPLE INC", 10, -123.5, "USD", -110.0, 12.35, {},
       R"({"directaType": "Acquisto", "valueDate": "04-01-2024", "protocol": "P1", "orderRef": "R1", "ticker": "AAPL",
           "priceDerived": true,
           "importSkips": {"dates": 2, "types": {"Commissioni": 1, "Giroconto titoli": 1}, "instrument": 1,
                           "units": 1}})"},
      {"2024-01-03", "trade", "IT0003132476", "ENI", -4, 1234.0, "EUR", 1234.0, 308.5, {},
       R"({"directaType": "Vendita", "ticker": "ENI", "priceDerived": true})"},
      {"2024-01-15", "dividend", "US0378331005", "APPLE INC", 0, -1.5, "EUR", -1.5, {}, {},
       R"({"directaType": "Rit. dividendo", "ticker": "AAPL", "fileCurrency": "USD", "withholding": true})"},
      {"2024-01-15", "dividend", "US0378331005", "APPLE INC", 0, 10.0, "USD", 9.2, {}, {},
       R"({"directaType": "Dividendo", "ticker": "AAPL"})"},
      {"2024-01-20", "cash", "", "Ritenuta su plusvalenza", 0, -2.0, "EUR", -2.0, {}, {},
       R"({"directaType": "Ritenuta su plusvalenza", "fee": true})"},
      {"2024-01-21", "cash", "", "Bonifico", 0, 1000.0, "EUR", 1000.0, {}, {},
       R"({"directaType": "Bonifico", "transfer": "deposit"})"},
      {"2024-01-22", "cash", "", "Bonifico", 0, 0.0, "EUR", 0.0, {}, {},
       R"({"directaType": "Bonifico", "transfer": "withdrawal"})"},
      {"2024-01-23", "dividend", "IT0005000001", "BTP 2030", 0, 12.5, "EUR", 12.5, {}, {},
       R"({"directaType": "Cedola obb."})"},
      {"2024-01-31", "cash", "", "Imposta di bollo", 0, -8.55, "EUR", -8.55, {}, {},
       R"({"directaType": "Imposta di bollo", "fee": true})"},
  };
  qvtest::expect_records(format.parse(text, "dr"), want, "dr");
}

TEST(Directa, Detection) {
  struct Case {
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {"Conto: 12345" + std::string(11, ','), true},
      {"CONTO:X,,,,,,,", true},  // exactly 8 cells
      {"\"Conto : 12\";;;;;;;", true},
      {"Conto: 12345,,,,,,", false},  // 7 cells
      {"Conto: 12345", false},
      {"Conto corrente : 1,,,,,,,", false},
      {"Conto :,,,,,,,", false},
      {"Conto: 1,,,x,,,,", false},
      {"DATA OPERAZIONE;Data valuta;\"Tipo  operazione\";Importo Euro", true},
      {"Data Operazióne,Tipo operazione,Importo euro,Importo euro", true},
      {"Data operazione,Tipo operazione,Importo divisa", false},
      {"", false},
  };
  dr::Directa format;
  for (const auto& c : cases) EXPECT_EQ(format.detect(c.line), c.want) << c.line;
}

TEST(Directa, Fold) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Quantità", "quantita"},
      {"Rif. ordine", "rif ordine"},
      {"  Data\u00A0\u00A0Operazione  ", "data operazione"},
      {"Rit.dividendo", "rit dividendo"},
      {"Stra\u00DFe", "strasse"},
      {"\u2026", "..."},        // the ellipsis decomposes to full stops after they were replaced
      {"\uFF0E", "."},          // so does the fullwidth full stop
      {"\u0130", "i"},          // the dot above is a combining mark and goes
      {"ﬁnanza", "finanza"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dr::fold(c.text), c.want) << c.text;
}

TEST(Directa, FindsTheTableAmongTheFirstSixtyRows) {
  const std::string header = "Data operazione,Tipo operazione,,Tipo operazione\n";
  const auto preamble = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += i % 2 ? "\n" : "x,y\n";
    return s;
  };
  auto t = dr::table(preamble(59) + header + "1,2\n", ',');
  EXPECT_EQ(t.header, (std::vector<std::string>{"data operazione", "tipo operazione", "", "tipo operazione"}));
  ASSERT_EQ(t.body.size(), 1u);
  EXPECT_TRUE(dr::table(preamble(60) + header + "1,2\n", ',').header.empty());
  // Rows left out for an over-long cell do not count towards the sixty.
  const std::string long_row = std::string(5000, 'x') + "\n";
  {
    app::parsers::LongRowCount count;
    t = dr::table(long_row + long_row + preamble(59) + header, ',');
    EXPECT_EQ(count.value(), 2u);
  }
  EXPECT_FALSE(t.header.empty());
  EXPECT_TRUE(t.body.empty());  // the header is the last row
  // The first of two headers wins; the second is a body row, blank lines come back as they are.
  t = dr::table(header + "\n" + header, ',');
  ASSERT_EQ(t.body.size(), 2u);
  EXPECT_TRUE(t.body[0].empty());
  EXPECT_EQ(t.body[1][0], "Data operazione");
  // A name followed by more text is no marker.
  EXPECT_TRUE(dr::table("Data operazione (gg-mm-aaaa),Tipo operazione\n", ',').header.empty());
}

TEST(Directa, Numbers) {
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1.234,56", 1234.56}, {"1,234.56", 1234.56}, {"12,5", 12.5}, {"1.000", 1.0}, {"\"-7,5\"", -7.5},
      {"1,5e3", 1500.0}, {"1,234,567", {}}, {"1.234.567", {}}, {"1 234,5", {}}, {"5-", {}}, {"\u20AC5", {}},
      {"", {}}, {"nan", {}}, {"inf", {}}, {"1_0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dr::it_float(c.cell), c.want) << c.cell;
}

TEST(Directa, Dates) {
  struct Case {
    const char* cell;
    const char* want;
  };
  const Case cases[] = {
      {"31-12-2023", "2023-12-31"}, {"2023-12-31", "2023-12-31"}, {"31/12/2023", "2023-12-31"},
      {"31.12.2023", "2023-12-31"}, {"\"1/2/2023\"", "2023-02-01"}, {"31-12-2023 10:00", ""}, {"12/31/2023", ""},
      {"31-02-2023", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    const auto d = dr::it_date(c.cell);
    EXPECT_EQ(d ? app::compat::dates::isoformat(*d) : std::string(), c.want) << c.cell;
  }
}

std::vector<app::formats::Transaction> parse(const std::string& body) {
  return dr::parse_directa("Data operazione;Tipo operazione;Isin;Quantita;Importo euro\n" + body, "dr");
}

TEST(Directa, SignsAndUnits) {
  const auto got = parse(
      "01-02-2024;Vendita;X;-5;10\n"
      "01-02-2024;Vendita;X;5;10\n"
      "01-02-2024;Acquisto;X;-5;-10\n"
      "01-02-2024;Acquisto;X;5;0\n"
      "01-02-2024;Acquisto;X;1e-300;1e300\n"
      "01-02-2024;Acquisto;X;;-10\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].quantity, -5.0);
  EXPECT_EQ(got[1].quantity, -5.0);
  EXPECT_EQ(got[2].quantity, 5.0);
  EXPECT_EQ(got[3].price, 0.0);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"({"units":2})");
}

TEST(Directa, Refusals) {
  const std::string no_table =
      "this Directa export has no movements table \xE2\x80\x94 the file should carry a 'Data operazione,Data "
      "valuta,Tipo operazione,\xE2\x80\xA6' row below its account header. Export it again from Directa (Portafoglio "
      "> Movimenti > Esporta) without editing it";
  // An empty file, a banner without a table, and a table cut by another delimiter than the first line's.
  for (const std::string& text : {std::string(), std::string("Conto: 1,,,,,,,\nx,y\n"),
                                  std::string("Conto: 1,,,,,,,\nData operazione;Tipo operazione\n")}) {
    try {
      dr::parse_directa(text);
      FAIL() << "no refusal: " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), no_table);
    }
  }
  try {
    parse("bad;Acquisto;X;1;1\n01-02-2024;Boh;X;1;1\n;;\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 movements in this Directa export could be read \xE2\x80\x94 export it again from "
                 "Directa unedited (Portafoglio > Movimenti > Esporta); a spreadsheet re-save can change both the "
                 "dates and the decimal separator");
  }
  EXPECT_TRUE(parse(";;\n\n").empty());
}

}  // namespace
