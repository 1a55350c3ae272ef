// Intraday lines (the feed while live, the provider otherwise and on every feed failure, the
// 300 s cache and its bound), day quotes from day bars and from cached metrics, the live tail of an
// intraday line, and the thinned long history.
#include "app/core/bg.hpp"
#include "app/compat/numbers.hpp"
#include "app/market/day_bars.hpp"
#include "app/market/day_quotes.hpp"
#include "app/market/eod_feed.hpp"
#include "app/market/fx.hpp"
#include "app/market/intraday.hpp"
#include "fakes/fake_eod_feed.hpp"
#include "fakes/fake_rates_fetcher.hpp"
#include "market_fixture.hpp"

namespace markettest {
namespace {

using namespace app::market;
using nlohmann::ordered_json;
using qvtest::FakeChart;
using qvtest::FakeEodFeed;
using qvtest::FakeQuoteService;

class IntradayTest : public MarketTest {
 protected:
  IntradayTest() : feed(std::make_shared<FakeEodFeed>()) {
    _clear_intraday_cache();
    _clear_day_bars();
    previous_feed = set_eod_feed(feed);
    // Five-minute bars of 2024-06-14 (New York, summer time), the second one without a close.
    FakeChart c;
    for (int m : {0, 5, 10}) c.bars.push_back({FakeQuoteService::at_utc(TODAY, 17, 40 + m), 100.0 + m, std::nullopt});
    c.bars[1].close.reset();
    quotes.set_intraday("AAPL", c);
  }
  ~IntradayTest() override {
    set_eod_feed(previous_feed);
    _clear_intraday_cache();
    _clear_day_bars();
  }
  std::size_t provider_requests() const { return quotes.count(Surface::intraday); }
  double empty_fallbacks() const { return MS_FALLBACKS().value({"empty"}); }

