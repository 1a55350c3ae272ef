#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

TEST(StatementSource, FileKeepsLineEndsAndReportsMissingFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-source-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "statement.csv";
  {
    std::ofstream out(path, std::ios::binary);
    out << "\xEF\xBB\xBF" << "a,b\r\n\"x\ny\",2\r\n";
  }
  const std::string text = app::parsers::read_source_file(path);
  EXPECT_EQ(app::parsers::open_source(text), "a,b\r\n\"x\ny\",2\r\n");
  EXPECT_THROW(app::parsers::read_source_file(dir / "absent.csv"), std::system_error);
  std::filesystem::remove_all(dir);
}

TEST(LongRows, HeaderNameTooLongSkipsEveryRow) {
  // The header itself stays within the CSV reader's limit but over CELL_MAX.
  const std::string text = "txid,refid,time,asset,amount,fee," + repeat("n", 4097) + "\n" +
                           "L1,R1,2024-01-01,XXBT,1,0,\nL2,R2,2024-01-02,XXBT,1,0,\n";
  app::parsers::LongRowCount count;
  EXPECT_TRUE(app::parsers::parse_kraken(text).empty());
  EXPECT_EQ(count.value(), 2u);
}

TEST(LongRows, ListRowsCappedLikeKeyedRows) {
  const std::string text = "a,b\n" + repeat("x", 4097) + ",1\n" + repeat("y", 140000) + "\nc,d\n";
  app::compat::csv::Reader reader(text);
  app::compat::csv::Row row;
  app::parsers::LongRowCount count;
  std::vector<app::compat::csv::Row> got;
  while (app::parsers::next_capped(reader, row)) got.push_back(row);
  EXPECT_EQ(got, (std::vector<app::compat::csv::Row>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(count.value(), 2u);
  app::parsers::skip_long_row(3);  // counted into the innermost count only
  EXPECT_EQ(count.value(), 5u);
}

}  // namespace
