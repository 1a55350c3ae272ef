#include "app/formats/swissquote.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "support/records.hpp"

namespace {

namespace sq = app::formats::swissquote;
using qvtest::Want;

// Costs in euro and in dollars, a sale dated the ISO way, the exchange legs, and one row for each
// reason a row is left out.
TEST(Swissquote, ReadsTheExampleFile) {
  const auto text = qvtest::fixture("swissquote.csv");
  sq::Swissquote format;
  ASSERT_TRUE(format.detect(app::compat::csv::first_line(text)));
  const std::vector<Want> want = {
      {"2024-03-15", "trade", "US0000000001", "ABC Corp", 2, -105.0, "EUR", {}, 50.0, -5.0,
       R"({"trType": "Buy", "timestamp": "15-03-2024 10:23:45", "orderId": "12345678", "balance": 1000.0,
           "importSkips": {"dates": 1, "types": {"Withholding tax": 1}, "instrument": 1, "units": 1, "value": 1}})"},
      {"2024-03-15", "trade", "US0000000002", "XYZ Inc", 2, -105.0, "USD", {}, 50.0, {},
       R"({"trType": "Buy", "orderId": "12345679", "balance": 500.0, "accruedInterest": -0.4, "feeAmt": 5.0,
           "feeCcy": "USD"})"},
      {"2024-03-16", "trade", "US0000000001", "ABC Corp", -3, 177.5, "EUR", {}, 60.0, -2.5,
       R"({"trType": "Sell", "balance": 0.0})"},
      {"2024-03-18", "dividend", "US0000000002", "XYZ Inc", 0, 12.5, "USD", {}, {}, {}, R"({"trType": "Dividend"})"},
      {"2024-03-19", "cash", "", "Custody Fees", 0, -12.5, "CHF", {}, {}, {},
       R"({"trType": "Custody Fees", "fee": true})"},
      {"2024-03-20", "cash", "", "CHF", 0, -1000.0, "CHF", {}, {}, {}, R"({"trType": "Forex debit", "forex": "debit"})"},
      {"2024-03-20", "cash", "", "USD", 0, 1100.25, "USD", {}, {}, {},
       R"({"trType": "Forex credit", "forex": "credit"})"},
      {"2024-03-21", "cash", "", "CHF", 0, 1234.5, "CHF", {}, {}, {}, R"({"trType": "Interest", "income": true})"},
      {"2024-03-22", "cash", "", "CHF", 0, 5000.0, "CHF", {}, {}, {}, R"({"trType": "Credit", "transfer": "deposit"})"},
  };
  qvtest::expect_records(format.parse(text, "sq"), want, "sq");
}

TEST(Swissquote, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"Date;Order #;Transaction;Symbol;Name;ISIN;Quantity;Net Amount;Currency", true},
      {" NET AMOUNT ;\"isin\";transaction", true},
      {"Date,Transaction,ISIN,Net Amount", false},
      {"Date;Transaction;Symbol;Net Amount", false},
      {"Date;Transaction;ISIN;Amount", false},
  };
  sq::Swissquote format;
  for (const auto& c : cases) EXPECT_EQ(format.detect(c.line), c.want) << c.line;
}

TEST(Swissquote, Numbers) {
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1'234.50", 1234.5}, {"1 234,50", 1234.5}, {"-12.30", -12.3}, {"12,5", 12.5},
      // The English export's grouping comma: the later mark is the decimal one.
      {"1,234.50", 1234.5}, {"1.234,50", 1234.5}, {"1\u00A0234.50", 1234.5}, {"1\u202F234,5", 1234.5},
      {"\"-7.25\"", -7.25}, {"1.5e2", 150.0}, {"", {}}, {"n/a", {}}, {"CHF 12", {}}, {"nan", {}},
      {"-inf", {}}, {"1_0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sq::num(c.cell), c.want) << c.cell;
}

TEST(Swissquote, Dates) {
  struct Case {
    const char* cell;
    const char* want;
  };
  const Case cases[] = {
      {"15-03-2024 10:23:45", "2024-03-15"}, {"5-3-2024", "2024-03-05"}, {"\"15-03-2024\"", "2024-03-15"},
      {"2024-03-15", "2024-03-15"}, {"20240315", "2024-03-15"}, {"2024-W11-5", ""}, {"31-02-2024", ""},
      {"15.03.2024", ""}, {"words", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    const auto d = sq::date(c.cell);
    EXPECT_EQ(d ? app::compat::dates::isoformat(*d) : std::string(), c.want) << c.cell;
  }
}

std::vector<app::formats::Transaction> parse(const std::string& body) {
  return sq::parse_swissquote(
      "Date;Order #;Transaction;Symbol;Name;ISIN;Quantity;Unit price;Costs;Accrued Interest;Net Amount;Balance;"
      "Currency\n" +
      body);
}

TEST(Swissquote, TradesNeedAQuantity) {
  for (const char* qty : {"", "0", "some"}) {
    SCOPED_TRACE(qty);
    const auto got = parse(std::string("15-03-2024;1;Buy;ABC;;;") + qty +
                           ";10;0;0;-10;;CHF\n16-03-2024;1;Credit;;;;;;;;5;;CHF\n");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].raw["importSkips"].dump(), R"({"units":1})");
  }
  // A trade without ISIN keys on its symbol, upper-cased, and keeps the symbol as its name.
  const auto got = parse("15-03-2024;1;Buy;abc;;;1;10;0;0;-10;;\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instrument_key, "ABC");
  EXPECT_EQ(got[0].name, "abc");
  EXPECT_EQ(got[0].currency, std::nullopt);
}

TEST(Swissquote, Refusal) {
  try {
    parse("bad;1;Buy;ABC;;;1;10;0;0;-10;;CHF\n15-03-2024;1;Tax;;;;;;;;-1;;CHF\n;;\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 2 rows in this Swissquote export could be read \xE2\x80\x94 download the transactions "
                 "again from Swissquote unedited; a spreadsheet re-save can change both the dates and the decimal "
                 "separator");
  }
  EXPECT_TRUE(parse("").empty());
}

}  // namespace
