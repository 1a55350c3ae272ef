#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/formats/avanza.hpp"
#include "support/records.hpp"

namespace {

namespace avanza = app::formats::avanza;
using formats_test::Want;
using nlohmann::ordered_json;
using std::nullopt;

constexpr const char* HEADER =
    "Datum;Konto;Typ av transaktion;V\xC3\xA4rdepapper/beskrivning;Antal;Kurs;Belopp;Transaktionsvaluta;"
    "Courtage (SEK);Valutakurs;Instrumentvaluta;ISIN;Resultat\n";

TEST(AvanzaExport, FixtureGivesEveryKindOfLine) {
  const auto got = avanza::parse_avanza(formats_test::fixture("avanza.csv"), "isk");
  // The earliest record carries the counts of the four lines passed over; the blank line counts nowhere.
  formats_test::expect_records(got, {
      {"2024-03-01", "cash", "", "SEK", 0, 1000, "SEK", {}, {}, {},
       R"j({"trType": "Insättning", "account": "ISK 1234", "transfer": "deposit",
           "importSkips": {"dates": 1, "types": {"Okänd": 1}, "instrument": 1, "units": 1}})j"},
      // A foreign share: the price is the kurs in the transaction currency; the SEK fee stays in raw.
      {"2024-03-15", "trade", "US0378331005", "Apple Inc", 4, -482, "SEK", 120, {}, {},
       R"j({"trType": "Köp", "account": "ISK 1234", "unitPrice": 12.0, "instrumentCurrency": "USD",
           "fxRate": 10.0, "feeAmt": 2.0, "feeCcy": "SEK"})j"},
      // A split books shares without cash; its day was written day.month.year.
      {"2024-03-15", "trade", "US0378331005", "Apple split", 12, 0, "SEK", {}, {}, {},
       R"j({"trType": "Övrigt", "account": "ISK 1234", "corporateAction": "Apple split"})j"},
      {"2024-03-16", "trade", "SE0000115446", "Volvo B", -4, 398, "SEK", 100, {}, {},
       R"j({"trType": "Sälj", "account": "ISK 1234", "result": 12.5, "feeAmt": 2.0, "feeCcy": "SEK"})j"},
      {"2024-03-20", "dividend", "US0378331005", "Apple Inc", 0, 9.6, "SEK", {}, {}, {},
       R"j({"trType": "Utdelning", "account": "ISK 1234", "perShare": 0.24, "shares": 4.0})j"},
      {"2024-03-20", "dividend", "US0378331005", "Apple Inc", 0, -1.44, "SEK", {}, {}, {},
       R"j({"trType": "Utländsk källskatt", "account": "ISK 1234", "tax": 1.44, "shares": 4.0})j"},
      {"2024-03-22", "cash", "", "SEK", 0, -1000, "SEK", {}, {}, {},
       R"j({"trType": "Uttag", "account": "ISK 1234", "transfer": "withdrawal"})j"},
      {"2024-03-25", "cash", "", "Avgift", 0, -25, "SEK", {}, {}, {},
       R"j({"trType": "Övrigt", "account": "ISK 1234", "note": "Avgift"})j"},
      {"2024-03-28", "cash", "", "SEK", 0, -30, "SEK", {}, {}, {},
       R"j({"trType": "Preliminärskatt", "account": "ISK 1234", "charge": true})j"},
      {"2024-03-31", "cash", "", "SEK", 0, 0.52, "SEK", {}, {}, {},
       R"j({"trType": "Ränta", "account": "ISK 1234", "income": true})j"},
  }, "isk", "avanza");
  // The skip counts come last, their keys in a fixed order.
  EXPECT_EQ(got[0].raw.dump(),
            ordered_json::parse(R"j({"trType": "Insättning", "account": "ISK 1234", "transfer": "deposit",
               "importSkips": {"dates": 1, "types": {"Okänd": 1}, "instrument": 1, "units": 1}})j")
                .dump());
}

