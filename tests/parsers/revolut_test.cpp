#include <gtest/gtest.h>

#include "app/parsers/revolut.hpp"
#include "support/records.hpp"

namespace {

using broker_test::Want;

constexpr const char* HEADER = "Date,Ticker,Type,Quantity,Price per share,Total Amount,Currency,FX Rate\n";

TEST(RevolutStatement, BothLocalesEveryTypeAndTheTally) {
  const std::string text = std::string(HEADER) +
      "2024-03-05T14:22:01.123Z,AAPL,BUY - MARKET,2,USD 170.50,USD 341,USD,1.08\n"
      "2024-03-05T23:30:00-05:00,AAPL,SELL - LIMIT,0.5,USD 180,USD 90,USD,1.08\n"
      // A decimal-comma export.
      "2024-03-06,TSLA,BUY - MARKET,\"1,5\",\"\xE2\x82\xAC" "1.234,56\",\"\xE2\x82\xAC" "2.469,12\",EUR,1\n"
      "2024-03-07,AAPL,STOCK SPLIT,9,,USD 5,USD,\n"
      "2024-03-08,AAPL,DIVIDEND,,,USD 1.20,USD,\n"
      "2024-03-09,,CASH TOP-UP,,,USD 100,USD,\n"
      "2024-03-09,,CASH WITHDRAWAL,,,USD 100,USD,\n"
      "2024-03-09,,TRANSFER FROM REVOLUT BANK,,,USD -50,USD,\n"
      "2024-03-09,AAPL,TRANSFER FROM REVOLUT TRADING LTD TO REVOLUT SECURITIES EUROPE UAB,1,,,USD,\n"
      "2024-03-10,,CUSTODY FEE,,,USD -0.12,USD,\n"
      "2024-03-10,,CUSTODY FEE,,,\xE2\x88\x92" "0.50,GBP,\n"
      // "$" names no currency: the Currency column does.
      "2024-03-11,MSFT,BUY - MARKET,1,\"$1,234.50\",\"$1,234.50\",USD,\n"
      "2024-03-11,MSFT,BUY - MARKET,1 500,USD 2,\"USD 3,000.00\",USD,\n"
      "2024-03-11,MSFT,BUY - MARKET,2,\"USD 0,500\",USD 1,USD,\n"
      // Counted: ambiguous total, ambiguous quantity, unreadable quantity, unreadable total of a buy.
      "2024-03-12,MSFT,BUY - MARKET,1,USD 10,\"USD 1,234\",USD,\n"
      "2024-03-12,MSFT,BUY - MARKET,\"1,500\",USD 1,USD 1500,USD,\n"
      "2024-03-12,MSFT,BUY - MARKET,abc,USD 1,USD 1,USD,\n"
      "2024-03-12,MSFT,SELL - MARKET,1,USD 1,USD,USD,\n"
      "05/03/2024,MSFT,BUY - MARKET,1,USD 1,USD 1,USD,\n"
      // Dropped without a count: an unknown type and a row without a date.
      "2024-03-13,MSFT,SPINOFF,1,,,USD,\n"
      ",AAPL,BUY - MARKET,1,USD 1,USD 1,USD,\n"
      "2024-03-01,XYZ,BUY - MARKET,1,USD12.50,USD12.50,EUR,\n";
  const auto got = app::parsers::parse_revolut(text, "my revolut");
  broker_test::expect_records(got, {
      {"2024-03-01", "trade", "XYZ", "XYZ", 1, -12.5, "EUR", 12.5, R"({"importSkips": {"dates": 1, "numbers": 4}})"},
      {"2024-03-05", "trade", "AAPL", "AAPL", 2, -341, "USD", 170.5},
      {"2024-03-05", "trade", "AAPL", "AAPL", -0.5, 90, "USD", 180},
      {"2024-03-06", "trade", "TSLA", "TSLA", 1.5, -2469.12, "EUR", 1234.56},
      {"2024-03-07", "trade", "AAPL", "AAPL", 9, 0, "USD", {}, R"({"corporateAction": "STOCK SPLIT"})"},
      {"2024-03-08", "dividend", "AAPL", "AAPL", 0, 1.2, "USD"},
      {"2024-03-09", "cash", "", "", 0, 100, "USD", {}, R"({"transfer": "deposit"})"},
      // A withdrawal written without a sign still takes the money out.
      {"2024-03-09", "cash", "", "", 0, -100, "USD", {}, R"({"transfer": "withdrawal"})"},
      {"2024-03-09", "cash", "", "", 0, -50, "USD", {}, R"({"transfer": "withdrawal"})"},
      {"2024-03-10", "cash", "", "", 0, -0.12, "USD", {}, R"({"fee": true})"},
      {"2024-03-10", "cash", "", "", 0, -0.5, "GBP", {}, R"({"fee": true})"},
      {"2024-03-11", "trade", "MSFT", "MSFT", 1, -1234.5, "USD", 1234.5},
      {"2024-03-11", "trade", "MSFT", "MSFT", 1500, -3000, "USD", 2},
      {"2024-03-11", "trade", "MSFT", "MSFT", 2, -1, "USD", 0.5},
  }, "my revolut", "revolut");
}

TEST(RevolutStatement, MoneyCells) {
  struct Case {
    const char* cell;
    std::optional<double> value;  // nullopt: none
    bool ambiguous;
    std::optional<std::string> ccy;
    bool unreadable = false;
  };
  const Case cases[] = {
      {"USD 1,234.56", 1234.56, false, "USD"},
      {"\xE2\x82\xAC" "1.234,56", 1234.56, false, "EUR"},
      {"$1,234.50", 1234.5, false, std::nullopt},
      {"USD12.50", 12.5, false, std::nullopt},
      {"USD 0,500", 0.5, false, "USD"},
      {"\"GBP -3\"", -3, false, "GBP"},
      {"\xC2\xA3" "7", 7, false, "GBP"},
      {"USD 1,234", std::nullopt, true, "USD"},
      {"USD", std::nullopt, false, "USD"},
      {"", std::nullopt, false, std::nullopt},
      {"CHF 1'234.50", 1234.5, false, "CHF"},
      // Not a plain amount: never read from the digits that are left of it.
      {"USD 1e308", std::nullopt, false, "USD", true},
      {"USD 1E3", std::nullopt, false, "USD", true},
      {"12 shares", std::nullopt, false, std::nullopt, true},
      {"0x1F", std::nullopt, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const auto got = app::parsers::revolut_money(c.cell);
    EXPECT_EQ(got.number.is_ambiguous(), c.ambiguous);
    EXPECT_EQ(got.number.as_optional(), c.value);
    EXPECT_EQ(got.currency, c.ccy);
    EXPECT_EQ(got.unreadable, c.unreadable);
  }
  // Such a cell counts its row, as an ambiguous number does.
  const auto rows = app::parsers::parse_revolut(std::string(HEADER) +
                                                "2024-03-05,AAPL,BUY - MARKET,2,USD 170.50,USD 341,USD,1.08\n"
                                                "2024-03-06,AAPL,BUY - MARKET,1,USD 1e308,USD 1e308,USD,1.08\n"
                                                "2024-03-07,AAPL,DIVIDEND,,,USD 1e308,USD,\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].amount, -341.0);
  EXPECT_EQ(rows[0].raw["importSkips"], nlohmann::ordered_json::parse(R"({"numbers": 2})"));
}

TEST(RevolutStatement, RefusesOnlyWhenEveryDatedRowWasUnreadable) {
  const std::string ambiguous = "2024-03-12,MSFT,BUY - MARKET,1,USD 10,\"USD 1,234\",USD,\n";
  EXPECT_EQ(broker_test::refusal([&] { app::parsers::parse_revolut(std::string(HEADER) + ambiguous + ambiguous + ambiguous); }),
            "none of the 3 rows in this Revolut export could be read \xE2\x80\x94 every one had an unreadable date or a "
            "number this parser cannot tell apart (a bare '1,234' is a thousand in one locale and "
            "one-point-two-three-four in the other); re-export the statement from Revolut unedited, because a "
            "spreadsheet re-save can rewrite both");
  // One row dropped by its type instead: an empty result, no refusal.
  EXPECT_TRUE(app::parsers::parse_revolut(std::string(HEADER) + ambiguous + ambiguous + "2024-03-13,X,SPINOFF,1,,,USD,\n").empty());
  EXPECT_TRUE(app::parsers::parse_revolut("Ticker,Type\nAAPL,BUY\n").empty());
}

}  // namespace
