// Exchange rates and conversions: the euro's own series, pence sterling, the reference rates and
// the pair fallback, alignment of rates onto amount series, rates on a day, and the latest-rate
// conversions with their pence cases.
#include <cmath>

#include "app/market/fx.hpp"
#include "fakes/fake_rates_fetcher.hpp"
#include "market_fixture.hpp"

namespace markettest {
namespace {

using namespace app::market;
using app::series::DaySeries;
using app::series::format_day;
using app::series::SparseSeries;
using qvtest::FakeQuoteService;
using qvtest::FakeRatesFetcher;

std::vector<double> values_of(const SparseSeries& s) { return {s.values().begin(), s.values().end()}; }
std::vector<std::string> days_of(const SparseSeries& s) {
  std::vector<std::string> out;
  for (auto d : s.days()) out.push_back(format_day(d));
  return out;
}

class FxTest : public MarketTest {
 protected:
  FxTest() : rates(std::make_shared<FakeRatesFetcher>()) {
    // Pounds per euro on the weekdays Mon 2024-06-03 to Fri 2024-06-14; dollars likewise.
    rates->set_rates("GBP", {{make_day(2024, 6, 3), 0.80},
                             {make_day(2024, 6, 4), 0.82},
                             {make_day(2024, 6, 7), 0.84},
                             {make_day(2024, 6, 10), 0.85},
                             {make_day(2024, 6, 14), 0.86}});
    rates->set_rates("USD", {{make_day(2024, 6, 3), 1.05}, {make_day(2024, 6, 14), 1.10}});
    previous = set_rates_fetcher(rates);
  }
  ~FxTest() override { set_rates_fetcher(previous); }

