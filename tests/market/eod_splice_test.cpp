// The end-of-day feed splice: which fetcher serves, the tail splice within 0.5 %, the rebuilt window
// with its backfill (cache or provider, rescaled above 0.5 %), the business-day gap, every fallback
// and what it counts, shadow comparisons, and the actions carried through joins.
#include "app/core/bg.hpp"
#include "app/market/eod_feed.hpp"
#include "app/market/eod_splice.hpp"
#include "fakes/fake_eod_feed.hpp"
#include "market_fixture.hpp"

namespace markettest {
namespace {

using namespace app::market;
using app::series::DatedTable;
using app::series::format_day;
using qvtest::FakeEodFeed;
using qvtest::FakeEodRow;
using qvtest::FakeQuoteService;

// A history frame on consecutive weekdays from `first`.
Frame weekday_frame(Day first, const std::vector<double>& closes) {
  std::vector<Day> days;
  for (Day d = first; days.size() < closes.size(); d += std::chrono::days{1})
    if (app::series::is_business_day(d)) days.push_back(d);
  std::vector<DatedTable::Column> cols{{COL_CLOSE, closes}, {COL_CLOSE_UNADJ, closes}, {COL_CLOSE_TR, closes},
                                       {COL_SPLIT, std::vector<double>(closes.size(), 0.0)}};
  return app::series::publish(DatedTable(std::move(days), std::move(cols)));
}

std::vector<FakeEodRow> weekday_rows(Day first, const std::vector<double>& closes) {
  std::vector<FakeEodRow> rows;
  for (Day d = first; rows.size() < closes.size(); d += std::chrono::days{1})
    if (app::series::is_business_day(d)) rows.push_back({d, closes[rows.size()]});
  return rows;
}

std::vector<double> closes_of(const Frame& f) { return {f->column(COL_CLOSE).begin(), f->column(COL_CLOSE).end()}; }

class SpliceTest : public MarketTest {
 protected:
  SpliceTest() : feed(std::make_shared<FakeEodFeed>()) {
    feed->set_mode("live");
    previous = set_eod_feed(feed);
  }
  ~SpliceTest() override {
    eventually([] { return app::bg::queue_depth() == 0; });
    set_eod_feed(previous);
  }
  // Cached: 100 on every weekday from 2024-01-02 to Friday 2024-06-07 (114 days).
  void cache_aapl(Day first = make_day(2024, 1, 2), std::size_t n = 114, double close = 100.0) {
    _hist_put("AAPL", now_seconds() - 2 * HISTORY_TTL, format_day(first), weekday_frame(first, std::vector<double>(n, close)));
  }
  std::vector<std::string> feed_starts() const {
    std::vector<std::string> out;
    for (const auto& r : feed->eod_requests()) out.push_back(r.start);
    return out;
  }
  double fallbacks(const char* reason) const { return MS_FALLBACKS().value({reason}); }
  bool compared(const std::string& mode) const {
    return eventually([&] {
      for (const auto& c : feed->comparisons())
        if (c.second == mode) return true;
      return false;
    }, std::chrono::seconds{5});
  }

