#include <gtest/gtest.h>

#include "app/parsers/xtb.hpp"
#include "support/records.hpp"

namespace {

using broker_test::Want;

TEST(XtbReport, ReadsEveryKindOfRowAndCountsTheRest) {
  const std::string text =
      "ID;Type;Time;Symbol;Comment;Amount\n"
      "1;Stocks/ETF purchase;05.03.2024 14:22:01;AAPL.US;OPEN BUY 5 @ 170.50;-852.5\n"
      "2;Stocks/ETF sale;06.03.2024 10:00:00;VOD.UK;CLOSE BUY 2/5 @ 180;360\n"
      "3;  STOCKS/ETF   Purchase ;06.03.2024 11:00:00;CDR.PL;OPEN SELL 3 @ 10;30\n"
      "4;A\xC3\xA7\xC3\xB5" "es/ETF compra;06.03.2024 12:00:00;BRK.B.US;close sell 3 @ 10;-30\n"
      // A trade on something that is no instrument is the cash result of a derivative.
      "5;Stocks/ETF purchase;07.03.2024 09:00:00;EURUSD;OPEN BUY 1 @ 1.1;-1\n"
      // Comment numbers take a decimal point only: the type is counted.
      "6;Stocks/ETF purchase;07.03.2024 09:00:00;ABC.XX;OPEN BUY 0,5 @ 100;-50\n"
      "7;Withholding tax;08.03.2024 10:00:00;AAPL.US;AAPL.US USD WHT 15%;-0,36\n"
      // An unknown type whose comment reads as a withholding tax is one.
      "8;Adjustment;08.03.2024 10:00:00;ABC.XX;ABC.XX usd WHT 30 %;-0.1\n"
      "9;Dividend;08.03.2024 10:00:00;AAPL.US;AAPL.US USD 0.2400/ SHR;2.4\n"
      "10;Free funds interests;09.03.2024 10:00:00;;;0.5\n"
      "11;Free funds interests tax;09.03.2024 10:00:00;;;-0.1\n"
      "12;Commission;09.03.2024 10:00:00;AAPL.US;;-1\n"
      "13;Deposit;09.03.2024 10:00:00;;;1000\n"
      "13;Deposit;09.03.2024 10:00:00;;;1000\n"
      "13;Deposit;09.03.2024 10:00:00;;;1001\n"
      "14;Swap;09.03.2024 10:00:00;US500.cash;;1 234,56\n"
      "15;Bonus;09.03.2024 10:00:00;;;1\n"
      "16;Bonus;10.03.2024 10:00:00;;;2\n"
      "17;Deposit;2024-03-05 14:22:01;;;1\n"
      "18;Deposit;05.03.2024 14:22;;;1\n"
      "18;Deposit;05.03.2024 14:22;;;1\n"
      ";;;;;\n"
      "19;Withdrawal;03.03.2024 08:00:00;;;-5\n";
  const auto got = app::parsers::parse_xtb(text, "my xtb", "usd");
  broker_test::expect_records(got, {
      {"2024-03-03", "cash", "", "", 0, -5, "USD", {},
       R"({"id": "19", "type": "Withdrawal", "transfer": "withdrawal",
           "importSkips": {"dates": 2, "types": {"Bonus": 2, "Stocks/ETF purchase": 1}}})"},
      {"2024-03-05", "trade", "AAPL", "AAPL", 5, -852.5, "USD", 170.5,
       R"({"id": "1", "type": "Stocks/ETF purchase", "comment": "OPEN BUY 5 @ 170.50", "movesCash": true})"},
      {"2024-03-06", "trade", "VOD.L", "VOD.L", -2, 360, "USD", 180,
       R"({"id": "2", "type": "Stocks/ETF sale", "comment": "CLOSE BUY 2/5 @ 180", "movesCash": true})"},
      {"2024-03-06", "trade", "CDR.WA", "CDR.WA", -3, 30, "USD", 10,
       R"({"id": "3", "type": "STOCKS/ETF   Purchase", "comment": "OPEN SELL 3 @ 10", "movesCash": true})"},
      {"2024-03-06", "trade", "BRK.B", "BRK.B", 3, -30, "USD", 10,
       R"({"id": "4", "type": "Ações/ETF compra", "comment": "close sell 3 @ 10", "movesCash": true})"},
      {"2024-03-07", "cash", "", "EURUSD", 0, -1, "USD", {},
       R"({"id": "5", "type": "Stocks/ETF purchase", "comment": "OPEN BUY 1 @ 1.1", "derivative": true})"},
      {"2024-03-08", "dividend", "AAPL", "AAPL", 0, -0.36, "USD", {},
       R"({"id": "7", "type": "Withholding tax", "comment": "AAPL.US USD WHT 15%", "tax": true,
           "whtCurrency": "USD", "whtRate": 15.0})"},
      {"2024-03-08", "dividend", "ABC.XX", "ABC.XX", 0, -0.1, "USD", {},
       R"({"id": "8", "type": "Adjustment", "comment": "ABC.XX usd WHT 30 %", "tax": true,
           "whtCurrency": "USD", "whtRate": 30.0})"},
      {"2024-03-08", "dividend", "AAPL", "AAPL", 0, 2.4, "USD", {},
       R"({"id": "9", "type": "Dividend", "comment": "AAPL.US USD 0.2400/ SHR", "perShareCurrency": "USD",
           "perShare": 0.24})"},
      {"2024-03-09", "cash", "", "", 0, 0.5, "USD", {}, R"({"id": "10", "type": "Free funds interests", "reward": true})"},
      {"2024-03-09", "cash", "", "", 0, -0.1, "USD", {}, R"({"id": "11", "type": "Free funds interests tax", "fee": true})"},
      {"2024-03-09", "cash", "", "AAPL", 0, -1, "USD", {}, R"({"id": "12", "type": "Commission", "fee": true})"},
      {"2024-03-09", "cash", "", "", 0, 1000, "USD", {}, R"({"id": "13", "type": "Deposit", "transfer": "deposit"})"},
      {"2024-03-09", "cash", "", "", 0, 1001, "USD", {}, R"({"id": "13", "type": "Deposit", "transfer": "deposit"})"},
      {"2024-03-09", "cash", "", "US500.CASH", 0, {}, "USD", {}, R"({"id": "14", "type": "Swap", "derivative": true})"},
  }, "my xtb", "xtb");
  // Only the first record carries the tally.
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(got[i].raw.contains("importSkips"));
}