  const IntradaySeries provider_series{{"2024-06-14T13:40:00-04:00", 100.0}, {"2024-06-14T13:50:00-04:00", 110.0}};
  std::shared_ptr<FakeEodFeed> feed;
  std::shared_ptr<EodFeed> previous_feed;
};

TEST_F(IntradayTest, ProviderLineAndItsCache) {
  for (const char* rng : {"5Y", "1d"}) {
    auto a = get_intraday("AAPL", rng);
    EXPECT_TRUE(a.series.empty());
    EXPECT_FALSE(a.interval);
  }
  EXPECT_EQ(provider_requests(), 0u);

  auto a = get_intraday("AAPL", "1D");
  EXPECT_EQ(a.series, provider_series);
  EXPECT_EQ(a.to_json().dump(),
            R"({"series":[{"date":"2024-06-14T13:40:00-04:00","price":100.0},{"date":"2024-06-14T13:50:00-04:00","price":110.0}],"interval":"5m"})");
  advance_seconds(299);
  EXPECT_EQ(get_intraday("AAPL", "1D").series, provider_series);
  EXPECT_EQ(provider_requests(), 1u);
  advance_seconds(1);
  get_intraday("AAPL", "1D");
  EXPECT_EQ(provider_requests(), 2u);

  // A failing provider gives an empty line, itself served for 300 s.
  quotes.fail_always(Surface::intraday, qvtest::Reply::text("down", 500));
  auto failed = get_intraday("AAPL", "1W");
  EXPECT_TRUE(failed.series.empty());
  EXPECT_EQ(failed.interval, "30m");
  get_intraday("AAPL", "1W");
  EXPECT_EQ(provider_requests(), 3u);
  // Not a clean symbol: never asked.
  EXPECT_TRUE(get_intraday("A/../B", "1M").series.empty());
  EXPECT_EQ(provider_requests(), 3u);
}

TEST_F(IntradayTest, FeedWhileLive) {
  feed->set_mode("live");
  const IntradaySeries two_days{{"2024-06-13 15:45:00", 9.0}, {"2024-06-14 09:30:00", 10.0}, {"2024-06-14 09:45:00", 11.0}};
  feed->set_intraday("AAPL", "15min", two_days);
  feed->set_intraday("AAPL", "30min", two_days);
  feed->set_intraday("AAPL", "1hour", two_days);
  struct Case {
    const char* rng;
    IntradaySeries want;
    const char* interval;
  };
  const Case cases[] = {{"1D", {two_days[1], two_days[2]}, "15m"}, {"1W", two_days, "30m"}, {"1M", two_days, "1h"}};
  for (const auto& c : cases) {
    auto a = get_intraday("AAPL", c.rng);
    EXPECT_EQ(a.series, c.want) << c.rng;
    EXPECT_EQ(a.interval, c.interval) << c.rng;
  }
  EXPECT_EQ(provider_requests(), 0u);
  EXPECT_EQ(feed->intraday_requests(), 3u);

  // Empty feed answer: the provider serves; within 300 s neither source is asked again, and the
  // fallback is counted on every call.
  feed->set_intraday("MSFT", "15min", IntradaySeries{});
  FakeChart msft;
  msft.bars.push_back({FakeQuoteService::at_utc(TODAY, 17, 40), 5.0, std::nullopt});
  quotes.set_intraday("MSFT", msft);
  const double empty0 = empty_fallbacks();
  for (int i = 0; i < 2; ++i) {
    auto a = get_intraday("MSFT", "1D");
    EXPECT_EQ(a.interval, "5m");
    EXPECT_EQ(a.series.size(), 1u);
  }
  EXPECT_EQ(feed->intraday_requests(), 4u);
  EXPECT_EQ(quotes.count(Surface::intraday, "MSFT"), 1u);
  EXPECT_EQ(empty_fallbacks(), empty0 + 2);

  // A refusal is neither stored nor counted: the next call asks the feed again.
  feed->set_intraday("AAPL", "15min", std::nullopt);
  _clear_intraday_cache();
  EXPECT_EQ(get_intraday("AAPL", "1D").series, provider_series);
  get_intraday("AAPL", "1W");  // cached feed answer
  _intraday_cache_put("AAPL|5m|1d", provider_series);
  get_intraday("AAPL", "1D");
  EXPECT_EQ(feed->intraday_requests(), 7u);  // 4 + the first refusal + 1W + the second refusal
  EXPECT_EQ(empty_fallbacks(), empty0 + 2);
}

TEST_F(IntradayTest, WhenTheFeedIsNotAsked) {
  feed->set_intraday("AAPL", "15min", IntradaySeries{{"2024-06-14 09:30:00", 1.0}});
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"shadow", [&] { feed->set_mode("shadow"); }},
      {"off", [&] { feed->set_mode("off"); }},
      {"not covered", [&] { feed->set_mode("live"); feed->set_covers("AAPL", false); }},
      {"unmapped", [&] { feed->set_mode("live"); feed->set_covers("AAPL", std::nullopt); feed->unmap("AAPL"); }},
  };
  for (const auto& c : cases) {
    _clear_intraday_cache();
    c.setup();
    EXPECT_EQ(get_intraday("AAPL", "1D").interval, "5m") << c.what;
  }
  auto live = std::make_shared<FakeEodFeed>();
  live->set_mode("live");
  set_eod_feed(live);
  _clear_intraday_cache();
  {
    app::bg::WarmOrigin warming;
    EXPECT_EQ(get_intraday("AAPL", "1D").interval, "5m");
  }
  EXPECT_EQ(feed->intraday_requests() + live->intraday_requests(), 0u);
}

TEST_F(IntradayTest, CacheBoundAndLastSession) {
  for (int i = 0; i <= 200; ++i) {
    _intraday_cache_put("K" + std::to_string(i), IntradaySeries{});
    if (i == 100) _intraday_cache_put("K0", IntradaySeries{});  // replaced, not moved to the end
  }
  EXPECT_FALSE(_intraday_cache_get("K0"));
  EXPECT_TRUE(_intraday_cache_get("K1"));
  EXPECT_TRUE(_intraday_cache_get("K200"));

  EXPECT_TRUE(last_session({}).empty());
  const IntradaySeries s{{"2024-05-02T15:55:00-04:00", 1}, {"2024-05-03T09:30:00-04:00", 2}, {"2024-05-03T03:30:00+10:00", 3}};
  EXPECT_EQ(last_session(s), (IntradaySeries{s[1], s[2]}));
}

