#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/dates.hpp"
#include "app/formats/investengine.hpp"
#include "support/records.hpp"

namespace {

using namespace app::formats::investengine;
using parsers_test::Want;

using qvtest::records::fixture;
using qvtest::records::iso;

constexpr const char* HEADER = "Security / ISIN,Transaction Type,Quantity,Share Price,Total Trade Value,Trade Date/Time\n";

TEST(InvestEngineFormat, Detection) {
  EXPECT_TRUE(detect_investengine("Trade Date/Time,Settlement Date,Security / ISIN,Transaction Type,Quantity,"
                                  "Share Price,Total Trade Value"));
  EXPECT_FALSE(detect_investengine("Trade Date/Time;Settlement Date;Security / ISIN;Transaction Type;Quantity;"
                                   "Share Price;Total Trade Value"));
  EXPECT_FALSE(detect_investengine("Trade Date/Time,Settlement Date,Security / ISIN,Transaction Type,Quantity"));
}

TEST(InvestEngineFormat, FixtureRecords) {
  const auto got = parse_investengine(fixture("investengine.csv"), "my ie");
  parsers_test::expect_records(got, {
      {"2024-12-01", "cash", "", "Deposit", 0, 500, "GBP", {},
       R"j({"ieType": "Deposit", "transfer": "deposit",
           "importSkips": {"dates": 1, "types": {"(blank)": 1, "Dividend reinvestment": 1}, "instrument": 1,
                           "numbers": 1, "currency": 2}})j"},
      {"2024-12-23", "trade", "IE00AB123456", "Global Equity UCITS ETF", 10, -1234.5, "GBP", 5,
       R"j({"ieType": "Buy", "settlementDate": "27/12/24", "ieBroker": "Winterflood"})j"},
      {"2024-12-23", "trade", "IE00AB123456", "Some Fund", -4, 40, "GBP", {},
       R"j({"ieType": "Partial Sale"})j"},
      {"2024-12-23", "trade", "IE00AB123456", "IE00AB123456", 10, -50, "GBP", 5, R"j({"ieType": "BUY"})j"},
      {"2024-12-24", "cash", "", "Platform fee", 0, -1.2, "GBP", {},
       R"j({"ieType": "Platform fee", "fee": true, "feeAmt": 1.2, "feeCcy": "GBP"})j"},
      {"2024-12-24", "cash", "", "Withdrawal", 0, -100, "GBP", {},
       R"j({"ieType": "Withdrawal", "currencyAssumed": true, "transfer": "withdrawal"})j"},
      {"2024-12-24", "cash", "", "Interest", 0, 0.1, "GBP", {}, R"j({"ieType": "Interest", "income": true})j"},
      {"2024-12-27", "dividend", "IE00AB123456", "Global Equity UCITS ETF", 0, 3, "GBP", {},
       R"j({"ieType": "Dividend", "settlementDate": "27/12/24", "datedBySettlement": true, "perShare": 0.25,
           "shares": 12})j"},
  }, "my ie", "investengine");
}

