// Day bars: the batched fetch and its answers, the freshness window and negative entries, single
// flight across many callers and a waiter whose owner is too slow, eviction order, notes, and what
// reaches the provider's URL.
#include <future>
#include <latch>
#include <thread>

#include "app/market/day_bars.hpp"
#include "market_fixture.hpp"

namespace markettest {
namespace {

using namespace app::market;
using qvtest::FakeQuoteService;

class DayBarsTest : public MarketTest {
 protected:
  DayBarsTest() { _clear_day_bars(); }
  ~DayBarsTest() override {
    _clear_day_bars();
    _set_quotes_flight_wait(_QUOTES_FLIGHT_WAIT);
  }
  std::size_t day_bar_requests() const { return quotes.count(Surface::day_bars); }
  double now() const { return now_seconds(); }
};

TEST_F(DayBarsTest, OneBatchedRequestAndTheFreshnessWindow) {
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(make_day(2024, 6, 11), {99, 100, 101.1234567}));
  auto one = FakeQuoteService::weekdays(make_day(2024, 6, 13), {50});
  one.bars.push_back({FakeQuoteService::at_utc(make_day(2024, 6, 14), 20, 30), std::nullopt, std::nullopt});
  quotes.set_chart("ONE", one);
  const double counted = YF_REQUESTS().value({"day_bars"});

  EXPECT_TRUE(get_day_bars({}).empty());
  EXPECT_EQ(day_bar_requests(), 0u);

