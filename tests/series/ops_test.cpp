#include <gtest/gtest.h>

#include <functional>

#include "app/series/ops.hpp"
#include "series_test_support.hpp"

namespace {

using namespace app::series;
using series_test::D;
using series_test::N;
using series_test::same_values;
using Values = std::vector<double>;
const double INF = std::numeric_limits<double>::infinity();

// Every value-only operation on the same small inputs, expected results as the data-frame library
// gives them.
TEST(SeriesOps, PositionalOperationsTable) {
  using Op = std::function<Values(std::span<const double>)>;
  struct Case { const char* name; Op op; Values in; Values want; };
  const Case cases[] = {
      {"fillna 0", [](auto v) { return kernels::fillna(v, 0.0); }, {N, 1, N, INF}, {0, 1, 0, INF}},
      {"fillna empty", [](auto v) { return kernels::fillna(v, 0.0); }, {}, {}},
      {"ffill", [](auto v) { return kernels::ffill(v); }, {N, 1, N, N, 2, N}, {N, 1, 1, 1, 2, 2}},
      {"ffill limit 1", [](auto v) { return kernels::ffill(v, 1); }, {1, N, N, 2, N}, {1, 1, N, 2, 2}},
      {"ffill all missing", [](auto v) { return kernels::ffill(v); }, {N, N}, {N, N}},
      {"bfill limit 1", [](auto v) { return kernels::bfill(v, 1); }, {N, N, 1, N, 2, N}, {N, 1, 1, 2, 2, N}},
      {"bfill leading", [](auto v) { return kernels::bfill_leading(v); }, {N, N, 3, N, 4}, {3, 3, 3, N, 4}},
      {"bfill leading all missing", [](auto v) { return kernels::bfill_leading(v); }, {N, N}, {N, N}},
      {"shift 1", [](auto v) { return kernels::shift(v, 1); }, {1, 2, 3}, {N, 1, 2}},
      {"shift -1", [](auto v) { return kernels::shift(v, -1); }, {1, 2, 3}, {2, 3, N}},
      {"shift one point", [](auto v) { return kernels::shift(v, 1); }, {7}, {N}},
      {"pct_change none", [](auto v) { return kernels::pct_change(v, PctFill::None); }, {100, 110, N, 121, 0, 5}, {N, 0.1, N, N, -1, INF}},
      {"pct_change pad", [](auto v) { return kernels::pct_change(v, PctFill::Pad); }, {N, 100, 110, N, 121}, {N, N, 0.1, 0, 0.1}},
      {"cumsum skips missing", [](auto v) { return kernels::cumsum(v); }, {N, 1, N, 2}, {N, 1, N, 3}},
      {"cumprod", [](auto v) { return kernels::cumprod(v); }, {1.1, N, 1.1, 0.5}, {1.1, N, 1.21, 0.605}},
      {"cummax", [](auto v) { return kernels::cummax(v); }, {1, 3, N, 2, 5}, {1, 3, N, 3, 5}},
      {"cummin", [](auto v) { return kernels::cummin(v); }, {4, 3, N, 5, 1}, {4, 3, N, 3, 1}},
      // Split ratios 2 on day 2 and 3 on day 4: a day's factor is the product of the ratios from it on.
      {"reverse cumprod", [](auto v) { return kernels::reverse_cumprod(v); }, {1, 2, 1, 3, 1}, {6, 6, 3, 3, 1}},
      {"reverse cumprod missing", [](auto v) { return kernels::reverse_cumprod(v); }, {2, N, 3}, {6, N, 3}},
      {"rolling std 3", [](auto v) { return kernels::rolling_std(v, 3); }, {1, 2, 4, 8}, {N, N, 1.5275252316519468, 3.0550504633038935}},
      {"rolling std missing in window", [](auto v) { return kernels::rolling_std(v, 2); }, {1, N, 3, 5}, {N, N, N, 1.4142135623730951}},
      {"rolling std min periods", [](auto v) { return kernels::rolling_std(v, 3, 2); }, {1, N, 3, 5}, {N, N, 1.4142135623730951, 1.4142135623730951}},
      {"rolling std flat is zero", [](auto v) { return kernels::rolling_std(v, 3); }, {0.1, 0.1, 0.1, 0.1}, {N, N, 0, 0}},
      {"rolling std one point", [](auto v) { return kernels::rolling_std(v, 1); }, {5}, {N}},
      {"rolling std empty", [](auto v) { return kernels::rolling_std(v, 5); }, {}, {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_values(c.op(c.in), c.want)) << c.name;
  EXPECT_THROW(kernels::rolling_std(Values{1, 2}, 0), std::invalid_argument);
  EXPECT_THROW(kernels::rolling_std(Values{1, 2}, 2, 3), std::invalid_argument);
}

TEST(SeriesOps, ReductionsSkipMissing) {
  struct Case { const char* name; Values in; double sum; double mean; double std; long argmax; long argmin; long first; long last; };
  const Case cases[] = {
      {"empty", {}, 0, N, N, -1, -1, -1, -1},
      {"all missing", {N, N}, 0, N, N, -1, -1, -1, -1},
      {"one point", {4}, 4, 4, N, 0, 0, 0, 0},
      {"ties keep the first", {N, 3, 1, 3, 1, N}, 8, 2, 1.1547005383792515, 1, 2, 1, 4},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_values(Values{sum(c.in), mean(c.in), stddev(c.in)}, {c.sum, c.mean, c.std})) << c.name;
    auto pos = [](std::optional<std::size_t> p) { return p ? static_cast<long>(*p) : -1L; };
    EXPECT_EQ(pos(argmax(c.in)), c.argmax) << c.name;
    EXPECT_EQ(pos(argmin(c.in)), c.argmin) << c.name;
    EXPECT_EQ(pos(first_valid(c.in)), c.first) << c.name;
    EXPECT_EQ(pos(last_valid(c.in)), c.last) << c.name;
  }
  EXPECT_EQ(count_valid(Values{N, 1, INF}), 2u);
}

TEST(SeriesOps, DenseArithmeticAlignsOnTheUnionOfDays) {
  const DaySeries a{D("2024-02-28"), {1, 2, 3}};      // 28th, 29th, 1 March
  const DaySeries b{D("2024-02-29"), {10, N, 30}};    // 29th, 1 March, 2 March
  const DaySeries sum = a + b;
  EXPECT_EQ(format_day(sum.first_day()), "2024-02-28");
  EXPECT_TRUE(same_values(sum.values(), {N, 12, N, N}));
  EXPECT_TRUE(same_values((b / a).values(), {N, 5, N, N}));
  EXPECT_TRUE(same_values((a * 2.0).values(), {2, 4, 6}));
  EXPECT_TRUE(same_values((1.0 / DaySeries{D("2024-01-01"), {0, 2}}).values(), {INF, 0.5}));
  // An empty side contributes no days but makes every value missing.
  EXPECT_TRUE(same_values((a + DaySeries{}).values(), {N, N, N}));
  EXPECT_TRUE((DaySeries{} + DaySeries{}).empty());
  // Days are kept through the templated operations.
  EXPECT_EQ(format_day(cumsum(b).last_day()), "2024-03-02");
}

TEST(SeriesOps, SparseArithmeticMergesDays) {
  const SparseSeries a{{D("2024-01-01"), D("2024-01-03")}, {2, 4}};
  const SparseSeries b{{D("2024-01-02"), D("2024-01-03")}, {1, 8}};
  const SparseSeries q = a / b;
  EXPECT_EQ(series_test::day_texts(q.days()), (std::vector<std::string>{"2024-01-01", "2024-01-02", "2024-01-03"}));
  EXPECT_TRUE(same_values(q.values(), {N, N, 0.5}));
  EXPECT_THROW((SparseSeries{{D("2024-01-02"), D("2024-01-01")}, {1, 2}}), std::invalid_argument);
  EXPECT_THROW((SparseSeries{{D("2024-01-02"), D("2024-01-02")}, {1, 2}}), std::invalid_argument);
  EXPECT_THROW((SparseSeries{{D("2024-01-02")}, {1, 2}}), std::invalid_argument);
}

TEST(SeriesOps, SumAcrossSkipsMissingWithMinCount) {
  const DaySeries a{D("2024-01-01"), {1, N, N}};
  const DaySeries b{D("2024-01-02"), {N, 5, 6}};
  const DaySeries* parts[] = {&a, &b};
  const DaySeries s0 = sum_across(parts);
  EXPECT_EQ(format_day(s0.first_day()), "2024-01-01");
  EXPECT_TRUE(same_values(s0.values(), {1, 0, 5, 6}));
  EXPECT_TRUE(same_values(sum_across(parts, 1).values(), {1, N, 5, 6}));
  EXPECT_TRUE(sum_across(std::span<const DaySeries* const>{}).empty());
}

TEST(SeriesOps, PublishedSeriesIsSharedAndOperationsLeaveItAlone) {
  const SharedDaySeries shared = publish(DaySeries{D("2024-01-01"), {1, N, 3}});
  const DaySeries filled = ffill(*shared);
  EXPECT_TRUE(same_values(shared->values(), {1, N, 3}));
  EXPECT_TRUE(same_values(filled.values(), {1, 1, 3}));
  EXPECT_TRUE(std::isnan(shared->at(D("2023-12-31"))));
  EXPECT_EQ(shared->at(D("2024-01-03")), 3);
  EXPECT_THROW(DaySeries{}.last_day(), std::out_of_range);
}

}  // namespace

namespace {

// Copies and leading slices share one block of values; a moved-from series is empty, never a
// window into the block it gave away.
TEST(SeriesSharing, HeadsAndCopiesShareTheValues) {
  using namespace app::series;
  const DaySeries s(series_test::D("2024-01-01"), {1, 2, 3, 4});
  struct Case {
    std::size_t n;
    std::vector<double> values;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{3, {1, 2, 3}}, Case{4, {1, 2, 3, 4}}, Case{9, {1, 2, 3, 4}}}) {
    SCOPED_TRACE(c.n);
    DaySeries h = s.head(c.n);
    EXPECT_EQ(std::vector<double>(h.values().begin(), h.values().end()), c.values);
    EXPECT_EQ(h.first_day(), s.first_day());
    if (!h.empty()) {
      EXPECT_EQ(h.values().data(), s.values().data());
      EXPECT_EQ(h.last_day(), s.day_at(c.values.size() - 1));
      EXPECT_TRUE(std::isnan(h.at(s.day_at(c.values.size()))));  // past the head is outside it
    }
  }
  DaySeries copy = s;
  EXPECT_EQ(copy.values().data(), s.values().data());
  DaySeries moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the contract under test
  EXPECT_TRUE(copy.values().empty());
  EXPECT_EQ(moved.size(), 4u);
  // A head outlives the series it was cut from.
  DaySeries kept;
  {
    const DaySeries temp(series_test::D("2024-01-01"), {5, 6, 7});
    kept = temp.head(2);
  }
  EXPECT_EQ(kept[1], 6);
}

}  // namespace
