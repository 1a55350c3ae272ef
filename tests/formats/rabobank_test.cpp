#include <gtest/gtest.h>

#include "app/formats/rabobank.hpp"
#include "support/records.hpp"

namespace {

namespace rabobank = app::formats::rabobank;
using formats_test::Want;
using nlohmann::ordered_json;
using std::nullopt;

TEST(RabobankExport, FixtureGivesTradesDividendsAndCash) {
  const auto got = rabobank::parse_rabobank(formats_test::fixture("rabobank.csv"), "rabo");
  const char* skips = R"j({"dates": 1, "types": {"(blank)": 1, "Overboeking": 2}, "instrument": 1, "units": 2,
                          "value": 1})j";
  formats_test::expect_records(got, {
      {"2024-03-01", "cash", "", "EUR", 0, -100, "EUR", {}, -100, {},
       std::string(R"j({"trType": "Storting / opname", "transfer": "withdrawal", "importSkips": )j") + skips + "}"},
      {"2024-03-01", "cash", "", "EUR", 0, 0, "EUR", {}, 0, {},
       R"j({"trType": "Storting / opname", "transfer": "deposit"})j"},
      // A buy: units in, cash out, whatever signs the file wrote; priced in dollars, booked in euros.
      {"2024-03-05", "trade", "US0378331005", "Apple Inc", 10, -1234.5, "USD", 170.5, -1234.5, -2.5,
       R"j({"trType": "Koop", "time": "10:15", "venue": "NASDAQ", "grossValue": 1705.0, "movesCash": true})j"},
      {"2024-03-06", "trade", "US0378331005", "Apple Inc", -10, 1234.5, "EUR", 171, 1234.5, {},
       R"j({"trType": "Verkoop", "movesCash": true})j"},
      // The tax withheld is the gross value less the amount received.
      {"2024-03-15", "dividend", "NL0010273215", "ASML", 0, 8.5, "EUR", {}, 8.5, {},
       R"j({"trType": "Contant dividend", "perShare": 1.0, "shares": 10.0, "grossValue": 10.0, "tax": 1.5})j"},
      // Booked in dollars for an instrument priced in euros.
      {"2024-03-20", "cash", "", "USD", 0, 1.25, "USD", {}, {}, {},
       R"j({"trType": "Rente", "income": true, "priceCcy": "EUR"})j"},
      // A point after the comma groups is the decimal mark; the cost of the second cost column is the fee.
      {"2024-03-21", "cash", "", "EUR", 0, 1234.56, "EUR", {}, 1234.56, -0.75,
       R"j({"trType": "Storting", "transfer": "deposit"})j"},
      {"2024-03-31", "cash", "", "EUR", 0, -5, "EUR", {}, -5, {},
       R"j({"trType": "Tarieven en services", "fee": true})j"},
  }, "rabo", "rabobank");
  EXPECT_EQ(got[0].raw["importSkips"].dump(), ordered_json::parse(skips).dump());
}

TEST(RabobankExport, DividendTaxIsRoundedAndOnlyPositive) {
  const std::string head = "Portefeuille;Datum;Type mutatie;ISIN code;Waarde;Bedrag\n";
  struct Case {
    const char* waarde;
    const char* bedrag;
    const char* raw;
  };
  const Case cases[] = {
      {"10,00", "8,50", R"j({"trType":"Dividend","grossValue":10.0,"tax":1.5})j"},
      {"-0,30", "0,10", R"j({"trType":"Dividend","grossValue":-0.3,"tax":0.2})j"},  // 0.19999999999999998 unrounded
      {"8,50", "8,50", R"j({"trType":"Dividend","grossValue":8.5})j"},
      {"", "8,50", R"j({"trType":"Dividend"})j"},
  };
  for (const auto& c : cases) {
    const auto got = rabobank::parse_rabobank(head + "1;01-02-2024;Dividend;NL1;" + c.waarde + ";" + c.bedrag + "\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw.dump(), ordered_json::parse(c.raw).dump()) << c.waarde;
  }
}

TEST(RabobankExport, RefusesAFileWithoutUsableRows) {
  const std::string head = "Portefeuille;Datum;Type mutatie;ISIN code;Bedrag\n";
  const std::string text = head + "1;2024-01-02;Storting;;1\n1;31/01/2024;Storting;;1\n1;1-2-2024 10:00;Storting;;1\n";
  EXPECT_EQ(formats_test::refusal([&] { rabobank::parse_rabobank(text); }),
            "none of the 3 rows in this Rabobank export could be read \xE2\x80\x94 download it again from Beleggen "
            "\xE2\x80\xBA Transacties unedited; a spreadsheet re-save can change both the dates and the decimal "
            "separator");
  EXPECT_TRUE(rabobank::parse_rabobank(head).empty());
  EXPECT_TRUE(rabobank::parse_rabobank(head + ";;;;\n\n").empty());
}

TEST(RabobankExport, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"Portefeuille;Datum;Type mutatie;ISIN code", true},
      {"\"PORTEFEUILLE\";\" type mutatie \";\"Isin Code\"\r\n", true},
      {"Portefeuille,Datum,Type mutatie,ISIN code", false},
      {"Datum;Type mutatie;ISIN code", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rabobank::detect(c.line), c.want) << c.line;
}

TEST(RabobankReaders, NumbersDatesAndTradeWords) {
  struct Num {
    const char* text;
    std::optional<double> want;
  };
  const Num nums[] = {
      {"1.234,56", 1234.56}, {"-12,50", -12.5}, {"12.50", 12.5}, {"1.234", 1.234}, {"\"3,5\"", 3.5},
      {"1,234.56", 1234.56},  // with both marks the later one is decimal
      {"\xE2\x82\xAC 12,50", nullopt}, {"1 234,56", nullopt}, {"", nullopt}, {"nan", nullopt}, {"1e999", nullopt},
  };
  for (const auto& n : nums) formats_test::expect_optional(rabobank::detail::num(n.text), n.want, n.text);

  struct Day {
    const char* text;
    const char* want;
  };
  const Day days[] = {{"31-12-2024 23:59", "2024-12-31"}, {"1-2-2024", "2024-02-01"}, {"\"05-03-2024\"", "2024-03-05"},
                      {"2024-12-31", ""},  {"31/12/2024", ""}, {"1-2-2024 10:00", ""}, {"31-02-2024", ""}, {"", ""}};
  for (const auto& d : days) {
    const auto got = rabobank::detail::date(d.text);
    EXPECT_EQ(got ? app::compat::dates::isoformat(*got) : "", d.want) << d.text;
  }

  struct Sign {
    const char* key;
    std::optional<double> want;
  };
  const Sign signs[] = {{"koop", 1.0},  {"koop aandelen", 1.0}, {"verkoop", -1.0}, {"kooporder", nullopt},
                        {"", nullopt}, {" koop", nullopt}};
  for (const auto& s : signs) EXPECT_EQ(rabobank::detail::trade_sign(s.key), s.want) << s.key;
}

}  // namespace