  const double t0 = now();
  auto bars = get_day_bars({"AAPL", "ONE", "AAPL", "NONE", "UNPRICED:x", "AAPL"});
  EXPECT_EQ(day_bar_requests(), 1u);
  EXPECT_EQ(YF_REQUESTS().value({"day_bars"}), counted + 1);
  ASSERT_EQ(bars.size(), 4u);
  EXPECT_EQ(bars["AAPL"], (DayBar{t0, 101.123457, 100.0, "2024-06-13"}));
  EXPECT_EQ(bars["ONE"], (DayBar{t0, 50.0, std::nullopt, "2024-06-13"}));  // the missing close is dropped
  EXPECT_EQ(bars["NONE"], (DayBar{t0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(bars["UNPRICED:x"], (DayBar{t0, std::nullopt, std::nullopt, std::nullopt}));
  // Placeholders are never cached; the negative entry of a symbol without data is.
  auto peeked = peek_day_bars({"AAPL", "NONE", "UNPRICED:x", "MSFT"});
  EXPECT_EQ(peeked.size(), 2u);
  EXPECT_TRUE(peeked.count("NONE"));

  advance_seconds(119);
  EXPECT_EQ(get_day_bars({"AAPL", "NONE"})["AAPL"].stamp, t0);
  EXPECT_EQ(day_bar_requests(), 1u);
  advance_seconds(1);
  EXPECT_EQ(get_day_bars({"AAPL", "NONE"})["AAPL"].stamp, t0 + 120);
  EXPECT_EQ(day_bar_requests(), 2u);

  auto closes = get_latest_closes({"AAPL", "NONE", "MANUAL:1"});
  EXPECT_EQ(closes["AAPL"], 101.123457);
  EXPECT_EQ(closes["NONE"], std::nullopt);
  EXPECT_EQ(closes["MANUAL:1"], std::nullopt);
}

TEST_F(DayBarsTest, AFailedFetchIsNoDataForTheWindow) {
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(make_day(2024, 6, 12), {100, 101}));
  quotes.fail_always(Surface::day_bars, qvtest::Reply::text("busy", 503));
  const double t0 = now();
  auto bars = get_day_bars({"AAPL", "MSFT"});
  EXPECT_EQ(bars["AAPL"], (DayBar{t0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(bars["MSFT"], (DayBar{t0, std::nullopt, std::nullopt, std::nullopt}));
  quotes.clear_failures();
  advance_seconds(60);
  EXPECT_EQ(get_day_bars({"AAPL", "MSFT"}), bars);
  EXPECT_EQ(day_bar_requests(), 1u);
}

TEST_F(DayBarsTest, HundredConcurrentCallersShareOneRequest) {
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(make_day(2024, 6, 12), {100, 101}));
  quotes.set_delay(Surface::day_bars, std::chrono::milliseconds{200});
  constexpr int N = 100;
  std::latch go(N);
  std::vector<DayBars> answers(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = get_day_bars({"AAPL"});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(day_bar_requests(), 1u);
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(answers[0].at("AAPL").last, 101.0);
}

TEST_F(DayBarsTest, AWaiterWhoseOwnerIsTooSlow) {
  // The first hook call blocks until released; later ones answer at once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  Hooks relay;
  relay._fetch_day_bars = [&](const std::vector<std::string>& symbols) {
    if (calls.fetch_add(1) == 0) released.wait();
    std::map<std::string, RawDayBar> out;
    for (const auto& s : symbols) out[s] = RawDayBar{7.0, 6.0, "2024-06-14"};
    return out;
  };
  auto previous = install_hooks(relay);
  _set_quotes_flight_wait(0.05);

  struct Case {
    bool stale_entry;
    DayBar want;
    int hook_calls;
  };
  const double t0 = now();
  const Case cases[] = {{false, DayBar{t0, 7.0, 6.0, "2024-06-14"}, 2},  // nothing cached: fetched itself
                        {true, DayBar{t0 - 121, 5.0, 4.0, "2024-06-13"}, 1}};  // the stale entry answers
  for (const auto& c : cases) {
    _clear_day_bars();
    calls = 0;
    release = std::promise<void>();
    released = release.get_future().share();
    if (c.stale_entry) {
      advance_seconds(-121);
      note_day_bars("X", 5.0, 4.0, "2024-06-13");
      advance_seconds(121);
    }
    std::thread owner([] { get_day_bars({"X"}); });
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(get_day_bars({"X"}).at("X"), c.want) << c.stale_entry;
    EXPECT_EQ(calls.load(), c.hook_calls) << c.stale_entry;
    release.set_value();
    owner.join();
  }
  install_hooks(*previous);
}

TEST_F(DayBarsTest, EvictionFollowsFirstInsertion) {
  for (int i = 0; i < 500; ++i) note_day_bars("S" + std::to_string(i), 10, 9, "2024-06-14");
  note_day_bars("S0", 11, 10, "2024-06-14");  // refreshed, but still the first inserted
  note_day_bars("S500", 10, 9, "2024-06-14");
  auto peeked = peek_day_bars({"S0", "S1", "S500"});
  EXPECT_FALSE(peeked.count("S0"));
  EXPECT_TRUE(peeked.count("S1"));
  EXPECT_TRUE(peeked.count("S500"));
  note_day_bars("S0", 12, 11, "2024-06-14");  // back in, at the end: S1 goes next
  peeked = peek_day_bars({"S0", "S1"});
  EXPECT_TRUE(peeked.count("S0"));
  EXPECT_FALSE(peeked.count("S1"));
}

TEST_F(DayBarsTest, NotesStoreOnlyUsableBars) {
  struct Case {
    std::string symbol;
    std::optional<double> last, prev;
  };
  const Case refused[] = {{"A", 0.0, 9.0}, {"B", 10.0, std::nullopt}, {"C", std::nullopt, 9.0},
                          {"UNPRICED:D", 10.0, 9.0}, {"E", NAN, 9.0}};
  for (const auto& c : refused) note_day_bars(c.symbol, c.last, c.prev, "2024-06-14");
  EXPECT_TRUE(peek_day_bars({"A", "B", "C", "UNPRICED:D", "E"}).empty());
  note_day_bars("F", 10.5, 10.0, std::nullopt);
  EXPECT_EQ(peek_day_bars({"F"})["F"], (DayBar{now(), 10.5, 10.0, std::nullopt}));
  EXPECT_EQ(get_day_bars({"F"})["F"].last, 10.5);
  EXPECT_EQ(day_bar_requests(), 0u);
}

TEST_F(DayBarsTest, OnlyCleanSymbolsReachTheRequestEncoded) {
  quotes.set_chart("A&B", FakeQuoteService::weekdays(make_day(2024, 6, 12), {3, 4}));
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(make_day(2024, 6, 12), {100, 101}));
  auto bars = get_day_bars({"AAPL", "A&B", "bad sym", "X,Y", "aapl"});
  // One request naming the two clean symbols, sorted; the "&" travelled encoded inside the value.
  EXPECT_EQ(quotes.count(Surface::day_bars, "A&B,AAPL"), 1u);
  EXPECT_EQ(day_bar_requests(), 1u);
  EXPECT_EQ(bars["A&B"].last, 4.0);
  for (const char* s : {"bad sym", "X,Y", "aapl"}) EXPECT_FALSE(bars[s].last) << s;
}

}  // namespace
}  // namespace markettest