class DayQuoteTest : public IntradayTest {
 protected:
  DayQuoteTest() : rates(std::make_shared<qvtest::FakeRatesFetcher>()) {
    rates->set_rates("USD", {{make_day(2024, 6, 14), 1.10}});
    rates->set_rates("XXX", {{make_day(2024, 6, 14), 0.55}});  // two dollars a unit
    previous_rates = set_rates_fetcher(rates);
    MetricsAccess access;
    access.cached_at_locked = [this](const std::string& s) -> std::optional<double> {
      return records.count(s) ? std::optional<double>(1718300000.9) : std::nullopt;
    };
    access.get_metrics = [this](const std::string& s) { return records.at(s); };
    access.quote_stamp_locked = [](const std::string&) { return std::nullopt; };
    set_metrics_access(access);
  }
  ~DayQuoteTest() override {
    set_rates_fetcher(previous_rates);
    set_metrics_access({});
  }
  std::map<std::string, ordered_json> records;
  std::shared_ptr<qvtest::FakeRatesFetcher> rates;
  std::shared_ptr<const RatesFetcher> previous_rates;
};

TEST_F(DayQuoteTest, FromBarsElseFromTheCachedRecord) {
  note_day_bars("BARS", 101, 100, "2024-06-14");
  auto q = day_quote("BARS");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->to_json().dump(), R"({"price":101.0,"prevClose":100.0,"change":1.0,"changePct":1.0,"date":"2024-06-14","asOf":1718366400,"source":"bars"})");

  records["REC"] = ordered_json::parse(R"({"price": 50, "regularMarketChangePercent": 25})");
  records["USDREC"] = ordered_json::parse(R"({"price": 50, "regularMarketChangePercent": 25, "originalCurrency": "XXX"})");
  records["GONE"] = ordered_json::parse(R"({"price": 50, "regularMarketChangePercent": -100})");
  records["NOPCT"] = ordered_json::parse(R"({"price": 50})");
  note_day_bars("REC", 10, 9, "2024-06-14");  // overwritten below by a bar without a previous close
  _clear_day_bars();
  struct Case {
    std::string symbol;
    std::optional<std::string> json;
  };
  const Case cases[] = {
      {"REC", R"({"price":50.0,"prevClose":40.0,"change":10.0,"changePct":25.0,"date":null,"asOf":1718300000,"source":"quote"})"},
      {"USDREC", R"({"price":25.0,"prevClose":20.0,"change":5.0,"changePct":25.0,"date":null,"asOf":1718300000,"source":"quote"})"},
      {"GONE", std::nullopt},
      {"NOPCT", std::nullopt},
      {"NOREC", std::nullopt},
      {"UNPRICED:1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = day_quote(c.symbol);
    ASSERT_EQ(got.has_value(), c.json.has_value()) << c.symbol;
    if (c.json) {
      EXPECT_EQ(got->to_json().dump(), *c.json) << c.symbol;
    }
  }

  // Overlay: a quote made from the same record only adds itself; one from the bars replaces the
  // price and the day change; the given record is left as it was.
  auto with_rec = with_day_quote(records["REC"], "REC");
  EXPECT_EQ(with_rec.size(), 3u);
  EXPECT_EQ(with_rec["dayQuote"]["source"], "quote");
  note_day_bars("BARS", 101, 100, "2024-06-14");
  const ordered_json m = ordered_json::parse(R"({"currentPrice": 1, "name": "Bars Inc"})");
  auto with_bars = with_day_quote(m, "BARS");
  EXPECT_EQ(with_bars["currentPrice"], 101.0);
  EXPECT_EQ(with_bars["regularMarketPrice"], 101.0);
  EXPECT_EQ(with_bars["regularMarketChangePercent"], 1.0);
  EXPECT_EQ(m["currentPrice"], 1);
  EXPECT_EQ(with_day_quote(m, "NOREC"), m);
}

// Epoch seconds of 2024-06-14 hh:mm in New York (summer time, UTC-4).
double ny(int hh, int mm) { return static_cast<double>(FakeQuoteService::at_utc(TODAY, hh + 4, mm)); }