TEST(AvanzaExport, SignsFollowTheTypeWordAndFeesInEurosReachTheRecord) {
  const std::string text =
      "Datum;Typ av transaktion;Antal;Belopp;Courtage (EUR);ISIN;Valuta\n"
      "2024-01-02; S\xC3\x84LJ ;4;-100,00;1,50;SE1;EUR\n"   // sell written with a minus amount
      "2024-01-03;kop;-4;100,00;;SE1;EUR\n"                // buy written with signs reversed
      "2024-01-04;insattning;;-50;;;EUR\n"                  // deposit written negative
      "2024-01-05;uttag;;50;;;EUR\n";
  formats_test::expect_records(avanza::parse_avanza(text), {
      {"2024-01-02", "trade", "SE1", "SE1", -4, 100, "EUR", 100.0 / 4 + 1.5 / 4, {}, -1.5,
       R"j({"trType": "SÄLJ"})j"},
      {"2024-01-03", "trade", "SE1", "SE1", 4, -100, "EUR", 25, {}, {}, R"j({"trType": "kop"})j"},
      {"2024-01-04", "cash", "", "EUR", 0, 50, "EUR", {}, {}, {}, R"j({"trType": "insattning", "transfer": "deposit"})j"},
      {"2024-01-05", "cash", "", "EUR", 0, -50, "EUR", {}, {}, {}, R"j({"trType": "uttag", "transfer": "withdrawal"})j"},
  }, "avanza", "avanza");
}

TEST(AvanzaExport, TradesWithoutReadableShareCountAreCountedNotBooked) {
  // A trade whose share count does not read used to book its cash against zero shares.
  const std::string text = std::string(HEADER) +
                           "2024-03-18;;K\xC3\xB6p;Volvo B;;100;-100;SEK;;;;SE0000115446;\n"
                           "2024-03-18;;K\xC3\xB6p;Volvo B;n/a;100;-100;SEK;;;;SE0000115446;\n"
                           "2024-03-19;;K\xC3\xB6p;Volvo B;1;100;-100;SEK;;;;SE0000115446;\n";
  const auto got = avanza::parse_avanza(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"j({"units":2})j");
}

TEST(AvanzaExport, RefusesAFileWithoutUsableLines) {
  std::string text = HEADER;
  for (int i = 0; i < 12; ++i) text += "2024/03/01;;K\xC3\xB6p;X;1;1;-1;SEK;;;;SE1;\n";
  EXPECT_EQ(formats_test::refusal([&] { avanza::parse_avanza(text); }),
            "none of the 12 rows in this Avanza export could be read \xE2\x80\x94 download Transaktioner again "
            "from Avanza unedited; a spreadsheet re-save can change both the dates and the decimal separator");
  // One usable line among them: no refusal, and it carries the other counts.
  text += "2024-03-01;;K\xC3\xB6p;X;1;1;-1;SEK;;;;SE1;\n";
  const auto got = avanza::parse_avanza(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"j({"dates":12})j");
  // A header alone, or blank lines after it, is an empty export.
  EXPECT_TRUE(avanza::parse_avanza(HEADER).empty());
  EXPECT_TRUE(avanza::parse_avanza(std::string(HEADER) + ";;;\n\n").empty());
}

TEST(AvanzaExport, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"Datum;Typ av transaktion;Belopp;Antal;ISIN", true},
      {"\"ISIN\";\"ANTAL\";\"BELOPP\";\"TRANSAKTIONSTYP\"\r\n", true},
      {"\xEF\xBB\xBFisin; belopp ;antal;typ av transaktion", true},
      {"Datum,Typ av transaktion,Belopp,Antal,ISIN", false},         // commas
      {"Typ av transaktion;Belopp,Antal,ISIN,x", false},              // as many commas as semicolons
      {"Datum;Typ av transaktion;Belopp;ISIN", false},                // no share count
  };
  for (const auto& c : cases) EXPECT_EQ(avanza::detect(c.line), c.want) << c.line;
}

