// The read road against the fake quote service: memory hits, disk entries sound, stale, suspect,
// damaged or belonging to another key, background refreshes under many callers, reach-backs to
// earlier starts and the miss records that keep failed reach-backs from being asked again.
#include <atomic>
#include <filesystem>
#include <thread>

#include "app/market/refresh.hpp"
#include "app/market/symbols.hpp"
#include "market_fixture.hpp"

namespace markettest {
namespace {

using namespace app::market;
using app::series::DatedTable;
using qvtest::Reply;

Frame table(Day first, std::vector<double> close, std::vector<double> split = {}, bool with_tr = true) {
  std::vector<Day> days;
  for (std::size_t i = 0; i < close.size(); ++i) days.push_back(first + std::chrono::days{static_cast<long>(i)});
  if (split.empty()) split.assign(close.size(), 0.0);
  std::vector<DatedTable::Column> cols{{COL_CLOSE, close}, {COL_CLOSE_UNADJ, close}};
  if (with_tr) cols.push_back({COL_CLOSE_TR, close});
  cols.push_back({COL_SPLIT, split});
  return app::series::publish(DatedTable(days, cols));
}

class ReadRoadTest : public MarketTest {
 protected:
  void SetUp() override {
    quotes.set_chart("AAPL", qvtest::FakeQuoteService::weekdays(make_day(2024, 1, 2), {100, 101, 102, 103}));
  }
};

TEST_F(ReadRoadTest, MemoryHitServesTheSameFrameWithoutAsking) {
  auto first = get_history("AAPL", "2024-01-01");
  ASSERT_EQ(first->size(), 4u);
  EXPECT_EQ(history_requests("AAPL"), 1u);
  // Later starts are covered; the answer is the cached object itself, whole.
  EXPECT_EQ(get_history("AAPL", "2024-01-01"), first);
  EXPECT_EQ(get_history("AAPL", "2024-03-01"), first);
  EXPECT_EQ(history_requests("AAPL"), 1u);
  // The request carried the start as an epoch and the symbol as a path segment.
  auto req = quotes.server().last_request();
  EXPECT_EQ(req.path, "/v8/finance/chart/AAPL");
  EXPECT_NE(req.query.find("period1=1704067200"), std::string::npos);
  // Aged one second short of a day: still no refresh.
  advance_seconds(HISTORY_TTL - 1);
  EXPECT_EQ(get_history("AAPL", "2024-01-01"), first);
  EXPECT_FALSE(refreshing("AAPL"));
  EXPECT_EQ(history_requests("AAPL"), 1u);
}

TEST_F(ReadRoadTest, SoundFileIsAdoptedAndStaleOneRefreshedInBackground) {
  auto df = table(make_day(2023, 1, 2), {50, 51, 52});
  write_entry_file("AAPL", {now_seconds() - 10, "2023-01-01", df});
  auto got = get_history("AAPL", "2023-06-01");
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->column(COL_CLOSE)[2], 52);
  EXPECT_EQ(history_requests("AAPL"), 0u);
  // Adopted with the file's own stamp and start.
  {
    std::lock_guard l(_lock());
    auto hit = _hist_get_locked("AAPL");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->start, "2023-01-01");
    EXPECT_EQ(hit->frame, got);
  }
  // A stale file is served at once and replaced by one background fetch from its own start.
  _clear_history_memory();
  write_entry_file("AAPL", {now_seconds() - HISTORY_TTL - 5, "2023-01-01", df});
  auto stale = get_history("AAPL", "2023-06-01");
  EXPECT_EQ(stale->size(), 3u);
  ASSERT_TRUE(eventually([&] { return history_requests("AAPL") == 1 && !refreshing("AAPL"); }));
  EXPECT_NE(quotes.server().last_request().query.find("period1=1672531200"), std::string::npos);
  auto fresh = peek_history("AAPL");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 4u);
}

TEST_F(ReadRoadTest, SuspectFileIsServedWarnedAndRefreshedEvenWhenFresh) {
  auto capture = app::logging::capture();
  // A four-for-one split whose closes still step by four: the close mixes price levels.
  auto df = table(make_day(2023, 1, 2), {400, 400, 101, 102}, {0, 0, 4.0, 0});
  write_entry_file("AAPL", {now_seconds(), "2023-01-01", df});
  auto got = get_history("AAPL", "2023-01-01");
  EXPECT_EQ(got->size(), 4u);
  EXPECT_NE(capture->text().find("[market] AAPL: cached history is suspect (split_regime)"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return history_requests("AAPL") == 1 && !refreshing("AAPL"); }));
  EXPECT_EQ(peek_history("AAPL")->size(), 4u);
  EXPECT_EQ(peek_history("AAPL")->column(COL_CLOSE)[0], 100);
}

