#include "app/formats/traderepublic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "app/compat/dates.hpp"
#include "support/records.hpp"

namespace {

namespace tr = app::formats::traderepublic;
using qvtest::Want;

struct Words {
  const char* file;
  const char *buy, *sell, *dividend, *interest, *deposit, *withdrawal, *card;
};

std::string raw(const char* type, const std::string& rest = {}) {
  return std::string(R"({"trType": ")") + type + "\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

// The worked example (a buy and a sell with a fee, a buy without costs) with a dividend, cash
// movements and four lines the format leaves out, under each language's column names.
TEST(TradeRepublic, ReadsTheExampleUnderEveryLanguage) {
  const Words languages[] = {
      {"traderepublic_de.csv", "Kauf", "Verkauf", "Dividende", "Zinsen", "Einzahlung", "Auszahlung", "Kartenzahlung"},
      {"traderepublic_en.csv", "Buy", "Sell", "Dividend", "Interest", "Deposit", "Withdrawal", "Card payment"},
      {"traderepublic_nl.csv", "Aankoop", "Verkoop", "Dividend", "Rente", "Storting", "Onttrekking", "Kaartbetaling"},
  };
  for (const auto& w : languages) {
    SCOPED_TRACE(w.file);
    const auto text = qvtest::fixture(w.file);
    tr::TradeRepublic format;
    ASSERT_TRUE(format.detect(app::compat::csv::first_line(text)));
    const std::string skips = std::string(R"("importSkips": {"dates": 1, "types": {")") + w.card +
                              R"(": 1}, "units": 1})";
    const std::vector<Want> want = {
        {"2024-03-01", "cash", "", "EUR", 0, 2000.0, "EUR", {}, {}, {},
         raw(w.deposit, R"("transfer": "deposit", )" + skips)},
        {"2024-03-02", "cash", "", "EUR", 0, -300.0, "EUR", {}, {}, {}, raw(w.withdrawal, R"("transfer": "withdrawal")")},
        {"2024-03-14", "trade", "IE00B4L5Y983", "IE00B4L5Y983", 4, -500.0, "EUR", {}, 125.0, {}, raw(w.buy)},
        {"2024-03-15", "trade", "US0378331005", "Apple Inc.", 10, -1001.0, "EUR", {}, 100.0, -1.0,
         raw(w.buy, R"("timestamp": "2024-03-15T10:22:33", "grossAmount": 1000.0)")},
        {"2024-03-16", "trade", "US0378331005", "Apple Inc.", -10, 999.0, "EUR", {}, 100.0, -1.0,
         raw(w.sell, R"("grossAmount": 1000.0)")},
        {"2024-03-20", "dividend", "US0378331005", "Apple Inc.", 0, 12.3, "EUR", {}, {}, {},
         raw(w.dividend, R"("tax": 2.17, "shares": 10.0)")},
        // A negative interest stays a charge.
        {"2024-03-31", "cash", "", "EUR", 0, -1.5, "EUR", {}, {}, {}, raw(w.interest, R"("income": true)")},
    };
    qvtest::expect_records(format.parse(text, "tr"), want, "tr");
  }
}

TEST(TradeRepublic, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"Datum;Typ;Wert;Notiz;ISIN", true},
      {"\"DATUM\";\"typ\";\"WERT\";\"Notiz\";\"isin\"\r\n", true},
      {"\xEF\xBB\xBFtype;value;note;isin", true},  // no date column needed
      {"Datum,Typ,Wert,Notiz,ISIN", false},
      {"Datum;Typ;Wert;Notiz", false},
      {"Datum;Wert;Notiz;ISIN", false},
      {"Datum;Typ;Notiz;ISIN", false},
      {"Datum;Typ;Wert;ISIN", false},
      {"", false},
  };
  tr::TradeRepublic format;
  for (const auto& c : cases) EXPECT_EQ(format.detect(c.line), c.want) << c.line;
}

TEST(TradeRepublic, Numbers) {
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1.234,56", 1234.56}, {"-1.001,00", -1001.0}, {"1234.56", 1234.56}, {"1.234", 1.234},
      // Both marks: the later one is the decimal mark, whichever it is.
      {"1,234.56", 1234.56}, {"\"12,5\"", 12.5}, {" 1e3 ", 1000.0}, {"2,5E-1", 0.25},
      {"12,50 EUR", {}}, {"1 234,56", {}}, {"", {}}, {"   ", {}}, {"nan", {}}, {"inf", {}}, {"1_000", {}},
      {"1e400", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tr::num(c.cell), c.want) << c.cell;
}

