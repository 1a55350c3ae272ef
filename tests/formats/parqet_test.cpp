#include "app/formats/parqet.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "app/parsers/common.hpp"
#include "support/records.hpp"

namespace {

namespace pq = app::formats::parqet;
using qvtest::Want;

// Buys in euro and in dollars, a taxed dividend, a coin, a sale with its gains, interest and a
// withdrawal, and one line for each reason a line is left out.
TEST(Parqet, ReadsTheExampleFile) {
  const auto text = qvtest::fixture("parqet.csv");
  pq::Parqet format;
  ASSERT_TRUE(format.detect(app::compat::csv::first_line(text)));
  const std::vector<Want> want = {
      {"2024-03-05", "trade", "US0378331005", "Apple Inc.", 2, -101.0, "EUR", -101.0, 50.0, -1.0,
       R"({"parqetType": "Buy", "parqetBroker": "Scalable", "wkn": "865985", "exchange": "XETRA",
           "assetType": "Security", "utcDatetime": "2024-03-05T09:00:00.000Z", "grossAmount": 100.0,
           "realizedGains": 0.0, "fxRate": 1.0,
           "importSkips": {"dates": 1, "types": {"Split": 1}, "instrument": 1, "units": 1}})"},
      // The day is the one written, not shifted by the zone.
      {"2024-03-06", "trade", "US5949181045", "Microsoft", 3, -1252.25, "USD", {}, 416.92, {},
       R"({"parqetType": "Buy", "assetType": "Security", "utcDatetime": "2024-03-06T23:30:00.000Z",
           "originalCurrency": "USD", "grossAmount": 1250.75, "fxRate": 0.92, "feeAmt": 1.5, "feeCcy": "USD"})"},
      {"2024-03-07", "dividend", "US0378331005", "Apple Inc.", 0, 7.5, "EUR", 7.5, {}, {},
       R"({"parqetType": "Dividende", "assetType": "Security", "grossAmount": 10.0, "tax": 2.5, "perShare": 0.5,
           "shares": 20.0})"},
      {"2024-03-08", "trade", "XC:BTC", "Bitcoin", 0.02, -1250.75, "EUR", -1250.75, 62537.5, {},
       R"({"parqetType": "Buy", "exchange": "Kraken", "assetType": "Crypto", "grossAmount": 1250.75})"},
      {"2024-03-09", "trade", "US0378331005", "Apple Inc.", -2, 116.0, "EUR", 116.0, 60.0, -1.0,
       R"({"parqetType": "Sell", "assetType": "Security", "grossAmount": 120.0, "tax": 3.0, "realizedGains": 17.0,
           "avgHoldingPeriod": 34.0})"},
      // Negative interest stays a charge.
      {"2024-03-10", "cash", "", "", 0, -0.75, "EUR", -0.75, {}, {},
       R"({"parqetType": "Zinsen", "grossAmount": -0.75, "income": true})"},
      {"2024-03-11", "cash", "", "", 0, -100.0, "EUR", -100.0, {}, {},
       R"({"parqetType": "Auszahlung", "grossAmount": 100.0, "transfer": "withdrawal"})"},
  };
  qvtest::expect_records(format.parse(text, "pq"), want, "pq");
}

TEST(Parqet, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"date;type;holdingname;realizedgains;avgholdingperiod", true},
      {"\"realizedgains\"; avgholdingperiod ;\"holdingname\";x", true},
      {"date,type,holdingname,realizedgains,avgholdingperiod", false},
      {"date;type;holdingname;realizedgains", false},
      {"date;type;HoldingName;RealizedGains;AvgHoldingPeriod", false},
      {"holdingname;realizedgains;avgholdingperiod,a,b", false},  // as many commas as semicolons
  };
  pq::Parqet format;
  for (const auto& c : cases) EXPECT_EQ(format.detect(c.line), c.want) << c.line;
}

TEST(Parqet, Numbers) {
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"12,5", 12.5}, {"-12,5", -12.5}, {"1.250,75", 1250.75}, {"1250.75", 1250.75}, {"1.250", 1.25},
      // A grouping comma before the decimal point: the later mark is the decimal one.
      {"1,250.75", 1250.75}, {"\" 3,5 \"", 3.5}, {"1e2", 100.0}, {"1,5e1", 15.0},
      {"1 250,75", {}}, {"", {}}, {"NaN", {}}, {"Infinity", {}}, {"1_250", {}}, {"1e999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pq::de_float(c.cell), c.want) << c.cell;
}