  std::shared_ptr<FakeEodFeed> feed;
  std::shared_ptr<EodFeed> previous;
};

TEST_F(SpliceTest, TailSplicesWithinHalfAPercent) {
  cache_aapl();
  ASSERT_EQ(format_day(peek_history("AAPL")->days().back()), "2024-06-07");
  // From 2024-05-31 (7 days before the cached last day) to 2024-06-14: six shared days, five new.
  struct Case {
    const char* what;
    double worst;  // the feed's close on 2024-06-05
    bool spliced;
  };
  const Case cases[] = {{"agrees", 100.2, true}, {"exactly 0.005", 100.5, true}, {"0.6 %", 100.6, false}};
  for (const auto& c : cases) {
    feed = std::make_shared<FakeEodFeed>();
    feed->set_mode("live");
    set_eod_feed(feed);
    std::vector<double> feed_closes{100, 100, 100, c.worst, 100, 100, 101, 102, 103, 104, 105};
    feed->set_eod("AAPL", weekday_rows(make_day(2024, 5, 31), feed_closes));
    Frame out = _fetch_history_ms("AAPL", "2024-01-02");
    ASSERT_FALSE(frame_empty(out)) << c.what;
    EXPECT_EQ(format_day(out->days().front()), "2024-01-02") << c.what;
    EXPECT_EQ(format_day(out->days().back()), "2024-06-14") << c.what;
    EXPECT_EQ(out->size(), 108u + 11u) << c.what;  // cached rows before 05-31, then the feed's
    EXPECT_EQ(out->column(COL_CLOSE)[108 + 3], c.worst) << c.what;
    if (c.spliced) {
      EXPECT_EQ(feed_starts(), std::vector<std::string>{"2024-05-31"}) << c.what;
      EXPECT_TRUE(compared("live")) << c.what;
    } else {
      // Rebuilt from 2024-01-02, older days chained from the cache at an unchanged level.
      EXPECT_EQ(feed_starts(), (std::vector<std::string>{"2024-05-31", "2024-01-02"})) << c.what;
      EXPECT_TRUE(feed->deviations().empty()) << c.what;
    }
  }
  EXPECT_EQ(history_requests(), 0u);
}

TEST_F(SpliceTest, SplitFactorsInTheTail) {
  cache_aapl();
  struct Case {
    double factor;
    std::size_t feed_requests;
  };
  const Case cases[] = {{4.0, 2}, {1.0, 1}, {0.0, 1}, {NAN, 1}};
  for (const auto& c : cases) {
    feed = std::make_shared<FakeEodFeed>();
    feed->set_mode("live");
    set_eod_feed(feed);
    auto rows = weekday_rows(make_day(2024, 5, 31), std::vector<double>(11, 100.0));
    rows[8].split_factor = c.factor;
    feed->set_eod("AAPL", rows);
    _fetch_history_ms("AAPL", "2024-01-02");
    EXPECT_EQ(feed->eod_requests().size(), c.feed_requests) << c.factor;
  }
}

TEST_F(SpliceTest, BackfillFromProviderOrCacheAndItsLevel) {
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(make_day(2024, 1, 2), std::vector<double>(111, 1.0)));
  feed->set_eod("AAPL", weekday_rows(make_day(2024, 5, 31), std::vector<double>(11, 100.0)));
  struct Case {
    const char* what;
    bool cache_after_start, full;
    double cached_close;
    std::size_t provider_requests;
    double older_close;  // of the joined older rows
  };
  const Case cases[] = {
      {"cache starts after the start", true, false, 100.0, 1, 100.0},  // provider's 1.0 chained by 100
      {"full ignores the cache", false, true, 100.0, 1, 100.0},
      {"cache reaches back", false, false, 100.4, 0, 100.4},  // ratio 0.996: joined unscaled
  };
  for (const auto& c : cases) {
    _clear_history_memory();
    quotes.reset_counts();
    if (c.cache_after_start) {
      cache_aapl(make_day(2024, 3, 1), 60, c.cached_close);
    } else {
      // Disagrees with the feed on the tail, so the window is rebuilt and backfilled.
      auto closes = std::vector<double>(111, c.cached_close);
      closes.back() = 90.0;
      _hist_put("AAPL", now_seconds(), "2024-01-02", weekday_frame(make_day(2024, 1, 2), closes));
    }
    Frame out = _fetch_history_ms("AAPL", "2024-01-02", c.full);
    EXPECT_EQ(history_requests(), c.provider_requests) << c.what;
    EXPECT_EQ(format_day(out->days().front()), "2024-01-02") << c.what;
    EXPECT_DOUBLE_EQ(out->column(COL_CLOSE)[0], c.older_close) << c.what;
    EXPECT_DOUBLE_EQ(out->column(COL_CLOSE_TR)[0], c.older_close) << c.what;
    EXPECT_EQ(out->column(COL_CLOSE).back(), 100.0) << c.what;
  }
  const auto devs = feed->deviations();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0],
            "backfill|AAPL|marketstack/backfill level step at 2024-05-31 (ratio 100.0000); older segment chained onto "
            "the marketstack level");
}

TEST_F(SpliceTest, BackfillOnlyBeyondFiveBusinessDays) {
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(make_day(2024, 5, 1), std::vector<double>(40, 100.0)));
  feed->set_eod("AAPL", weekday_rows(make_day(2024, 6, 10), std::vector<double>(5, 100.0)));  // from a Monday
  const std::pair<const char*, std::size_t> cases[] = {{"2024-06-04", 0}, {"2024-06-03", 0}, {"2024-05-31", 1}};
  for (const auto& [start, provider] : cases) {
    quotes.reset_counts();
    _fetch_history_ms("AAPL", start, true);
    EXPECT_EQ(history_requests(), provider) << start;
  }
}