  std::shared_ptr<FakeRatesFetcher> rates;
  std::shared_ptr<const RatesFetcher> previous;
};

TEST_F(FxTest, EuroIsOneOnEveryCalendarDay) {
  auto s = fx_series("EUR", "2024-06-07");
  EXPECT_EQ(days_of(s), (std::vector<std::string>{"2024-06-07", "2024-06-08", "2024-06-09", "2024-06-10",
                                                  "2024-06-11", "2024-06-12", "2024-06-13", "2024-06-14"}));
  EXPECT_EQ(values_of(s), std::vector<double>(8, 1.0));
  EXPECT_TRUE(fx_series("EUR", "2024-06-15").empty());
  EXPECT_EQ(fx_rate_on("EUR", make_day(1990, 1, 1)), 1.0);
  EXPECT_EQ(history_requests(), 0u);
  EXPECT_EQ(rates->fetches("EUR"), 0u);
}

TEST_F(FxTest, PenceShareThePoundsEntryTimesOneHundred) {
  auto gbp = fx_series("GBP", "2024-06-01");
  auto gbp_pence = fx_series("GBp", "2024-06-01");
  auto gbx = fx_series("GBX", "2024-06-01");
  EXPECT_EQ(values_of(gbp), (std::vector<double>{0.80, 0.82, 0.84, 0.85, 0.86}));
  ASSERT_EQ(days_of(gbp_pence), days_of(gbp));
  for (std::size_t i = 0; i < gbp.size(); ++i) {
    EXPECT_DOUBLE_EQ(gbp_pence[i], gbp[i] * 100.0);
    EXPECT_DOUBLE_EQ(gbx[i], gbp[i] * 100.0);
  }
  // One cache entry, under the pound's reference key, fetched once for all three codes.
  EXPECT_EQ(rates->fetches("GBP"), 1u);
  EXPECT_TRUE(peek_history("ECB:GBP") != nullptr);
  EXPECT_EQ(history_requests(), 0u);
}

TEST_F(FxTest, PairServesWhatTheReferenceRatesCannot) {
  quotes.set_chart("EURARS=X", FakeQuoteService::weekdays(make_day(2024, 6, 10), {950, 960, 970}));
  quotes.set_chart("EURCHF=X", FakeQuoteService::weekdays(make_day(2024, 6, 10), {0.96, 0.97}));
  rates->fail("CHF");
  EXPECT_EQ(values_of(fx_series("ARS", "2024-06-01")), (std::vector<double>{950, 960, 970}));
  EXPECT_EQ(values_of(fx_series("CHF", "2024-06-01")), (std::vector<double>{0.96, 0.97}));
  EXPECT_EQ(rates->fetches("CHF"), 1u);
  EXPECT_EQ(history_requests("EURARS=X"), 1u);
  EXPECT_EQ(history_requests("EURCHF=X"), 1u);

  struct Case {
    std::string code, message;
  };
  rates->fail("SEK");
  const Case none[] = {{"SEK", "No FX data for EURSEK=X"},   // reference rates fail, no pair either
                       {"XYZ", "No FX data for EURXYZ=X"},   // no source at all
                       {"a/b", "No FX data for EURa/b=X"}};  // never a pair request: not a symbol
  for (const auto& c : none) {
    try {
      fx_series(c.code, "2024-06-01");
      ADD_FAILURE() << c.code;
    } catch (const FxError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(history_requests("EURa/b=X"), 0u);
  // A pence code with no pound rates reports the pound's pair.
  set_rates_fetcher(nullptr);
  try {
    fx_series("GBp", "2024-06-01");
    ADD_FAILURE();
  } catch (const FxError& e) {
    EXPECT_STREQ(e.what(), "No FX data for EURGBP=X");
  }
}

TEST_F(FxTest, ToEurAlignsRatesForwardThenBackward) {
  // Amount days: before the first rate, on rate days, on a weekend and after the last rate.
  SparseSeries amounts({make_day(2024, 6, 1), make_day(2024, 6, 3), make_day(2024, 6, 5), make_day(2024, 6, 8),
                        make_day(2024, 6, 10), make_day(2024, 6, 14)},
                       {80, 80, 82, 84, 85, 86});
  auto eur = to_eur(amounts, "GBP");
  EXPECT_EQ(days_of(eur), days_of(amounts));
  // 06-01 takes the earliest rate, 06-05 Tuesday's, 06-08 Friday's.
  const std::vector<double> rate_of_day{0.80, 0.80, 0.82, 0.84, 0.85, 0.86};
  for (std::size_t i = 0; i < eur.size(); ++i) EXPECT_DOUBLE_EQ(eur[i], amounts[i] / rate_of_day[i]) << i;
  auto back = from_eur(eur, "GBP");
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_NEAR(back[i], amounts[i], 1e-12);

  // The dense shape, in pence: every calendar day, the weekend and the days after the last rate
  // carrying the rate before them.
  DaySeries pence(make_day(2024, 6, 7), std::vector<double>(10, 8500.0));
  auto in_eur = to_eur(pence, "GBp");
  ASSERT_EQ(in_eur.size(), 10u);
  EXPECT_EQ(in_eur.first_day(), make_day(2024, 6, 7));
  const double want[] = {8500 / 84.0, 8500 / 84.0, 8500 / 84.0, 100, 100, 100, 100, 8500 / 86.0, 8500 / 86.0, 8500 / 86.0};
  for (std::size_t i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(in_eur[i], want[i]) << i;

  // EUR and empty series come back as they are, without any read.
  rates->fail("USD");
  EXPECT_EQ(values_of(to_eur(amounts, "EUR")), values_of(amounts));
  EXPECT_TRUE(to_eur(SparseSeries{}, "USD").empty());
  EXPECT_EQ(rates->fetches("USD"), 0u);
}

TEST_F(FxTest, RateOnADay) {
  EXPECT_DOUBLE_EQ(fx_rate_on("GBP", make_day(2024, 6, 8)), 0.84);   // Saturday: Friday's rate
  EXPECT_DOUBLE_EQ(fx_rate_on("GBP", make_day(2024, 6, 12)), 0.85);  // a gap inside the series
  EXPECT_DOUBLE_EQ(fx_rate_on("GBp", make_day(2024, 6, 3)), 80.0);
  // Before the series: the latest rate of the whole series, not the earliest.
  EXPECT_DOUBLE_EQ(fx_rate_on("GBP", make_day(2020, 1, 1)), 0.86);

  rates->set_rates("NOK", {{make_day(2024, 6, 3), NAN}, {make_day(2024, 6, 4), INFINITY}});
  try {
    fx_rate_on("NOK", make_day(2024, 6, 5));
    ADD_FAILURE();
  } catch (const FxError& e) {
    EXPECT_STREQ(e.what(), "No finite FX rate for NOK");
  }
  try {
    fx_rate_on("XYZ", make_day(2024, 6, 5));
    ADD_FAILURE();
  } catch (const FxError& e) {
    EXPECT_STREQ(e.what(), "No FX data for EURXYZ=X");
  }
}

TEST_F(FxTest, LatestRateConversions) {
  rates->set_rates("JPY", {{make_day(2024, 6, 14), 0.0}});
  const double usd = 1.10, gbp = 0.86;
  struct Case {
    std::optional<std::string> currency, base;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"usd", "USD", 1.0},
      {"USD", "eur", 1 / usd},
      {"EUR", "USD", usd},
      {"GBP", "USD", usd / gbp},
      {"GBp", "GBP", 0.01},  // a pence quote shown in pounds is a hundredth of it
      {"GBX", "GBP", 0.01},
      {"GBX", "GBp", 0.01},  // the base is upper-cased: "GBP"
      {"GBP", "GBX", 100.0},
      {"GBp", "EUR", 1 / (gbp * 100)},
      {"GBp", "USD", usd / (gbp * 100)},
      {"", "EUR", std::nullopt},
      {std::nullopt, "EUR", std::nullopt},
      {"XYZ", "EUR", std::nullopt},  // no rates: no conversion
      {"JPY", "EUR", std::nullopt},  // a zero rate: no conversion
  };
  for (const auto& c : cases) {
    auto got = base_rate(c.currency, c.base);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.currency.value_or("none") << " " << *c.base;
    if (c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.currency.value_or("none") << " " << *c.base;
    }
  }
  EXPECT_DOUBLE_EQ(*to_base_now(250.0, "GBp", "GBP"), 2.5);
  EXPECT_FALSE(to_base_now(std::nullopt, "USD", "EUR"));
  EXPECT_FALSE(to_base_now(1.0, "XYZ", "EUR"));

  EXPECT_EQ(usd_rate(std::nullopt), 1.0);
  EXPECT_EQ(usd_rate("USD"), 1.0);
  EXPECT_DOUBLE_EQ(*usd_rate("EUR"), usd);
  EXPECT_DOUBLE_EQ(*usd_rate("GBp"), usd / (gbp * 100));
  EXPECT_FALSE(usd_rate("JPY"));
  EXPECT_FALSE(usd_rate("XYZ"));
}

TEST(FxHelpers, PositionInRangeAndLastFinite) {
  struct Range {
    std::optional<double> price, lo, hi, want;
  };
  const Range ranges[] = {{15, 10, 20, 0.5},          {25, 10, 20, 1.0},          {5, 10, 20, 0.0},
                          {15, 10, 10, std::nullopt}, {0, 10, 20, std::nullopt},  {15, 20, 10, std::nullopt},
                          {15, 0, 20, std::nullopt},  {std::nullopt, 1, 2, std::nullopt},
                          {NAN, 10, 20, std::nullopt}};
  for (const auto& r : ranges) EXPECT_EQ(pos_in_range(r.price, r.lo, r.hi), r.want) << r.price.value_or(-1);

  const SparseSeries s({make_day(2024, 1, 2), make_day(2024, 1, 3), make_day(2024, 1, 4), make_day(2024, 1, 5)},
                       {1.5, 2.5, NAN, INFINITY});
  EXPECT_EQ(last_finite(s), 2.5);
  EXPECT_EQ(last_finite(s, make_day(2024, 1, 2)), 1.5);
  EXPECT_EQ(last_finite(s, make_day(2024, 1, 1)), std::nullopt);
  EXPECT_EQ(last_finite(SparseSeries({make_day(2024, 1, 2)}, {NAN})), std::nullopt);
  EXPECT_EQ(last_finite(app::series::SharedSparseSeries{}), std::nullopt);
}

}  // namespace
}  // namespace markettest
