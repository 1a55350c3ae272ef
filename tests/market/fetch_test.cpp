// The daily history fetch against the fake chart answers: split factors, dividends, exchange-local
// days, duplicate days, absent columns, empty answers, failures, health notes and the counter.
#include <cmath>
#include <mutex>

#include "app/market/quote_client.hpp"
#include "app/net/client.hpp"
#include "app/market/splits.hpp"
#include "market_fixture.hpp"

namespace markettest {
namespace {

using namespace app::market;
using qvtest::FakeBar;
using qvtest::FakeChart;
using qvtest::FakeQuoteService;

std::vector<double> col(const Frame& f, const char* name) {
  auto c = f->column(name);
  return {c.begin(), c.end()};
}

std::vector<std::string> day_texts(const Frame& f) {
  std::vector<std::string> out;
  for (auto d : f->days()) out.push_back(app::series::format_day(d));
  return out;
}

class FetchTest : public MarketTest {
 protected:
  FetchTest() {
    set_health_note([this](std::string_view service, bool ok, std::string_view detail) {
      std::lock_guard l(notes_lock);
      notes.push_back(std::string(service) + (ok ? " ok" : " failed ") + std::string(detail));
    });
  }
  ~FetchTest() override { set_health_note(nullptr); }

  // Two splits, 2:1 on 2024-01-04 and 3:1 on 2024-01-08, and a dividend of 0.5 on 2024-01-02.
  FakeChart two_splits() {
    auto c = FakeQuoteService::weekdays(make_day(2024, 1, 2), {10, 11, 12, 13, 14});
    c.splits = {{FakeQuoteService::at_utc(make_day(2024, 1, 4), 14, 30), 2, 1},
                {FakeQuoteService::at_utc(make_day(2024, 1, 8), 14, 30), 3, 1}};
    c.dividends = {{FakeQuoteService::at_utc(make_day(2024, 1, 2), 14, 30), 0.5}};
    return c;
  }

  std::mutex notes_lock;
  std::vector<std::string> notes;
};

TEST_F(FetchTest, SplitFactorsApplyToEveryEarlierDay) {
  quotes.set_chart("TWO", two_splits());
  const double before = YF_REQUESTS().value({"history"});
  auto f = provider_fetch_history("TWO", "2024-01-01");
  EXPECT_EQ(f->column_names(), (std::vector<std::string>{"close", "close_unadj", "close_tr", "split", "dividend"}));
  EXPECT_EQ(day_texts(f), (std::vector<std::string>{"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"}));
  EXPECT_EQ(col(f, "close"), (std::vector<double>{10, 11, 12, 13, 14}));
  EXPECT_EQ(col(f, "close_unadj"), (std::vector<double>{60, 66, 36, 39, 14}));
  EXPECT_EQ(col(f, "split"), (std::vector<double>{0, 0, 2, 0, 3}));
  EXPECT_EQ(col(f, "dividend"), (std::vector<double>{3, 0, 0, 0, 0}));
  EXPECT_EQ(col(f, "close_tr"), col(f, "close"));
  EXPECT_EQ(YF_REQUESTS().value({"history"}), before + 1);
  EXPECT_NE(app::metrics::registry().render().find("divuruvav_yahoo_requests_total{surface=\"history\"}"),
            std::string::npos);
  std::lock_guard l(notes_lock);
  EXPECT_EQ(notes, std::vector<std::string>{"yahoo ok"});
}

TEST_F(FetchTest, SplitEventsOfAChartWithTwoSplits) {
  quotes.set_chart("TWO", two_splits());
  auto events = split_events(get_history("TWO", "2024-01-01").get());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].to_json().dump(), R"({"date":"2024-01-04","ratio":2.0,"priceBefore":66.0,"priceAfter":36.0})");
  EXPECT_EQ(events[1].to_json().dump(), R"({"date":"2024-01-08","ratio":3.0,"priceBefore":39.0,"priceAfter":14.0})");
  EXPECT_TRUE(near_split(events, make_day(2024, 1, 15)));
  EXPECT_FALSE(near_split(events, make_day(2024, 1, 16)));
  EXPECT_TRUE(near_split(events, make_day(2023, 12, 28)));
  EXPECT_FALSE(near_split(events, make_day(2023, 12, 27)));
}