TEST_F(SpliceTest, FallbacksCountedByReason) {
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(make_day(2024, 1, 2), std::vector<double>(5, 7.0)));
  const double outage = fallbacks("outage_or_empty"), uncovered = fallbacks("uncovered_or_outage");

  cache_aapl();  // tail refresh, the feed has nothing
  EXPECT_EQ(closes_of(_fetch_history_ms("AAPL", "2024-01-02")), std::vector<double>(5, 7.0));
  EXPECT_EQ(fallbacks("outage_or_empty"), outage + 1);

  _clear_history_memory();  // full window, the feed has nothing
  EXPECT_EQ(closes_of(_fetch_history_ms("AAPL", "2024-01-02")), std::vector<double>(5, 7.0));
  EXPECT_EQ(fallbacks("uncovered_or_outage"), uncovered + 1);

  feed->refuse_eod("spend cap reached");  // refused: served, not counted here
  cache_aapl();
  _fetch_history_ms("AAPL", "2024-01-02");
  _clear_history_memory();
  _fetch_history_ms("AAPL", "2024-01-02");
  EXPECT_EQ(fallbacks("outage_or_empty"), outage + 1);
  EXPECT_EQ(fallbacks("uncovered_or_outage"), uncovered + 1);
  EXPECT_EQ(history_requests(), 4u);

  // A cache with a non-positive close is not spliced onto: reported, rebuilt from the feed.
  feed->refuse_eod("");
  feed->set_eod("AAPL", weekday_rows(make_day(2024, 1, 2), std::vector<double>(5, 8.0)));
  cache_aapl(make_day(2024, 1, 2), 111, -1.0);
  EXPECT_EQ(closes_of(_fetch_history_ms("AAPL", "2024-01-02")), std::vector<double>(5, 8.0));
  ASSERT_EQ(feed->deviations().size(), 1u);
  EXPECT_EQ(feed->deviations()[0],
            "cache_suspect|AAPL|cached history rejected (non_positive_close); window rebuilt from the feed instead of "
            "spliced");
}

TEST_F(SpliceTest, WhichFetcherServes) {
  quotes.set_chart("AAPL", FakeQuoteService::weekdays(make_day(2024, 6, 3), std::vector<double>(5, 7.0)));
  feed->set_eod("AAPL", weekday_rows(make_day(2024, 6, 3), std::vector<double>(5, 8.0)));
  struct Case {
    const char* what;
    std::function<void()> setup;
    double close;
    std::size_t feed_requests;
    const char* comparison;
  };
  const Case cases[] = {
      {"live, coverage unknown", [&] {}, 8.0, 1, nullptr},
      {"live, not covered", [&] { feed->set_covers("AAPL", false); }, 7.0, 0, nullptr},
      {"live, covered", [&] { feed->set_covers("AAPL", true); }, 8.0, 1, nullptr},
      {"shadow", [&] { feed->set_mode("shadow"); }, 7.0, 0, "shadow"},
      {"unmapped", [&] { feed->set_mode("live"); feed->unmap("AAPL"); }, 7.0, 0, nullptr},
  };
  for (const auto& c : cases) {
    const std::size_t before = feed->eod_requests().size();
    c.setup();
    Frame out = _history_fetcher("AAPL")("AAPL", "2024-06-03");
    EXPECT_EQ(closes_of(out)[0], c.close) << c.what;
    EXPECT_EQ(feed->eod_requests().size() - before, c.feed_requests) << c.what;
    if (c.comparison) {
      EXPECT_TRUE(compared(c.comparison)) << c.what;
    }
  }
  auto fresh = std::make_shared<FakeEodFeed>();
  fresh->set_mode("live");
  set_eod_feed(fresh);
  {
    app::bg::WarmOrigin warming;
    EXPECT_EQ(closes_of(_history_fetcher("AAPL")("AAPL", "2024-06-03"))[0], 7.0);
  }
  EXPECT_TRUE(fresh->eod_requests().empty());
}

TEST(SpliceJoin, ActionsKeepToTheirSideOfTheBoundary) {
  auto with_text = [](Frame f, std::vector<std::string> text) {
    std::vector<DatedTable::Column> cols;
    for (const auto& n : f->column_names()) cols.push_back({n, {f->column(n).begin(), f->column(n).end()}});
    return app::series::publish(DatedTable({f->days().begin(), f->days().end()}, std::move(cols), std::move(text)));
  };
  const Day boundary = make_day(2024, 6, 5);
  // Older rows 06-03..06-07 (two after the boundary), newer rows 06-10..06-11.
  Frame older = with_text(weekday_frame(make_day(2024, 6, 3), {1, 2, 3, 4, 5}), {"", "a", "", "late", ""});
  Frame newer = with_text(weekday_frame(make_day(2024, 6, 10), {6, 7}), {"b", ""});
  Frame out = _join_history(older, newer, boundary);
  ASSERT_EQ(out->size(), 7u);
  EXPECT_EQ(std::vector<std::string>(out->text().begin(), out->text().end()),
            (std::vector<std::string>{"", "a", "", "", "", "b", ""}));
  // A newer action before the boundary goes too; with none left there is no actions list.
  Frame none = _join_history(with_text(weekday_frame(make_day(2024, 6, 3), {1}), {""}),
                             with_text(weekday_frame(make_day(2024, 6, 4), {2}), {"early"}), boundary);
  EXPECT_FALSE(none->has_text());
  EXPECT_EQ(closes_of(none), (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace markettest
