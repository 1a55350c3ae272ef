#include <gtest/gtest.h>

#include "app/parsers/trezor.hpp"
#include "support/records.hpp"

namespace {

using parsers_test::Want;

TEST(TrezorExport, CoinMovementsWithOwnFeesAndOpenings) {
  // Semicolons: the header holds as many ";" as "," (a tie reads ";"), and amounts use decimal commas.
  const std::string text =
      "\xEF\xBB\xBFTimestamp;Date;Time;Type;Transaction ID;Fee;Fee unit;Address;Label;Amount;Amount unit;Fiat (EUR);Other\n"
      // 22:13 UTC on 15 March: dated that UTC day wherever the reader runs.
      "1710540780;;;RECV;tx1;0;BTC;a;;1,5;BTC;;\n"
      "1710547199;;;recv;tx2;;;a;;0.25;btc;;\n"
      // A send pays its fee in the coin; one paying in another coin books no fee.
      "1710633600;;;SENT;tx3;0.0001;BTC;a;;1;BTC;;\n"
      "1710633600;;;SENT;tx4;0.002;ETH;a;;-5;USDT;;\n"
      // To an own address only the fee leaves; a zero fee or one in another coin moves nothing.
      ";15/03/2024;;SELF;tx5;0.0002;;a;;0;BTC;;\n"
      ";2024-03-16T10:00:00;;SELF;tx6;0,001;ETH;a;;0;BTC;;\n"
      ";2024-03-16;;SELF;tx7;0;BTC;a;;0;BTC;;\n"
      // Skipped: unknown type, empty coin, zero amount, unreadable days and numbers.
      "1710633600;;;FAILED;tx8;0;BTC;a;;1;BTC;;\n"
      "1710633600;;;RECV;tx9;0;;a;;1;;;\n"
      "1710633600;;;RECV;tx10;0;BTC;a;;0;BTC;;\n"
      ";15/03/2024 10:00;;RECV;tx11;0;BTC;a;;1;BTC;;\n"
      ";;;RECV;tx12;0;BTC;a;;1;BTC;;\n"
      "1710633600;;;RECV;tx13;0;BTC;a;;1,200.5;BTC;;\n"
      "1710633600;;;RECV;tx14;0;BTC;a;;nan;BTC;;\n"
      "1710633600;;;RECV;tx15;0;BTC;a;;inf;BTC;;\n"
      "1710633600;;;SENT;tx16;NaN;BTC;a;;1;BTC;;\n"
      "99999999999999999999;;;RECV;tx17;0;BTC;a;;1;BTC;;\n";
  const auto got = app::parsers::parse_trezor(text, "cold wallet");
  parsers_test::expect_records(got, {
      // USDT leaves before the file shows it arriving: an opening row on its first day.
      {"2024-03-15", "trade", "XC:BTC", "BTC", 1.5},
      {"2024-03-15", "trade", "XC:BTC", "BTC", 0.25},
      {"2024-03-15", "trade", "XC:BTC", "BTC", -0.0002},
      {"2024-03-17", "trade", "XC:USDT", "USDT", 5, {}, {}, {}, R"({"opening": true})"},
      {"2024-03-17", "trade", "XC:BTC", "BTC", -1.0001},
      {"2024-03-17", "trade", "XC:USDT", "USDT", -5},
  }, "cold wallet", "trezor");
}

TEST(TrezorExport, DelimiterFromTheHeaderLine) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t records;
  };
  const Case cases[] = {
      {"commas", "Timestamp,Type,Amount,Amount unit\n1710540780,RECV,0.5,BTC\n", 1},
      {"semicolons", "Timestamp;Type;Amount;Amount unit\n1710540780;RECV;0,5;BTC\n", 1},
      // Three of each: semicolons win the tie, so the comma-separated rows do not read.
      {"tie", "Timestamp;Type;Amount;Amount unit,a,b,c\n1710540780,RECV,0.5,BTC\n", 0},
      {"header only", "Timestamp,Type,Amount,Amount unit\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::parsers::parse_trezor(c.text).size(), c.records);
  }
}

}  // namespace