TEST(AvanzaReaders, Numbers) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {nullopt, nullopt}, {"", nullopt}, {"   ", nullopt}, {"\"\"", nullopt},
      {"1 234,56", 1234.56}, {"1\xC2\xA0" "234,56", 1234.56}, {"1.234,56", 1234.56},
      {"-12,50", -12.5}, {"12.5", 12.5}, {"0", 0.0}, {"\"7,5\"", 7.5},
      // With both marks the later one is the decimal mark.
      {"1,234.56", 1234.56}, {"-1,234,567.5", -1234567.5},
      {"1\xE2\x80\xAF" "234,56", nullopt}, {"12%", nullopt}, {"SEK 5", nullopt},
      {"nan", nullopt}, {"inf", nullopt}, {"1e400", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("<absent>")));
    formats_test::expect_optional(avanza::detail::num(c.text), c.want, "num");
  }
}

TEST(AvanzaReaders, Dates) {
  struct Case {
    const char* text;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"2024-03-15", "2024-03-15"}, {"2024-03-15 10:22:01", "2024-03-15"}, {"\"2024-03-15\"", "2024-03-15"},
      {"20240315", "2024-03-15"}, {"2024-W11-5", "2024-03-15"}, {"15.03.2024", "2024-03-15"},
      {"5.3.2024", "2024-03-05"}, {"15.03.2024 10:22", "2024-03-15"},
      {"2024-02-30", ""}, {"30.02.2024", ""}, {"15/03/2024", ""}, {"15.03.24", ""}, {"", ""},
      {"115.03.2024", ""}, {"2024-3-15", ""},
  };
  for (const auto& c : cases) {
    const auto d = avanza::detail::date(c.text);
    EXPECT_EQ(d ? app::compat::dates::isoformat(*d) : "", c.want) << c.text;
  }
}

TEST(AvanzaReaders, FeeColumnAndStamp) {
  struct Case {
    std::vector<std::string> names;
    const char* column;
    const char* ccy;
  };
  const Case cases[] = {
      {{"Datum", "Courtage (SEK)"}, "courtage (sek)", "SEK"},
      {{"Courtage (EUR)"}, "courtage (eur)", "EUR"},
      {{"Courtage ( usd )"}, "courtage ( usd )", "USD"},
      {{"Courtage"}, "courtage", "SEK"},
      {{"Courtage (kr)"}, "courtage (kr)", "SEK"},
      {{"Courtage (USDT)"}, "courtage (usdt)", "SEK"},
      {{"\"Courtage (EUR)\"", "Courtage (USD)"}, "courtage (eur)", "EUR"},
      {{"Datum", "Avgift"}, "", "SEK"},
  };
  for (const auto& c : cases) {
    const auto [column, ccy] = avanza::detail::fee_column(c.names);
    EXPECT_EQ(column, c.column);
    EXPECT_EQ(ccy, c.ccy);
  }
  EXPECT_EQ(avanza::detail::fee_column(nullopt), (std::pair<std::string, std::string>{"", "SEK"}));

  ordered_json raw = ordered_json::object();
  EXPECT_EQ(avanza::detail::stamp_fee(raw, nullopt, "EUR"), nullopt);
  EXPECT_EQ(avanza::detail::stamp_fee(raw, 0.0, "SEK"), nullopt);
  EXPECT_EQ(avanza::detail::stamp_fee(raw, 1.5, "EUR"), -1.5);
  EXPECT_EQ(avanza::detail::stamp_fee(raw, -1.5, "EUR"), -1.5);
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(avanza::detail::stamp_fee(raw, 39.0, "SEK"), nullopt);
  EXPECT_EQ(raw.dump(), R"j({"feeAmt":39.0,"feeCcy":"SEK"})j");
}