TEST_F(FetchTest, RowsLandOnTheirExchangeLocalDay) {
  struct Case {
    const char* name;
    std::string zone;
    std::int64_t offset;
    std::vector<FakeBar> bars;
    std::vector<std::string> days;
    std::vector<double> closes;
  };
  const Day jan4 = make_day(2024, 1, 4), jan5 = make_day(2024, 1, 5);
  const std::vector<Case> cases{
      // 09:00 and 00:30 the next day in Tokyo.
      {"east of UTC", "Asia/Tokyo", 32400,
       {{FakeQuoteService::at_utc(jan4, 0), 1.0, {}}, {FakeQuoteService::at_utc(jan4, 15, 30), 2.0, {}}},
       {"2024-01-04", "2024-01-05"}, {1, 2}},
      // 22:00 the evening before, from the offset alone.
      {"west of UTC, offset only", "", -18000,
       {{FakeQuoteService::at_utc(jan5, 3), 1.0, {}}, {FakeQuoteService::at_utc(jan5, 20), 2.0, {}}},
       {"2024-01-04", "2024-01-05"}, {1, 2}},
      // Two rows on one local day: the later stays.
      {"duplicate day", "America/New_York", -18000,
       {{FakeQuoteService::at_utc(jan4, 15), 1.0, {}}, {FakeQuoteService::at_utc(jan4, 21), 1.5, {}},
        {FakeQuoteService::at_utc(jan5, 21), 2.0, {}}},
       {"2024-01-04", "2024-01-05"}, {1.5, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChart chart;
    chart.zone = c.zone;
    chart.gmtoffset = c.offset;
    chart.bars = c.bars;
    quotes.set_chart("Z", chart);
    auto f = provider_fetch_history("Z", "2024-01-01");
    EXPECT_EQ(day_texts(f), c.days);
    EXPECT_EQ(col(f, "close"), c.closes);
  }
}

TEST_F(FetchTest, AbsentColumnsAndMissingClosesKeepTheirRows) {
  auto c = FakeQuoteService::weekdays(make_day(2024, 1, 2), {10, 11, 12});
  c.bars[1].close.reset();
  c.bars[2].adjclose = 11.5;
  quotes.set_chart("GAP", c);
  auto f = provider_fetch_history("GAP", "2024-01-01");
  ASSERT_EQ(f->size(), 3u);
  EXPECT_TRUE(std::isnan(col(f, "close")[1]) && std::isnan(col(f, "close_unadj")[1]));
  EXPECT_EQ(col(f, "close_tr")[2], 11.5);
  for (double v : col(f, "dividend")) EXPECT_TRUE(std::isnan(v));  // the answer had no dividends
  EXPECT_EQ(col(f, "split"), (std::vector<double>{0, 0, 0}));

  c.with_adjclose = false;
  quotes.set_chart("NOADJ", c);
  auto g = provider_fetch_history("NOADJ", "2024-01-01");
  EXPECT_EQ(col(g, "close_tr")[2], 12);
}

TEST_F(FetchTest, EmptyAnswersAndFailures) {
  FakeChart none;
  quotes.set_chart("EMPTY", none);
  auto e = provider_fetch_history("EMPTY", "2024-01-01");
  EXPECT_TRUE(e->empty());
  EXPECT_EQ(e->column_names(), (std::vector<std::string>{"close", "close_unadj", "split"}));
  EXPECT_TRUE(provider_fetch_history("UNLISTED", "2024-01-01")->empty());
  {
    std::lock_guard l(notes_lock);
    EXPECT_TRUE(notes.empty());
  }
  quotes.script(Surface::history, "DOWN", qvtest::Reply::text("busy", 503));
  EXPECT_THROW(provider_fetch_history("DOWN", "2024-01-01"), QuoteError);
  quotes.script(Surface::history, "DOWN", qvtest::Reply::reset());
  EXPECT_THROW(provider_fetch_history("DOWN", "2024-01-01"), app::net::NetError);
  quotes.script(Surface::history, "DOWN", qvtest::Reply::json(R"({"chart":{"result":[{"timestamp":[1704222000]}]}})"));
  EXPECT_THROW(provider_fetch_history("DOWN", "2024-01-01"), QuoteError);  // no closes
  std::lock_guard l(notes_lock);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "yahoo failed QuoteError");
  EXPECT_EQ(notes[2], "yahoo ok");  // the answer arrived; only its content was unusable
}

TEST_F(FetchTest, SlowServiceTimesOut) {
  auto s = quote_settings();
  s.timeout = std::chrono::milliseconds{200};
  set_quote_settings(s);
  quotes.set_chart("SLOW", FakeQuoteService::weekdays(make_day(2024, 1, 2), {1, 2}));
  quotes.set_delay(Surface::history, std::chrono::milliseconds{2000});
  EXPECT_THROW(provider_fetch_history("SLOW", "2024-01-01"), app::net::Timeout);
  // Through the read road a failure is the empty frame, never an error.
  EXPECT_TRUE(get_history("SLOW")->empty());
}

}  // namespace
}  // namespace markettest
