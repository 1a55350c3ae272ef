// The entry file: round trip, file names, and every kind of damage counting as no file, both for
// the cache-only read and for the read road (which then fetches).
#include <cmath>
#include <cstring>
#include <filesystem>

#include "market_fixture.hpp"

namespace markettest {
namespace {

using namespace app::market;
using app::series::DatedTable;

Frame sample() {
  std::vector<Day> days{make_day(2023, 1, 2), make_day(2023, 1, 3), make_day(2023, 1, 4)};
  return app::series::publish(DatedTable(days, {{COL_CLOSE, {10, NAN, 12.5}},
                                                {COL_CLOSE_UNADJ, {20, NAN, 12.5}},
                                                {COL_CLOSE_TR, {9.5, NAN, 12.5}},
                                                {COL_SPLIT, {0, 2.0, 0}}}));
}

// Re-closes a changed body with a valid checksum, so the damage is judged by the reader itself.
std::string reseal(std::string bytes) {
  const std::string_view body(bytes.data(), bytes.size() - 8);
  const std::uint64_t sum = entry_checksum(body);
  std::memcpy(bytes.data() + body.size(), &sum, 8);
  return bytes;
}

template <class T>
std::string patch(std::string bytes, std::size_t at, T v) {
  std::memcpy(bytes.data() + at, &v, sizeof v);
  return bytes;
}

TEST(MarketEntryFile, RoundTripKeepsEveryValueAndNamesFilesByTheSafeForm) {
  qvtest::TempDir dir;
  set_cache_root(dir.path());
  const HistoryEntry e{1718366400.25, "2023-01-01", sample()};
  const std::string bytes = encode_entry("BRK.B", e);
  auto back = decode_entry(bytes, "BRK.B");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stamp, e.stamp);
  EXPECT_EQ(back->start, e.start);
  EXPECT_EQ(back->frame->column_names(), e.frame->column_names());
  EXPECT_TRUE(std::equal(back->frame->days().begin(), back->frame->days().end(), e.frame->days().begin()));
  for (const auto& n : e.frame->column_names())
    for (std::size_t i = 0; i < 3; ++i) {
      const double a = back->frame->column(n)[i], b = e.frame->column(n)[i];
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << n << i;
    }
  for (auto [key, file] : {std::pair{"BRK.B", "BRK.B.pkl"}, {"EURUSD=X", "EURUSD_X.pkl"}, {"^GSPC", "_GSPC.pkl"},
                           {"XPX:KRAKEN:DOT", "XPX_KRAKEN_DOT.pkl"}, {"A/B", "A_B.pkl"}})
    EXPECT_EQ(_cache_path(key).filename(), file);
  EXPECT_THROW(_cache_path(std::string("A\0B", 3)), std::invalid_argument);
  EXPECT_THROW(encode_entry("X", {1.0, "2023-01-01", empty_history_frame()}), std::invalid_argument);
}

class DamagedFileTest : public MarketTest {};

TEST_F(DamagedFileTest, AnyDamageCountsAsNoFile) {
  quotes.set_chart("AAPL", qvtest::FakeQuoteService::weekdays(make_day(2023, 1, 2), {100, 101, 102, 103}));
  const std::string good = encode_entry("AAPL", {now_seconds(), "2023-01-01", sample()});
  // Layout from the end: checksum (8), values (4 columns x 3 rows x 8), days (3 x 4), row count (4).
  const std::size_t body = good.size() - 8, values = body - 96, days = values - 12, rows = days - 4;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"empty", ""},
      {"truncated by one byte", good.substr(0, good.size() - 1)},
      {"half written", good.substr(0, good.size() / 2)},
      {"trailing bytes", good + "x"},
      {"one value byte flipped", patch(good, values + 3, static_cast<char>(good[values + 3] ^ 0x10))},
      {"another magic", reseal(patch(good, 0, 'X'))},
      {"a later version", reseal(patch<std::uint32_t>(good, 8, 2))},
      {"another key", encode_entry("AAPX", {now_seconds(), "2023-01-01", sample()})},
      {"no rows", reseal(patch<std::uint32_t>(good, rows, 0))},
      {"more rows than data", reseal(patch<std::uint32_t>(good, rows, 4))},
      {"days out of order", reseal(patch<std::int32_t>(good, days, 19500))},
      {"an infinite value", reseal(patch<double>(good, values, INFINITY))},
      {"a start that is no day", reseal(patch(good, 27, 'x'))},
      {"oversized", std::string(32u << 20, '\0')},
      {"pickle-like text", "\x80\x04\x95 not ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _clear_history_memory();
    quotes.reset_counts();
    qvtest::write_file(_cache_path("AAPL"), c.bytes);
    EXPECT_FALSE(read_entry_file("AAPL"));
    EXPECT_FALSE(peek_history("AAPL"));
    // The read road fetches instead, and the fetch replaces the damaged file.
    auto df = get_history("AAPL", "2023-01-01");
    EXPECT_EQ(df->size(), 4u);
    EXPECT_EQ(history_requests("AAPL"), 1u);
    EXPECT_TRUE(read_entry_file("AAPL"));
  }
}

TEST_F(DamagedFileTest, OldFormatWithoutTotalReturnIsPeekedButNeverServedByTheRoad) {
  quotes.set_chart("AAPL", qvtest::FakeQuoteService::weekdays(make_day(2023, 1, 2), {100, 101}));
  std::vector<Day> d{make_day(2023, 1, 2)};
  auto old = app::series::publish(DatedTable(d, {{COL_CLOSE, {5}}, {COL_CLOSE_UNADJ, {5}}, {COL_SPLIT, {0}}}));
  write_entry_file("AAPL", {now_seconds(), "2023-01-01", old});
  auto peeked = peek_history("AAPL");
  ASSERT_TRUE(peeked);
  EXPECT_FALSE(peeked->has_column(COL_CLOSE_TR));
  _clear_history_memory();
  auto served = get_history("AAPL", "2023-01-01");
  EXPECT_TRUE(served->has_column(COL_CLOSE_TR));
  EXPECT_EQ(history_requests("AAPL"), 1u);
}

}  // namespace
}  // namespace markettest