TEST(XtbReport, DelimiterCurrencyAndSymbols) {
  struct Case {
    const char* name;
    std::string text;
    app::parsers::ParserOptions options;
    const char* currency;
  };
  const Case cases[] = {
      {"comma header", "ID,Type,Time,Symbol,Comment,Amount\n1,Deposit,01.02.2024 10:00:00,,,\"12,5\"\n", {}, "EUR"},
      // As many commas as semicolons: semicolons win.
      {"tie", "ID;Type;Time;Symbol;Comment;Amount;\"a,b,c,d,e,f\"\n1;Deposit;01.02.2024 10:00:00;;;12,5;\n", {{"currency", " usd "}},
       "USD"},
      {"blank option", "ID;Type;Time;Symbol;Comment;Amount\n1;Deposit;1.2.2024  10:00:00;;;-12,5\n",
       {{"currency", "  "}}, "EUR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = app::parsers::read_xtb(c.text, "x", c.options);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].currency, c.currency);
    EXPECT_EQ(app::compat::dates::isoformat(got[0].date), "2024-02-01");
    ASSERT_TRUE(got[0].amount.has_value());
    EXPECT_DOUBLE_EQ(std::fabs(*got[0].amount), 12.5);
  }

  struct Sym {
    const char* in;
    const char* out;
    bool instrument;
  };
  for (const auto& s : std::initializer_list<Sym>{{"VOD.UK", "VOD.L", true}, {"CDR.PL", "CDR.WA", true},
                                                  {"BRK.B.US", "BRK.B", true}, {"abc.xx", "ABC.XX", true},
                                                  {"EURUSD", "EURUSD", false}, {"US500.cash", "US500.CASH", false},
                                                  {".US", ".US", false}, {"  ", "", false}}) {
    EXPECT_EQ(app::parsers::xtb_symbol(s.in), (std::pair<std::string, bool>{s.out, s.instrument})) << s.in;
  }
}

TEST(XtbReport, CommentNumbersInOtherScriptsReadByValue) {
  // Arabic-Indic digits match \d in the comment and are read as the digits they are.
  const std::string text = "ID;Type;Time;Symbol;Comment;Amount\n"
                           "1;Stocks/ETF purchase;05.03.2024 14:22:01;AAPL.US;OPEN BUY \xD9\xA3 @ \xD9\xA1\xD9\xA2.\xD9\xA5;-37.5\n";
  const auto got = app::parsers::parse_xtb(text, "x");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].quantity, 3.0);
  EXPECT_DOUBLE_EQ(*got[0].price, 12.5);
}

TEST(XtbReport, RefusesOnlyWhenUndatableRowsLeftNothing) {
  const std::string bad = "ID;Type;Time;Symbol;Comment;Amount\n"
                          "1;Deposit;2024-03-05 14:22:01;;;1\n"
                          "2;Deposit;05.03.2024 14:22;;;1\n"
                          "3;Deposit;;;;1\n"
                          "4;Bonus;05.03.2024 14:22:00;;;1\n";
  EXPECT_EQ(broker_test::refusal([&] { app::parsers::parse_xtb(bad, "x"); }),
            "none of the 3 dated rows had a readable date \xE2\x80\x94 XTB writes them as DD.MM.YYYY HH:mm:ss; "
            "re-export the Cash Operations report without editing it");
  // Unknown types alone make an empty result, not a refusal.
  EXPECT_TRUE(app::parsers::parse_xtb("ID;Type;Time;Symbol;Comment;Amount\n4;Bonus;05.03.2024 14:22:00;;;1\n", "x").empty());
}

}  // namespace
