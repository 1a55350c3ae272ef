#include <gtest/gtest.h>

#include "app/series/table.hpp"
#include "series_test_support.hpp"

namespace {

using namespace app::series;
using series_test::D;
using series_test::day_texts;
using series_test::N;
using series_test::same_values;
using Texts = std::vector<std::string>;

DatedTable history() {
  return DatedTable{{D("2024-02-28"), D("2024-02-29"), D("2024-03-01")},
                    {{"close", {10, N, 12}}, {"split", {0, 2, 0}}, {"dividend", {N, N, N}}},
                    Texts{"", "split 2:1", ""}};
}

TEST(SeriesTable, ColumnsTextAndRefusals) {
  const DatedTable t = history();
  EXPECT_EQ(t.column_names(), (Texts{"close", "split", "dividend"}));
  EXPECT_TRUE(same_values(t.column("dividend"), {N, N, N}));  // an all-missing column is kept
  EXPECT_EQ(t.text()[1], "split 2:1");
  EXPECT_EQ(t.series("close").at(D("2024-03-01")), 12);
  EXPECT_EQ(t.position(D("2024-02-29")), 1u);
  EXPECT_FALSE(t.position(D("2024-03-02")));
  EXPECT_THROW(t.column("open"), std::out_of_range);
  const DatedTable t2 = t.with_column("close", {1, 2, 3}).with_column("open", {4, 5, 6});
  EXPECT_TRUE(same_values(t2.column("close"), {1, 2, 3}));
  EXPECT_TRUE(same_values(t.column("close"), {10, N, 12}));  // the original is untouched
  EXPECT_EQ(t2.column_names().back(), "open");

  using Cols = std::vector<DatedTable::Column>;
  EXPECT_THROW((DatedTable{{D("2024-01-02"), D("2024-01-01")}, Cols{}}), std::invalid_argument);
  EXPECT_THROW((DatedTable{{D("2024-01-01")}, Cols{{"a", {1, 2}}}}), std::invalid_argument);
  EXPECT_THROW((DatedTable{{D("2024-01-01")}, Cols{{"a", {1}}, {"a", {2}}}}), std::invalid_argument);
  EXPECT_THROW((DatedTable{{D("2024-01-01")}, Cols{}, Texts{}}), std::invalid_argument);
  EXPECT_THROW(t.with_column("x", {1}), std::invalid_argument);
}

TEST(SeriesTable, SliceAndDropna) {
  const DatedTable t = history();
  const DatedTable s = slice(t, D("2024-02-29"), std::nullopt);
  EXPECT_EQ(day_texts(s.days()), (Texts{"2024-02-29", "2024-03-01"}));
  EXPECT_EQ(s.text()[0], "split 2:1");
  EXPECT_TRUE(slice(t, D("2025-01-01"), D("2024-01-01")).empty());
  const Texts close{"close"};
  EXPECT_EQ(day_texts(dropna(t, close).days()), (Texts{"2024-02-28", "2024-03-01"}));
  EXPECT_TRUE(dropna(t).empty());  // the all-missing dividend column drops every row
  EXPECT_TRUE(dropna(DatedTable{}).empty());
}

TEST(SeriesTable, ConcatUnitesColumnsInTimeOrder) {
  const DatedTable older{{D("2024-01-01"), D("2024-01-02")}, {{"close", {1, 2}}, {"close_tr", {1.5, 2.5}}}};
  const DatedTable newer{{D("2024-01-03")}, {{"split", {4}}, {"close", {3}}}, Texts{"split 4:1"}};
  const DatedTable* parts[] = {&older, &newer};
  const DatedTable joined = concat(parts);
  EXPECT_EQ(joined.column_names(), (Texts{"close", "close_tr", "split"}));
  EXPECT_TRUE(same_values(joined.column("close"), {1, 2, 3}));
  EXPECT_TRUE(same_values(joined.column("close_tr"), {1.5, 2.5, N}));
  EXPECT_TRUE(same_values(joined.column("split"), {N, N, 4}));
  EXPECT_EQ(joined.text().size(), 3u);
  EXPECT_EQ(joined.text()[2], "split 4:1");
  EXPECT_EQ(joined.text()[0], "");

  const DatedTable* overlapping[] = {&newer, &older};
  EXPECT_THROW(concat(overlapping), std::invalid_argument);
  const DatedTable empty;
  const DatedTable* with_empty[] = {&empty, &older, &empty};
  EXPECT_EQ(concat(with_empty).size(), 2u);
  EXPECT_FALSE(concat(with_empty).has_text());
  EXPECT_TRUE(concat(std::span<const DatedTable* const>{}).empty());
}

}  // namespace
