#include <gtest/gtest.h>

#include "app/parsers/common.hpp"
#include "app/parsers/kraken.hpp"
#include "app/parsers/trezor.hpp"

namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(StatementSource, ByteOrderMarkAndUtf8) {
  EXPECT_EQ(app::parsers::open_source("\xEF\xBB\xBFTime,x"), "Time,x");
  EXPECT_EQ(app::parsers::open_source("Time,x"), "Time,x");
  EXPECT_THROW(app::parsers::open_source("Time,\xff"), std::invalid_argument);
  // A reader never swallows the decoding failure.
  EXPECT_THROW(app::parsers::parse_kraken("txid,refid,time,asset\nL,R,2024-01-01,\xc3\x28\n"), std::invalid_argument);
}

TEST(LongRows, LeftOutAndCountedForTheParse) {
  const std::string header = "txid,refid,time,asset,amount,fee,note\n";
  const std::string ok = "L1,R1,2024-01-01,XXBT,1,0,";
  const std::string text = header +
      ok + repeat("x", 4097) + "\n" +             // one character too many
      ok + repeat("\xC3\xA9", 4096) + "\n" +      // 4096 characters in 8192 bytes: kept
      ok + "x," + repeat("y", 5000) + "\n" +      // an over-long cell beyond the header
      ok + repeat("z", 140000) + "\n" +           // beyond the CSV reader's own cell limit
      ok + "fine\n";
  app::parsers::LongRowCount count;
  EXPECT_EQ(app::parsers::parse_kraken(text).size(), 2u);
  EXPECT_EQ(count.value(), 3u);
  {
    // A nested parse counts on its own.
    app::parsers::LongRowCount inner;
    app::parsers::parse_kraken(text);
    EXPECT_EQ(inner.value(), 3u);
  }
  EXPECT_EQ(count.value(), 3u);
}

TEST(CryptoKeys, CodeIsTrimmedUpperCasedAndCut) {
  const app::parsers::Date day{std::chrono::year{2024}, std::chrono::May, std::chrono::day{1}};
  struct Case {
    const char* code;
    const char* key;
  };
  const Case cases[] = {{" btc ", "XC:BTC"}, {"eth.s", "XC:ETH"}, {"", ""}, {"  ", ""}, {".x", ""}};
  for (const auto& c : cases) EXPECT_EQ(app::parsers::xc_key(c.code, day, "kraken"), c.key) << c.code;
  app::parsers::set_coin_resolver([](std::string_view code, app::parsers::Date, std::string_view) {
    return code == "XXBT" ? std::string("BTC") : std::string(code);
  });
  EXPECT_EQ(app::parsers::xc_key("xxbt", day, "kraken"), "XC:BTC");
  app::parsers::set_coin_resolver({});
  EXPECT_EQ(app::parsers::xc_key("xxbt", day, "kraken"), "XC:XXBT");
}

TEST(ReaderRegistry, EachHeaderFindsItsReader) {
  struct Case {
    const char* header;
    const char* id;  // nullptr: none of these readers
  };
  const Case cases[] = {
      {"User_ID,UTC_Time,Account,Operation,Coin,Change,Remark", "binance-statement"},
      {"Date(UTC),Pair,Side,Price,Executed,Amount,Fee", "binance"},
      {"Timestamp;Date;Time;Type;Transaction ID;Fee;Fee unit;Address;Label;Amount;Amount unit", "trezor"},
      {"\"txid\",\"refid\",\"time\",\"type\",\"subtype\",\"aclass\",\"asset\",\"amount\",\"fee\",\"balance\"", "kraken"},
      {"Date,Ticker,Type,Quantity", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string_view> found;
    for (const auto& r : app::parsers::crypto_readers())
      if (r.detect(c.header)) found.push_back(r.id);
    if (c.id == nullptr) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0], c.id);
    }
  }
  // Every reader answers through the common call with the source label.
  for (const auto& r : app::parsers::crypto_readers())
    EXPECT_TRUE(r.parse("", "x", {}).empty()) << r.id;
}

}  // namespace