TEST(InvestEngineFormat, EuroFee) {
  const auto got = parse_investengine(std::string(HEADER) + ",Management fee,,,\u20ac1.20,24/12/24\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].currency, "EUR");
  EXPECT_EQ(got[0].fee_eur, -1.2);
  EXPECT_EQ(got[0].amount_eur, -1.2);
  EXPECT_EQ(got[0].raw.dump(), R"j({"ieType":"Management fee","fee":true})j");
}

TEST(InvestEngineFormat, PriceTimesUnitsBeyondTheNumbersIsSkipped) {
  const std::string big = "1" + std::string(200, '0');  // 1e200, written as the export writes numbers
  const auto got = parse_investengine(std::string(HEADER) + "IE00AB123456,Buy," + big + "," + big + ",,24/12/24\n" +
                                      "IE00AB123456,Buy,1,2,,24/12/24\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"j({"numbers":1})j");
}

TEST(InvestEngineFormat, Refusal) {
  try {
    parse_investengine(std::string(HEADER) + "X,Buy,1,,1,soon\nX,Mystery,1,,1,24/12/24\n,,,,,\nX,Buy,1,,$1,24/12/24\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 3 rows in this InvestEngine export could be read \xE2\x80\x94 its dates are day-first "
                 "(23/12/24 15:18:12) and its money carries a \xC2\xA3; re-export the transactions from InvestEngine "
                 "unedited, because a spreadsheet re-save can reorder both");
  }
  EXPECT_TRUE(parse_investengine(HEADER).empty());
}

TEST(InvestEngineFormat, DirectionReader) {
  struct Case {
    const char* type;
    const char* role;  // nullptr: unknown
    double sign;
  };
  const Case cases[] = {
      {" BUY ", "trade", 1},           {"Partial Sale", "trade", -1},   {"Buy and sell", "trade", -1},
      {"Cash  Top   Up", "deposit", 1}, {"Transfer out", "withdrawal", -1}, {"Dividend payment", "dividend", 1},
      {"Shares purchased", "trade", 1}, {"Dividend reinvestment", nullptr, 0}, {"", nullptr, 0},
      {"Buyback", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto d = read_direction(c.type);
    ASSERT_EQ(d.has_value(), c.role != nullptr) << c.type;
    if (d) {
      EXPECT_EQ(d->first, c.role) << c.type;
      EXPECT_EQ(d->second, c.sign) << c.type;
    }
  }
}

TEST(InvestEngineFormat, DateReader) {
  struct Case {
    const char* cell;
    const char* want;
  };
  const Case cases[] = {
      {"23/12/24 15:18:12", "2024-12-23"}, {"23/12/2024", "2024-12-23"}, {"2024-12-23T15:18:12", "2024-12-23"},
      {"\"1/2/69\"", "1969-02-01"},         {"1/2/68", "2068-02-01"},     {"12/23/24", "none"},
      {"soon", "none"},                     {"  ", "none"},              {"20241223", "none"},
      {"31/02/24", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(read_date(c.cell)), c.want) << c.cell;
}

TEST(InvestEngineFormat, CurrencyAndMoneyReaders) {
  using Ccy = std::pair<std::string, bool>;
  EXPECT_EQ(read_currency({"\u00a31,234.50", ""}), (Ccy{"GBP", false}));
  EXPECT_EQ(read_currency({"1,234.50", ""}), (Ccy{"GBP", true}));
  EXPECT_EQ(read_currency({"\u20ac10.00", ""}), (Ccy{"EUR", false}));
  EXPECT_EQ(read_currency({"$10.00", ""}), (Ccy{"", false}));
  EXPECT_EQ(read_currency({"USD 10.00", "2.00"}), (Ccy{"", false}));
  EXPECT_EQ(read_currency({"USD 10.00", "\u00a32.00"}), (Ccy{"GBP", false}));
  EXPECT_EQ(read_currency({"(12.50)", ""}), (Ccy{"", false}));
  EXPECT_EQ(read_currency({"", ""}), (Ccy{"GBP", true}));
  EXPECT_EQ(read_currency({"\u20b9 5", ""}), (Ccy{"INR", false}));
  struct Case {
    const char* cell;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"\u00a31,234.50", 1234.5}, {"USD 10.00", 10.0}, {"\u00a3(12.50)", 12.5}, {"-\u00a312.50", -12.5},
      {"\"+7\"", 7.0},            {"-", {}},           {".", {}},               {"-.", {}},
      {"1.2.3", {}},              {"12-3", {}},        {"", {}},                {"nan", {}},
      {"inf", {}},                {"9e999", 9999.0},  // letters go, digits stay
  };
  for (const auto& c : cases) EXPECT_EQ(read_money(c.cell), c.want) << c.cell;
  EXPECT_EQ(read_money("\u00a31" + std::string(400, '0')), std::nullopt);  // beyond the double range
}

TEST(InvestEngineFormat, SecurityReader) {
  using Sec = std::pair<std::string, std::string>;
  EXPECT_EQ(read_security("Global Equity UCITS ETF / ISIN IE00AB123456"), (Sec{"Global Equity UCITS ETF", "IE00AB123456"}));
  EXPECT_EQ(read_security("Some Fund isin: ie00ab123456"), (Sec{"Some Fund", "IE00AB123456"}));
  EXPECT_EQ(read_security("Some Fund ISIN - IE00AB123456"), (Sec{"Some Fund ISIN", "IE00AB123456"}));
  EXPECT_EQ(read_security("\"IE00AB123456\""), (Sec{"", "IE00AB123456"}));
  EXPECT_EQ(read_security("Fund ISIN:IE00AB123456 (acc)"), (Sec{"Fund", "IE00AB123456"}));
  EXPECT_EQ(read_security("Plain name"), (Sec{"Plain name", ""}));
  EXPECT_EQ(read_security("XIE00AB123456"), (Sec{"XIE00AB123456", ""}));
  EXPECT_EQ(read_security(""), (Sec{"", ""}));
  EXPECT_EQ(strip_trailing_marker("Fund / isin : "), "Fund");
  EXPECT_EQ(strip_trailing_marker("FUNDISIN"), "FUNDISIN");
  EXPECT_EQ(strip_trailing_marker("ISIN"), "");
  EXPECT_EQ(strip_trailing_marker("IS"), "IS");
}

}  // namespace
