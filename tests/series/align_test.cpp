#include <gtest/gtest.h>

#include "app/series/align.hpp"
#include "app/series/ops.hpp"
#include "series_test_support.hpp"

namespace {

using namespace app::series;
using series_test::D;
using series_test::day_texts;
using series_test::N;
using series_test::same_values;
using Texts = std::vector<std::string>;

SparseSeries sparse(std::initializer_list<std::pair<const char*, double>> rows) {
  std::vector<Day> d;
  std::vector<double> v;
  for (auto& [t, x] : rows) {
    d.push_back(D(t));
    v.push_back(x);
  }
  return SparseSeries{std::move(d), std::move(v)};
}

TEST(SeriesAlign, RatesOntoAmountDaysFillForwardThenBackward) {
  // Rates on weekdays, one of them unquoted (NaN); amounts on every calendar day.
  const SparseSeries rates = sparse({{"2024-03-05", 1.1}, {"2024-03-06", 1.2}, {"2024-03-07", N}, {"2024-03-08", 1.3}, {"2024-03-11", 1.4}});
  struct Case { const char* name; Day first; Day last; std::vector<double> want; };
  const Case cases[] = {
      {"weekend and missing day carry the last rate", D("2024-03-06"), D("2024-03-11"), {1.2, 1.2, 1.3, 1.3, 1.3, 1.4}},
      {"days after the last rate keep it", D("2024-03-11"), D("2024-03-13"), {1.4, 1.4, 1.4}},
      {"days before the first rate take the first", D("2024-03-03"), D("2024-03-05"), {1.1, 1.1, 1.1}},
  };
  for (const auto& c : cases) {
    const DaySeries amounts = DaySeries::filled(c.first, c.last, 100.0);
    EXPECT_TRUE(same_values(align_to(rates, amounts).values(), c.want)) << c.name;
  }
  // Backward fill runs on the target days: a leading target day takes the next target day's
  // rate (1.2 here), not the series' first rate (1.1).
  const SparseSeries targets = sparse({{"2024-03-04", 0}, {"2024-03-07", 0}});
  EXPECT_TRUE(same_values(align_to(rates, targets).values(), {1.2, 1.2}));
  // No rate at all leaves everything missing; no target gives nothing.
  EXPECT_TRUE(same_values(align_to(sparse({{"2024-03-05", N}}), targets).values(), {N, N}));
  EXPECT_TRUE(align_to(rates, SparseSeries{}).empty());
  EXPECT_TRUE(same_values(align_to(SparseSeries{}, targets).values(), {N, N}));
}

TEST(SeriesAlign, UnionOfSeveralIndexesThenCrossRate) {
  const SparseSeries usd = sparse({{"2024-03-04", 1.08}, {"2024-03-05", 1.09}, {"2024-03-07", 1.10}});
  const SparseSeries gbp = sparse({{"2024-03-05", 0.85}, {"2024-03-06", 0.86}});
  const SparseSeries* parts[] = {&usd, &gbp};
  const auto aligned = align_union(parts);
  ASSERT_EQ(aligned.size(), 2u);
  EXPECT_EQ(day_texts(aligned[0].days()), (Texts{"2024-03-04", "2024-03-05", "2024-03-06", "2024-03-07"}));
  EXPECT_TRUE(same_values(aligned[0].values(), {1.08, 1.09, 1.09, 1.10}));
  EXPECT_TRUE(same_values(aligned[1].values(), {0.85, 0.85, 0.86, 0.86}));
  EXPECT_TRUE(same_values((aligned[0] / aligned[1]).values(), {1.08 / 0.85, 1.09 / 0.85, 1.09 / 0.86, 1.10 / 0.86}));
  EXPECT_TRUE(align_union(std::span<const SparseSeries* const>{}).empty());
}

TEST(SeriesAlign, ReindexSliceAndDropna) {
  const SparseSeries s = sparse({{"2024-02-28", 1}, {"2024-03-01", N}, {"2024-03-02", 3}});
  const DaySeries dense = to_dense(s);
  EXPECT_EQ(format_day(dense.first_day()), "2024-02-28");
  EXPECT_TRUE(same_values(dense.values(), {1, N, N, 3}));  // the leap day is a day of its own
  EXPECT_TRUE(same_values(reindex(s, D("2024-02-27"), D("2024-02-29")).values(), {N, 1, N}));
  EXPECT_TRUE(reindex(s, D("2024-03-02"), D("2024-03-01")).empty());
  EXPECT_TRUE(same_values(reindex(dense, D("2024-03-01"), D("2024-03-03")).values(), {N, 3, N}));
  const std::vector<Day> days{D("2024-02-29"), D("2024-03-02")};
  EXPECT_TRUE(same_values(reindex(s, days).values(), {N, 3}));

  struct Case { const char* name; std::optional<Day> from, to; Texts want; };
  const Case cases[] = {
      {"inclusive both ends", D("2024-02-29"), D("2024-03-02"), {"2024-02-29", "2024-03-01", "2024-03-02"}},
      {"open start", std::nullopt, D("2024-02-28"), {"2024-02-28"}},
      {"open end", D("2024-03-02"), std::nullopt, {"2024-03-02"}},
      {"outside", D("2025-01-01"), D("2025-02-01"), {}},
      {"reversed", D("2024-03-02"), D("2024-02-28"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_texts(to_sparse(slice(dense, c.from, c.to)).days()), c.want) << c.name;
    auto sp = slice(s, c.from, c.to);
    for (Day d : sp.days()) EXPECT_TRUE(std::find(c.want.begin(), c.want.end(), format_day(d)) != c.want.end()) << c.name;
  }
  EXPECT_EQ(day_texts(dropna(dense).days()), (Texts{"2024-02-28", "2024-03-02"}));
  EXPECT_TRUE(dropna(DaySeries{D("2024-01-01"), {N, N}}).empty());
  EXPECT_EQ(first_valid_day(dense), D("2024-02-28"));
  EXPECT_EQ(last_valid_day(s), D("2024-03-02"));
  EXPECT_FALSE(first_valid_day(DaySeries{}));
}

TEST(SeriesAlign, AsOfAndLastFinite) {
  const double INF = std::numeric_limits<double>::infinity();
  const SparseSeries rates = sparse({{"2024-01-02", 1.1}, {"2024-01-05", 1.2}, {"2024-01-08", INF}, {"2024-01-09", N}});
  struct Case { const char* name; const char* when; int window; std::optional<double> want; };
  const Case cases[] = {
      {"Saturday answers Friday", "2024-01-06", 14, 1.2},
      {"infinite and missing skipped", "2024-01-09", 14, 1.2},
      {"outside the window: last of the whole series", "2024-03-01", 14, 1.2},
      {"before the first day: the latest, not the earliest", "2023-12-01", 14, 1.2},
      {"window of zero days on a quoted day", "2024-01-02", 0, 1.1},
  };
  for (const auto& c : cases) EXPECT_EQ(asof(rates, D(c.when), c.window), c.want) << c.name;
  EXPECT_FALSE(asof(sparse({{"2024-01-02", N}}), D("2024-01-02"), 14));
  EXPECT_FALSE(asof(SparseSeries{}, D("2024-01-02"), 14));
  EXPECT_EQ(last_finite(rates, D("2024-01-04")), 1.1);
  EXPECT_FALSE(last_finite(rates, D("2024-01-01")));
  const DaySeries dense{D("2024-01-01"), {1, N, INF}};
  EXPECT_EQ(last_finite(dense), 1.0);
  EXPECT_FALSE(last_finite(dense, D("2023-12-31")));
}

TEST(SeriesAlign, MasksAndRuns) {
  const DaySeries s{D("2024-01-01"), {-1, -2, N, -3, 1, -1, -1}};
  const Mask neg = mask(s.values(), [](double x) { return x < 0; });
  EXPECT_EQ(runs(neg), (std::vector<app::series::Run>{{0, 2}, {3, 1}, {5, 2}}));
  EXPECT_TRUE(runs(Mask{}).empty());
  EXPECT_TRUE(runs(Mask{false, false}).empty());
  EXPECT_EQ(runs(Mask{true}), (std::vector<app::series::Run>{{0, 1}}));
  const SparseSeries picked = select(s, neg);
  EXPECT_EQ(day_texts(picked.days()), (Texts{"2024-01-01", "2024-01-02", "2024-01-04", "2024-01-06", "2024-01-07"}));
  EXPECT_THROW(select(s, Mask{true}), std::invalid_argument);
}

TEST(SeriesAlign, WeeklyFridayAndMonthEndSamples) {
  // Thursday 2024-02-22 to Tuesday 2024-03-05, one value a day, the second Friday missing.
  const DaySeries s{D("2024-02-22"), {1, 2, 3, 4, 5, 6, 7, 8, N, 10, 11, 12, 13}};
  const SparseSeries w = weekly_friday_last(s);
  EXPECT_EQ(day_texts(w.days()), (Texts{"2024-02-23", "2024-03-01", "2024-03-08"}));
  EXPECT_TRUE(same_values(w.values(), {2, 8, 13}));  // a missing Friday takes the week's last value
  const SparseSeries m = month_end_last(s);
  EXPECT_EQ(day_texts(m.days()), (Texts{"2024-02-29", "2024-03-31"}));
  EXPECT_TRUE(same_values(m.values(), {8, 13}));
  // Empty bins between sparse points are present and missing; empty input gives nothing.
  const SparseSeries gap = sparse({{"2023-12-31", 1}, {"2024-03-01", N}});
  EXPECT_EQ(day_texts(month_end_last(gap).days()), (Texts{"2023-12-31", "2024-01-31", "2024-02-29", "2024-03-31"}));
  EXPECT_TRUE(same_values(month_end_last(gap).values(), {1, N, N, N}));
  EXPECT_TRUE(weekly_friday_last(SparseSeries{}).empty());
  EXPECT_EQ(day_texts(weekly_friday_last(sparse({{"1969-12-27", 1}})).days()), (Texts{"1970-01-02"}));
}

TEST(SeriesAlign, Thinning) {
  using P = std::vector<std::size_t>;
  struct Case { std::size_t n, step; ThinFrom from; bool keep_last; P want; };
  const Case cases[] = {
      {0, 3, ThinFrom::First, true, {}},
      {1, 3, ThinFrom::First, true, {0}},
      {7, 3, ThinFrom::First, false, {0, 3, 6}},
      {8, 3, ThinFrom::First, false, {0, 3, 6}},
      {8, 3, ThinFrom::First, true, {0, 3, 6, 7}},
      {8, 3, ThinFrom::Last, false, {1, 4, 7}},
      {3, 7, ThinFrom::Last, false, {2}},
      {3, 0, ThinFrom::First, false, {0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(thin_positions(c.n, c.step, c.from, c.keep_last), c.want) << c.n << "/" << c.step;
  const DaySeries s{D("2024-01-01"), {1, 2, 3}};
  const P pos{0, 2};
  EXPECT_EQ(day_texts(take(s, pos).days()), (Texts{"2024-01-01", "2024-01-03"}));
  const P outside{3};
  EXPECT_THROW(take(s, outside), std::out_of_range);
}

TEST(SeriesAlign, RelativeDeviation) {
  const SparseSeries served = sparse({{"2024-01-01", 100}, {"2024-01-02", 100}, {"2024-01-03", 0}, {"2024-01-04", 200}, {"2024-01-05", N}});
  const SparseSeries feed = sparse({{"2024-01-02", 101}, {"2024-01-03", 5}, {"2024-01-04", 190}, {"2024-01-05", 1}, {"2024-01-06", 1}});
  auto d = relative_deviation(feed, served);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->n, 2u);  // 01-03 (zero reference) and 01-05 (missing) are left out
  EXPECT_DOUBLE_EQ(d->max, 0.05);
  EXPECT_DOUBLE_EQ(d->median, (0.01 + 0.05) / 2);
  auto last = relative_deviation(feed, served, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->n, 1u);
  EXPECT_DOUBLE_EQ(last->median, 0.05);
  EXPECT_FALSE(relative_deviation(feed, SparseSeries{}));
}

}  // namespace