TEST(Parqet, Dates) {
  struct Case {
    const char* date;
    const char* datetime;
    const char* want;
  };
  const Case cases[] = {
      {"05.03.2024", "", "2024-03-05"}, {"5.3.2024", "", "2024-03-05"},
      {"2024-03-05", "2024-03-07T10:00:00Z", "2024-03-07"},
      {"", "2024-03-05T23:30:00.000Z", "2024-03-05"}, {"31.02.2024", "", ""}, {"05.03.24", "", ""},
      {"31.02.2024", "2024-03-01", "2024-03-01"}, {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto d = pq::row_date(c.date, c.datetime);
    EXPECT_EQ(d ? app::compat::dates::isoformat(*d) : std::string(), c.want) << c.date << " " << c.datetime;
  }
}

std::vector<app::formats::Transaction> parse(const std::string& body) {
  return pq::parse_parqet("date;type;identifier;assettype;currency;amount;price;shares;tax;fee\n" + body, "pq");
}

TEST(Parqet, TradesNeedAmountAndShares) {
  const char* lines[] = {
      "01.03.2024;Buy;X;;EUR;;10;2;;\n",   "01.03.2024;Sell;X;;EUR;abc;10;2;;1\n",
      "01.03.2024;Buy;X;;EUR;100;10;;;\n", "01.03.2024;Buy;X;;EUR;100;10;0;;\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const auto got = parse(std::string(line) + "02.03.2024;Deposit;;;EUR;5;;;;\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw["importSkips"].dump(), R"({"units":1})");
  }
  // Sums past the range of numbers leave the row out too.
  const auto huge = parse("01.03.2024;Buy;X;;EUR;1e308;1;1;1e308;\n02.03.2024;Deposit;;;EUR;5;;;;\n");
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].raw["importSkips"].dump(), R"({"units":1})");
}

TEST(Parqet, CurrencyOfFees) {
  const auto got = parse(
      "01.03.2024;Buy;X;;;100;50;2;0;1\n"
      "01.03.2024;Buy;X;;eur;100;50;2;0;1\n"
      "01.03.2024;Deposit;;;USD;-100;;;;\n"
      "01.03.2024;Interest;;;EUR;5;;;2;\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].amount_eur, std::nullopt);
  EXPECT_EQ(got[0].fee_eur, std::nullopt);
  EXPECT_EQ(got[0].raw["feeCcy"], "EUR");
  EXPECT_EQ(got[1].amount_eur, -101.0);
  EXPECT_EQ(got[1].fee_eur, -1.0);
  EXPECT_EQ(got[2].amount, 100.0);
  EXPECT_EQ(got[2].amount_eur, std::nullopt);
  EXPECT_EQ(got[3].amount, 5.0);  // interest's tax stays in raw
  EXPECT_EQ(got[3].raw["tax"], 2.0);
}

TEST(Parqet, UnknownCoinHasNoInstrument) {
  app::parsers::set_coin_resolver(
      [](std::string_view code, app::parsers::Date, std::string_view) { return code == "ZZZ" ? "" : std::string(code); });
  const auto got = parse("01.03.2024;Buy;zzz;crypto;EUR;10;1;10;;\n01.03.2024;Buy;eth;CRYPTO coin;EUR;10;1;10;;\n");
  app::parsers::set_coin_resolver({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instrument_key, "XC:ETH");
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"({"instrument":1})");
}

TEST(Parqet, RefusalAndEmptyFiles) {
  try {
    parse("bad;Buy;X;;EUR;1;1;1;;\n1.1.24;Buy;X;;EUR;1;1;1;;\n\n;;;\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 rows in this Parqet export could be read \xE2\x80\x94 export it again from Parqet "
                 "unedited; a spreadsheet re-save can change both the dates and the decimal separator");
  }
  EXPECT_TRUE(parse("").empty());
  EXPECT_TRUE(pq::parse_parqet("").empty());
}

}  // namespace