TEST(TradeRepublic, Dates) {
  struct Case {
    const char* cell;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"2024-03-15", "2024-03-15"}, {"2024-03-15T10:22:33", "2024-03-15"}, {"15.03.2024", "2024-03-15"},
      {"15.03.2024 10:22", "2024-03-15"}, {"5.3.2024", "2024-03-05"}, {"\"5.3.2024\"", "2024-03-05"},
      {"20240315", "2024-03-15"}, {"2024-W11-5", "2024-03-15"}, {"2024W115", "2024-03-15"},
      {"2024-W01", "2024-01-01"}, {"2020-W53-7", "2021-01-03"}, {"2021-W53-1", ""}, {"2024-W00-1", ""},
      {"5.3.2024 10:22", ""}, {"03/15/2024", ""}, {"2024-02-30", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    const auto d = tr::date(c.cell);
    EXPECT_EQ(d ? app::compat::dates::isoformat(*d) : std::string(), c.want) << c.cell;
  }
}

std::vector<app::formats::Transaction> parse(const std::string& body) {
  return tr::parse_traderepublic("Datum;Typ;Wert;Notiz;ISIN;Anzahl;Gebühren;Steuern\n" + body, "tr");
}

TEST(TradeRepublic, TradesNeedSharesAndValue) {
  // Each of these would have booked a free buy or money moved for no shares.
  const char* lines[] = {
      "2024-03-01;Kauf;;X;DE0001;10;;\n",     "2024-03-01;Verkauf;;X;DE0001;10;1,00;\n",
      "2024-03-01;Kauf;-100,00;X;DE0001;;;\n", "2024-03-01;Kauf;-100,00;X;DE0001;0;;\n",
      "2024-03-01;Kauf;-100 EUR;X;DE0001;2;;\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const auto got = parse(std::string(line) + "2024-03-02;Einzahlung;5;;;;;\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw["importSkips"].dump(), R"({"units":1})");
  }
  // A readable value of 0 is written by the file, and stays.
  const auto zero = parse("2024-03-01;Kauf;0;X;DE0001;2;;\n");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].amount, -0.0);
  EXPECT_EQ(zero[0].price, std::nullopt);
}

TEST(TradeRepublic, SignsAndCounting) {
  const auto got = parse(
      "2024-03-05;Auszahlung;50;;;;;\n"
      "2024-03-05;Kauf;100;X;DE0001;1;;\n"
      "2024-03-05;Zinsen;2,5;;;;;\n"
      "bad;Karte;1;;;;;\n"
      "2024-03-04;karte;1;;;;;\n"
      "2024-03-04;;1;;;;;\n"
      "2024-03-04;Karte;1;;;;;\n"
      "2024-03-04;Verkauf;1;;;1;;\n"
      ";;;;;;;\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].amount, -50.0);
  EXPECT_EQ(got[1].amount, -100.0);
  EXPECT_EQ(got[1].quantity, 1.0);
  EXPECT_EQ(got[2].amount, 2.5);
  EXPECT_EQ(got[0].raw["importSkips"].dump(),
            R"j({"dates":1,"types":{"(blank)":1,"Karte":1,"karte":1},"instrument":1})j");
}

TEST(TradeRepublic, RefusalAndEmptyFiles) {
  try {
    parse("2024-03-01;Karte;1;;;;;\nbad;Kauf;1;;X;1;;\n\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 rows in this Trade Republic export could be read \xE2\x80\x94 export it again with "
                 "pytr unedited; a spreadsheet re-save can change both the dates and the decimal separator");
  }
  EXPECT_TRUE(parse("").empty());
  EXPECT_TRUE(parse("\n ; ;\n").empty());
  EXPECT_TRUE(tr::parse_traderepublic("").empty());
}

TEST(TradeRepublic, LaterOfTwoEqualColumnsIsRead) {
  const auto got = tr::parse_traderepublic("Datum;Typ;Wert;Notiz;ISIN; \"wert\" \n2024-03-01;Einzahlung;1;;;7\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].amount, 7.0);
}

}  // namespace
