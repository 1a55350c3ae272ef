#include "app/formats/finpension.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/compat/csv.hpp"
#include "support/records.hpp"

namespace {

namespace fp = app::formats::finpension;
using qvtest::Want;

// A buy and a sell whose file signs disagree with their category, a signed portfolio
// transaction, dividends with and without ISIN, the fee, interest and both contributions, and one
// line for each reason a line is left out.
TEST(Finpension, ReadsTheExampleFile) {
  const auto text = qvtest::fixture("finpension.csv");
  fp::Finpension format;
  ASSERT_TRUE(format.detect(app::compat::csv::first_line(text)));
  const std::vector<Want> want = {
      {"2024-03-01", "cash", "", "Deposit", 0, 500.0, "CHF", {}, {}, {},
       R"({"finpensionCategory": "Deposit", "balance": 500.0, "transfer": "in",
           "importSkips": {"dates": 1, "types": {"Buy order": 1}, "instrument": 1, "units": 1}})"},
      {"2024-03-04", "trade", "CH0000000001", "CSIF World", 2, -100.0, "CHF", {}, 50.0, {},
       R"({"finpensionCategory": "Buy", "isin": "CH0000000001", "assetName": "CSIF World", "balance": 400.0,
           "assetCurrency": "USD", "currencyRate": 0.91})"},
      {"2024-03-05", "trade", "CH0000000001", "CSIF World", -2, 120.0, "CHF", {}, 60.0, {},
       R"({"finpensionCategory": "Sell", "isin": "CH0000000001", "assetName": "CSIF World", "balance": 520.0})"},
      {"2024-03-06", "trade", "CH0000000001", "CSIF World", -1.5, 80.0, "CHF", {}, 55.0, {},
       R"({"finpensionCategory": "Portfolio Transaction", "isin": "CH0000000001", "assetName": "CSIF World",
           "balance": 600.0})"},
      {"2024-03-07", "dividend", "CH0000000001", "CSIF World", 0, 12.4, "CHF", {}, {}, {},
       R"({"finpensionCategory": "Dividend", "isin": "CH0000000001", "assetName": "CSIF World", "balance": 612.4,
           "assetPrice": 0.35})"},
      {"2024-03-08", "cash", "", "Dividend and Interest Distributions", 0, 3.1, "CHF", {}, {}, {},
       R"({"finpensionCategory": "Dividend and Interest Distributions", "balance": 615.5, "income": true})"},
      {"2024-03-09", "cash", "", "Flat-rate   Administrative Fee", 0, -3.2, "CHF", {}, {}, {},
       R"({"finpensionCategory": "Flat-rate   Administrative Fee", "balance": 612.3, "fee": true})"},
      {"2024-03-10", "cash", "", "Interests", 0, 0.5, "CHF", {}, {}, {},
       R"({"finpensionCategory": "Interests", "balance": 0.0, "income": true})"},
      {"2024-03-11", "cash", "", "Transfer vested benefits", 0, -500.0, "CHF", {}, {}, {},
       R"({"finpensionCategory": "Transfer vested benefits", "balance": 112.8, "transfer": "out"})"},
  };
  qvtest::expect_records(format.parse(text, "fp"), want, "fp");
}

TEST(Finpension, Detection) {
  struct Case {
    const char* line;
    bool want;
  };
  const Case cases[] = {
      {"Date;Category;ISIN;Number of Shares;Asset Price in CHF;Cash Flow", true},
      {"\xEF\xBB\xBF\"Cash Flow\"; ISIN ;Balance;Date;Category;Number of Shares;Asset Price in CHF", true},
      {"Date,Category,ISIN,Number of Shares,Asset Price in CHF,Cash Flow", false},
      {"Date;Category;ISIN;Number of Shares;Asset Price in CHF", false},
      {"date;Category;ISIN;Number of Shares;Asset Price in CHF;Cash Flow", false},
      {"Date;Category;ISIN;Number of Shares;Asset Price in CHF;Cash flow", false},
  };
  fp::Finpension format;
  for (const auto& c : cases) EXPECT_EQ(format.detect(c.line), c.want) << c.line;
}

TEST(Finpension, CellReaders) {
  struct NumCase {
    const char* cell;
    std::optional<double> want;
  };
  const NumCase nums[] = {
      {"12.5", 12.5}, {"-3", -3.0}, {"\"7.25\"", 7.25}, {" 7.25 ", 7.25}, {"1e2", 100.0}, {"+.5", 0.5},
      {"1'234.50", {}}, {"1,234.50", {}}, {"12,5", {}}, {"", {}}, {"nan", {}}, {"inf", {}}, {"1_0", {}},
  };
  for (const auto& c : nums) EXPECT_EQ(fp::num(c.cell), c.want) << c.cell;

  struct DateCase {
    const char* cell;
    const char* want;
  };
  const DateCase dates[] = {
      {"2024-03-05", "2024-03-05"}, {"2024-03-05 14:22:00", "2024-03-05"},
      {"2024-03-05T23:30:00+01:00", "2024-03-05"}, {"\"2024-3-5\"", "2024-03-05"}, {"05.03.2024", ""},
      {"2024/03/05", ""}, {"2024-02-30", ""}, {"", ""},
  };
  for (const auto& c : dates) {
    const auto d = fp::row_date(c.cell);
    EXPECT_EQ(d ? app::compat::dates::isoformat(*d) : std::string(), c.want) << c.cell;
  }

  struct KeyCase {
    const char* text;
    const char* want;
  };
  const KeyCase keys[] = {
      {"BUY", "buy"}, {"  Sell ", "sell"}, {"Flat-rate  administration\tfee", "flat-rate administration fee"},
      {"\"Deposit\"", "deposit"}, {"", ""},
  };
  for (const auto& c : keys) EXPECT_EQ(fp::key(c.text), c.want) << c.text;
}

std::vector<app::formats::Transaction> parse(const std::string& body) {
  return fp::parse_finpension("Date;Category;ISIN;Number of Shares;Asset Price in CHF;Cash Flow\n" + body, "fp");
}

TEST(Finpension, TradeSignsAndUnits) {
  const auto got = parse(
      "2024-03-01;Buy;X;2;50;-100\n"
      "2024-03-01;Buy;X;-2;50;100\n"
      "2024-03-01;Sell;X;2;50;-100\n"
      "2024-03-01;Buy;X;0;50;-100\n"
      "2024-03-01;Buy;;;50;-100\n"
      "2024-03-01;Deposit;;;;\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].quantity, 2.0);
  EXPECT_EQ(got[0].amount, -100.0);
  EXPECT_EQ(got[1].quantity, 2.0);
  EXPECT_EQ(got[1].amount, -100.0);
  EXPECT_EQ(got[2].quantity, -2.0);
  EXPECT_EQ(got[2].amount, 100.0);
  EXPECT_EQ(got[3].amount, std::nullopt);
  EXPECT_EQ(got[3].raw["transfer"], "in");
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"({"instrument":1,"units":1})");
}

TEST(Finpension, RefusalAndEmptyFiles) {
  try {
    parse("2024-03-01;Buy order;X;1;1;1\n2024-03-01;BUY ORDER;X;1;1;1\n;  ;\n2024-03-01;;X;1;1;1\nbad;Sell;X;1;1;1\n");
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "none of the 4 rows in this finpension export could be read \xE2\x80\x94 download it again from "
                 "finpension unedited (Portfolio > Transactions > CSV); a spreadsheet re-save can change both the "
                 "semicolons and the ISO dates");
  }
  EXPECT_TRUE(parse("").empty());
  EXPECT_TRUE(parse(" ; ;\n\n").empty());
}

}  // namespace