TEST_F(ReadRoadTest, StaleEntryIsRefreshedOnceUnderAHundredConcurrentCallers) {
  auto old = get_history("AAPL");
  ASSERT_EQ(history_requests("AAPL"), 1u);
  advance_seconds(HISTORY_TTL);
  quotes.set_delay(Surface::history, std::chrono::milliseconds{200});
  std::atomic<int> served_old{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 100; ++i)
    callers.emplace_back([&] {
      if (get_history("AAPL", "2020-01-01") == old) ++served_old;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(served_old.load(), 100);  // nobody waited for the network
  ASSERT_TRUE(eventually([&] { return !refreshing("AAPL") && peek_history("AAPL") != old; }));
  EXPECT_EQ(history_requests("AAPL"), 2u);
  // The refresh asked from the entry's own start, not from the callers' later one.
  EXPECT_NE(quotes.server().last_request().query.find("period1=1420070400"), std::string::npos);
}

Reply empty_chart() {
  return Reply::json(R"({"chart":{"result":[{"meta":{"currency":"USD"},"indicators":{"quote":[{}]}}],"error":null}})");
}

TEST_F(ReadRoadTest, EarlierStartReachesBackAndFailedReachBackIsRemembered) {
  auto chart = qvtest::FakeQuoteService::weekdays(make_day(2023, 1, 2), {90, 91, 92});
  for (const auto& b : qvtest::FakeQuoteService::weekdays(make_day(2024, 1, 2), {100, 101}).bars) chart.bars.push_back(b);
  quotes.set_chart("AAPL", chart);
  auto capture = app::logging::capture();

  auto recent = get_history("AAPL", "2024-01-01");
  ASSERT_EQ(recent->size(), 2u);
  auto longer = get_history("AAPL", "2023-01-01");
  ASSERT_EQ(longer->size(), 5u);
  EXPECT_EQ(history_requests("AAPL"), 2u);

  // The source has nothing further back: the longer entry is served and the miss remembered.
  quotes.script(Surface::history, "AAPL", empty_chart(), 2);
  EXPECT_EQ(get_history("AAPL", "2022-01-01"), longer);
  EXPECT_NE(capture->text().find("[market] AAPL: could not reach back to 2022-01-01; serving the cache from 2023-01-01"),
            std::string::npos);
  EXPECT_EQ(history_requests("AAPL"), 3u);
  // Not asked again for that start or a later one within ten minutes ...
  EXPECT_EQ(get_history("AAPL", "2022-01-01"), longer);
  EXPECT_EQ(get_history("AAPL", "2022-06-30"), longer);
  EXPECT_EQ(history_requests("AAPL"), 3u);
  // ... but at once for an earlier one.
  EXPECT_EQ(get_history("AAPL", "2021-12-31"), longer);
  EXPECT_EQ(history_requests("AAPL"), 4u);
  // After ten minutes the reach-back is tried again, and now succeeds.
  advance_seconds(_EXTEND_RETRY);
  auto reached = get_history("AAPL", "2022-01-01");
  EXPECT_EQ(history_requests("AAPL"), 5u);
  EXPECT_NE(reached, longer);
  std::lock_guard l(_lock());
  EXPECT_EQ(_hist_get_locked("AAPL")->start, "2022-01-01");
  EXPECT_FALSE(_hist_short_get_locked("AAPL"));
}

TEST_F(ReadRoadTest, LaterStartingFileIsTheBaseOfAReachBack) {
  auto df = table(make_day(2024, 1, 2), {100, 101});
  const double stamp = now_seconds() - 100;
  write_entry_file("AAPL", {stamp, "2024-01-01", df});
  quotes.script(Surface::history, "AAPL", empty_chart());
  auto got = get_history("AAPL", "2023-01-01");
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(history_requests("AAPL"), 1u);
  std::lock_guard l(_lock());
  auto hit = _hist_get_locked("AAPL");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->stamp, stamp);  // kept as it was: its age is not renewed
  EXPECT_EQ(hit->start, "2024-01-01");
}

TEST_F(ReadRoadTest, NothingAndFailuresAreKeptInMemoryForTenMinutes) {
  // No such symbol: the empty frame, held ten minutes, never written to disk.
  auto none = get_history("NOPE");
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(get_history("NOPE"), none);
  EXPECT_FALSE(std::filesystem::exists(_cache_path("NOPE")));
  advance_seconds(_EMPTY_RETRY - 1);
  EXPECT_EQ(get_history("NOPE"), none);
  EXPECT_EQ(history_requests("NOPE"), 1u);
  advance_seconds(1);
  EXPECT_EQ(get_history("NOPE"), none);  // served while one refresh asks again
  ASSERT_TRUE(eventually([&] { return history_requests("NOPE") == 2 && !refreshing("NOPE"); }));

  // A failing refresh keeps the old frame, fresh for ten more minutes.
  auto df = get_history("AAPL");
  advance_seconds(HISTORY_TTL);
  quotes.fail_always(Surface::history, qvtest::Reply::text("down", 503));
  EXPECT_EQ(get_history("AAPL"), df);
  ASSERT_TRUE(eventually([&] { return history_requests("AAPL") == 2 && !refreshing("AAPL"); }));
  {
    std::lock_guard l(_lock());
    auto hit = _hist_get_locked("AAPL");
    EXPECT_EQ(hit->frame, df);
    EXPECT_DOUBLE_EQ(hit->stamp, now_seconds() - (HISTORY_TTL - _EMPTY_RETRY));
  }
  EXPECT_EQ(get_history("AAPL"), df);
  EXPECT_EQ(history_requests("AAPL"), 2u);
}

TEST_F(ReadRoadTest, FailedDiskWriteStillAnswersFromMemory) {
  auto capture = app::logging::capture();
  // A folder where the file would go: the rename into place fails.
  std::filesystem::create_directories(_cache_path("AAPL"));
  auto got = get_history("AAPL");
  ASSERT_EQ(got->size(), 4u);
  EXPECT_NE(capture->text().find("[market] AAPL: could not write the cache file"), std::string::npos);
  EXPECT_EQ(get_history("AAPL"), got);
  EXPECT_EQ(history_requests("AAPL"), 1u);
  // No temporary file is left behind.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(CACHE_DIR())) files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST_F(ReadRoadTest, KeysSharingAFileNameNeverGetEachOthersPrices) {
  quotes.set_chart("A/B", qvtest::FakeQuoteService::weekdays(make_day(2024, 1, 2), {7, 8}));
  write_entry_file("A_B", {now_seconds(), "2015-01-01", table(make_day(2024, 1, 2), {500, 501, 502})});
  ASSERT_EQ(_cache_path("A/B"), _cache_path("A_B"));
  auto ab = get_history("A/B");
  ASSERT_EQ(ab->size(), 2u);
  EXPECT_EQ(ab->column(COL_CLOSE)[0], 7);
  EXPECT_EQ(history_requests("A/B"), 1u);
  // The symbol reached the URL as one encoded segment.
  EXPECT_EQ(quotes.server().last_request().path, "/v8/finance/chart/A%2FB");
  // The shared file now holds A/B's prices: A_B does not take them.
  _clear_history_memory();
  EXPECT_TRUE(get_history("A_B")->empty());
  EXPECT_EQ(history_requests("A_B"), 1u);
}

TEST_F(ReadRoadTest, UnfetchableKeysTouchNothing) {
  for (std::string key : {std::string(), std::string("MANUAL:42"), std::string("XPX:KRAKEN:DOT"),
                          std::string("UNPRICED:ABC"), std::string("ECB:USD"), std::string("AA\nPL"),
                          std::string("AAPL\x7f"), std::string(65, 'A')}) {
    SCOPED_TRACE(key);
    auto df = get_history(key);
    EXPECT_TRUE(df->empty());
    EXPECT_EQ(df->column_names(), (std::vector<std::string>{"close", "close_unadj", "close_tr", "split"}));
  }
  EXPECT_EQ(quotes.server().request_count(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(CACHE_DIR()));
}

TEST_F(ReadRoadTest, ReplacedHookIsReachedFromGetHistory) {
  std::atomic<int> calls{0};
  Hooks relay;
  relay._fetch_history = [&](const std::string& s, const std::string& st) {
    ++calls;
    return table(make_day(2024, 2, 1), {1, 2, 3});
  };
  auto previous = install_hooks(relay);
  auto got = get_history("RELAYED");
  install_hooks(*previous);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(quotes.server().request_count(), 0u);
}

TEST_F(ReadRoadTest, MemoryTierEvictsFirstInFirstOut) {
  auto df = table(make_day(2024, 1, 2), {1, 2});
  for (int i = 0; i < 300; ++i) _hist_put("S" + std::to_string(i), now_seconds(), "2015-01-01", df);
  // Updating the first key does not move it back.
  _hist_put("S0", now_seconds(), "2015-01-01", df);
  _hist_put("S300", now_seconds(), "2015-01-01", df);
  std::lock_guard l(_lock());
  EXPECT_EQ(_hist_size_locked(), 300u);
  EXPECT_FALSE(_hist_get_locked("S0"));
  EXPECT_TRUE(_hist_get_locked("S1"));
  EXPECT_TRUE(_hist_get_locked("S300"));
}

}  // namespace
}  // namespace markettest
