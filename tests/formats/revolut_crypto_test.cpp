#include <gtest/gtest.h>

#include <string>

#include "app/formats/revolut_crypto.hpp"
#include "support/records.hpp"

namespace {

namespace rc = app::formats::revolut_crypto;
using crypto_test::Want;

TEST(RevolutCryptoFormat, FixtureWrittenOutDates) {
  const auto got = rc::parse_revolut_crypto(crypto_test::fixture("revolut_crypto.csv"), "my revolut");
  crypto_test::expect_records(
      got,
      {
          {"2020-05-05", "trade", "XC:BTC", "BTC", 0.5, -4010, "EUR", 8000, -10,
           R"j({"feeAmt": 10, "feeCcy": "EUR",
               "importSkips": {"dates": 1, "rows": 2, "types": {"(blank)": 1, "exchange": 1}}})j"},
          {"2020-09-06", "trade", "XC:BTC", "BTC", -0.5, 3990, "EUR", 8000, -10, R"j({"feeAmt": 10, "feeCcy": "EUR"})j"},
          {"2020-09-07", "trade", "XC:BTC", "BTC", -0.1, {}, {}, {}, {},
           R"j({"transfer": "withdrawal", "feeAmt": 0.0005, "feeCcy": "BTC"})j"},
          // A fee without a currency on a transfer names none, whatever the Value cell says.
          {"2020-09-08", "trade", "XC:BTC", "BTC", -0.1, {}, {}, {}, {},
           R"j({"transfer": "withdrawal", "feeAmt": 0.0005, "feeCcy": null})j"},
          {"2020-09-09", "trade", "XC:ETH", "ETH", 1, {}, {}, {}, {}, R"j({"transfer": "deposit"})j"},
          {"2020-09-10", "trade", "XC:ETH", "ETH", 0.01, {}, {}, {}, {}, R"j({"reward": true})j"},
          // No Value: quantity times price is the cost, not zero.
          {"2020-09-11", "trade", "XC:ETH", "ETH", 2, -200, "EUR", 100},
          // Neither Value nor Price: the coin moves without an amount; the fee stays.
          {"2020-09-12", "trade", "XC:ETH", "ETH", 1, {}, {}, {}, -1, R"j({"feeAmt": 1, "feeCcy": "EUR"})j"},
      },
      "my revolut", "revolut");
}

TEST(RevolutCryptoFormat, HeaderTest) {
  struct Case {
    const char* line;
    bool claimed;
  };
  const Case cases[] = {
      {"Symbol,Type,Quantity,Price,Value,Fees,Date", true},
      {"Date,Fees,Value,Price,Quantity,Type,Symbol,Extra", true},
      {"Symbol;Type;Quantity;Price;Value;Fees;Date", false},
      {"symbol,Type,Quantity,Price,Value,Fees,Date", false},
      {"Symbol,Type,Quantity,Price,Value,Date", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rc::detect(c.line), c.claimed);
  }
}

TEST(RevolutCryptoFormat, NumberMoneyAndDateCells) {
  struct Num {
    const char* text;
    std::optional<double> want;
  };
  const Num nums[] = {
      {"1 234,56", 1234.56}, {"1,000", 1000}, {"0,500", 0.5},   {"1,2345", 1.2345}, {",5", 0.5},
      {"1,234,56", 1234.56}, {"12,345,678", 12345678}, {"1.234,56", 1234.56}, {"1,234.56", 1234.56},
      {"1.234", 1.234},      {"+-5", 5},      {"-+5", -5},      {"1e3", 1000},      {"1.234.567", {}},
      {"(5)", {}},           {"5-", {}},      {"", {}},         {"nan", {}},        {"-inf", {}},
      {"1e400", {}},
  };
  for (const auto& c : nums) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rc::number(c.text), c.want);
  }
  struct Money {
    const char* text;
    std::optional<double> value;
    std::optional<std::string> ccy;
  };
  const Money money[] = {
      {"-\u20AC1,000.50", -1000.5, "EUR"}, {"US$12", 12, "USD"},    {"12.34 USD", 12.34, "USD"},
      {"0.5 BTC", 0.5, "BTC"},             {"EUR", {}, "EUR"},      {"\u20AC 12 GBP", 12, "EUR"},
      {"\u00A310", 10, "GBP"},             {"5 x", {}, {}},         {"", {}, {}},
  };
  for (const auto& c : money) {
    SCOPED_TRACE(c.text);
    const auto [v, ccy] = rc::money(c.text);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(ccy, c.ccy);
  }
  struct Day {
    const char* text;
    const char* want;  // nullptr: unreadable
  };
  const Day days[] = {
      {"May 5, 2020, 10:10:57 PM", "2020-05-05"}, {"Sep. 5, 2020", "2020-09-05"}, {"September 5, 2020", "2020-09-05"},
      {"2020-05-05", "2020-05-05"},               {"2020-05-05 22:10:57", "2020-05-05"},
      {"Foo 5, 2020", nullptr},                   {"05/05/2020", nullptr},      {"5 May 2020", nullptr},
      {"Feb 30, 2021", nullptr},                  {"2021-13-01", nullptr},      {"", nullptr},
  };
  for (const auto& c : days) {
    SCOPED_TRACE(c.text);
    const auto d = rc::read_date(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(app::compat::dates::isoformat(*d), c.want);
    }
  }
}

TEST(RevolutCryptoFormat, RefusalCountsOnlyUnreadableDates) {
  const std::string head = "Symbol,Type,Quantity,Price,Value,Fees,Date\n";
  EXPECT_EQ(crypto_test::refusal([&] {
              rc::parse_revolut_crypto(head + "BTC,Buy,1,,,,05/05/2020\nBTC,Stake,1,,,,2020-05-05\n"
                                              "BTC,Buy,1,,,,yesterday\n");
            }),
            "none of the 2 dated rows had a readable date \u2014 Revolut writes them as \"May 5, 2020, 10:10:57 PM\"; "
            "re-export the crypto statement without editing it");
  EXPECT_TRUE(rc::parse_revolut_crypto(head + "BTC,Stake,1,,,,2020-05-05\nBTC,Swap,1,,,,2020-05-05\n").empty());
}

}  // namespace