TEST(AvanzaReaders, SharePrice) {
  struct Case {
    const char* name;
    std::optional<double> kurs, fx;
    const char* instr_ccy;
    double amount, fee;
    const char* fee_ccy;
    double sign;
    double qty;
    std::optional<double> want;
    const char* raw;
  };
  const double big = std::numeric_limits<double>::max();
  const Case cases[] = {
      {"same currency", 50, nullopt, "SEK", -202, 2, "SEK", 1, 4, 50, "{}"},
      {"other currency, rate given", 12, 10, "USD", -482, 2, "SEK", 1, 4, 120,
       R"j({"unitPrice":12.0,"instrumentCurrency":"USD","fxRate":10.0})j"},
      {"other currency, no rate", 12, nullopt, "USD", -482, 2, "SEK", 1, 4, 120,
       R"j({"unitPrice":12.0,"instrumentCurrency":"USD"})j"},
      {"rate of zero counts as none", 12, 0, "USD", -482, 2, "SEK", 1, 4, 120,
       R"j({"unitPrice":12.0,"instrumentCurrency":"USD"})j"},
      {"no price, a sell", nullopt, nullopt, "", 398, 2, "SEK", -1, 4, 100, "{}"},
      {"no price, fee in euros", nullopt, nullopt, "", -482, 2, "EUR", 1, 4, nullopt, "{}"},
      {"nothing left after the fee", nullopt, nullopt, "", -2, 2, "SEK", 1, 4, nullopt, "{}"},
      {"no shares", 12, 10, "USD", -482, 2, "SEK", 1, 0, nullopt, "{}"},
      {"kurs of zero", 0, nullopt, "SEK", -482, 2, "SEK", 1, 4, 0.0, "{}"},
      {"price past the range of numbers", big, 10, "USD", -482, 0, "SEK", 1, 4, nullopt,
       R"j({"unitPrice":1.7976931348623157e308,"instrumentCurrency":"USD","fxRate":10.0})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json raw = ordered_json::object();
    formats_test::expect_optional(
        avanza::detail::share_price(raw, c.kurs, c.fx, "SEK", c.instr_ccy, c.amount, c.fee, c.fee_ccy, c.sign, c.qty),
        c.want, "price");
    EXPECT_TRUE(app::parsers::json_equal(raw, ordered_json::parse(c.raw))) << raw.dump();
  }
}

TEST(AvanzaReaders, OtherRow) {
  struct Case {
    const char* isin;
    std::optional<double> qty, value;
    const char* desc;
    bool made;
    const char* kind;
    double quantity, amount;
    const char* key;
    const char* name;
    const char* raw;
  };
  const Case cases[] = {
      {"SE1", -10, nullopt, "Split", true, "trade", -10, 0, "SE1", "Split", R"j({"corporateAction":"Split"})j"},
      {"SE1", -10, 0.0, "", true, "trade", -10, 0, "SE1", "SE1", R"j({"corporateAction":"Övrigt"})j"},
      {"", nullopt, -25, "Avgift", true, "cash", 0, -25, "", "Avgift", R"j({"note":"Avgift"})j"},
      {"", nullopt, -25, "", true, "cash", 0, -25, "", "\xC3\x96vrigt", "{}"},
      {"SE1", 5, 100, "X", true, "cash", 0, 100, "", "X", R"j({"note":"X"})j"},
      {"", 5, nullopt, "X", false, "", 0, 0, "", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.isin) + "/" + c.desc);
    ordered_json raw = ordered_json::object();
    const auto got = avanza::detail::other_row(raw, c.isin, c.qty, c.value, c.desc);
    ASSERT_EQ(got.has_value(), c.made);
    if (got) {
      EXPECT_EQ(got->kind, c.kind);
      EXPECT_EQ(got->quantity, c.quantity);
      EXPECT_EQ(got->amount, c.amount);
      EXPECT_FALSE(got->price);
      EXPECT_EQ(got->instrument_key, c.key);
      EXPECT_EQ(got->name, c.name);
    }
    EXPECT_EQ(raw.dump(), ordered_json::parse(c.raw).dump());
  }
}

}  // namespace