TEST_F(DayQuoteTest, LiveTail) {
  const IntradaySeries five{{"2024-06-14T15:45:00-04:00", 99.0}, {"2024-06-14T15:50:00-04:00", 100.0}};
  auto quote = [](double as_of, double price = 101.0, std::string date = "2024-06-14") {
    return _day_payload(price, 100.0, date, as_of, "bars");
  };
  struct Case {
    const char* what;
    IntradaySeries series;
    std::optional<DayQuote> day;
    std::optional<std::string> interval;
    std::optional<std::string> added;  // date of the added point, nothing when unchanged
  };
  const IntradaySeries thirty{{"2024-06-13T15:00:00-04:00", 1}, {"2024-06-13T15:30:00-04:00", 2},
                              {"2024-06-14T15:00:00-04:00", 3}, {"2024-06-14T15:30:00-04:00", 4}};
  const IntradaySeries naive{{"2024-06-14T15:50:00", 100.0}};
  const Case cases[] = {
      {"inside the bar", five, quote(ny(15, 53)), "5m", "2024-06-14T15:53:00-04:00"},
      {"after the bar", five, quote(ny(15, 58)), "5m", "2024-06-14T15:55:00-04:00"},
      {"exactly 300 s after its end", five, quote(ny(16, 0)), "5m", "2024-06-14T15:55:00-04:00"},
      {"too late", five, quote(ny(16, 1)), "5m", std::nullopt},
      {"at the bar's start", five, quote(ny(15, 50)), "5m", std::nullopt},
      {"another day", five, quote(ny(15, 53), 101.0, "2024-06-13"), "5m", std::nullopt},
      {"same price", five, quote(ny(15, 53), 100.00001), "5m", std::nullopt},
      {"unknown interval", five, quote(ny(15, 53)), "2m", std::nullopt},
      {"no interval", five, quote(ny(15, 53)), std::nullopt, std::nullopt},
      {"no quote", five, std::nullopt, "5m", std::nullopt},
      {"no offset", naive, quote(ny(15, 53)), "5m", std::nullopt},
      {"session ended", thirty, quote(ny(15, 45)), "30m", std::nullopt},
      {"one day never ends", IntradaySeries(thirty.begin() + 2, thirty.end()), quote(ny(15, 45)), "30m",
       "2024-06-14T15:45:00-04:00"},
  };
  for (const auto& c : cases) {
    auto out = with_live_tail(c.series, c.day, c.interval);
    if (!c.added) {
      EXPECT_EQ(out, c.series) << c.what;
      continue;
    }
    ASSERT_EQ(out.size(), c.series.size() + 1) << c.what;
    EXPECT_EQ(out.back(), (IntradayPoint{*c.added, 101.0})) << c.what;
  }
}

TEST_F(DayQuoteTest, LongHistoryIsThinnedBeforeTheRecentDays) {
  struct Case {
    std::size_t days, want, old_kept;
  };
  const Case cases[] = {{2600, 2600, 0}, {2600 + 3000, 5600, 3000}, {2600 + 3001, 4101, 1501}};
  for (const auto& c : cases) {
    const std::string symbol = "L" + std::to_string(c.days);
    std::vector<double> closes(c.days);
    for (std::size_t i = 0; i < c.days; ++i) closes[i] = 1.0 + static_cast<double>(i) / 3.0;
    quotes.set_chart(symbol, FakeQuoteService::weekdays(make_day(2000, 1, 3), closes));
    auto series = get_long_history(symbol)["series"];
    ASSERT_EQ(series.size(), c.want) << c.days;
    EXPECT_EQ(series[0]["date"], "2000-01-03");
    EXPECT_EQ(series.back()["price"], app::compat::numbers::round(closes.back(), 4));
    if (c.old_kept == 1501) {
      EXPECT_EQ(series[1]["price"], app::compat::numbers::round(closes[2], 4));  // step 2
      EXPECT_EQ(series[1501]["price"], app::compat::numbers::round(closes[3001], 4));
    }
  }
  EXPECT_TRUE(get_long_history("NOSUCH")["series"].empty());
}

}  // namespace
}  // namespace markettest
