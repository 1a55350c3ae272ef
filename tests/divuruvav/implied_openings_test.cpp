// Opening rows implied by histories that sell more than they buy, and the daily netting under them.
#include <gtest/gtest.h>

#include "app/divuruvav/engine.hpp"

namespace {

using app::divuruvav::_daily_runs;
using app::divuruvav::_implied_openings;
using app::divuruvav::Transaction;
using app::series::Day;

Day d(int n) { return app::series::make_day(2024, 3, 1) + std::chrono::days{n - 1}; }

struct Row {
  const char* src;
  int day;
  double qty;
  const char* kind = "trade";
  const char* key = "K";
};
struct Opening {
  std::string src;
  int day;
  double qty;
  int short_from;
};

TEST(ImpliedOpenings, CoverTheSummedShortfallAtItsLowest) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<Opening> want;
  };
  const std::vector<Case> cases = {
      {"no trades", {{"A", 1, 5, "cash"}}, {}},
      {"one short sell", {{"A", 3, -10}}, {{"A", 2, 10, 3}}},
      {"another source's units count", {{"A", 1, 4}, {"B", 2, -10}}, {{"B", 1, 6, 2}}},
      {"most short first", {{"B", 2, -4}, {"A", 2, -6}}, {{"A", 1, 6, 2}, {"B", 1, 4, 2}}},
      {"ties by label", {{"B", 2, -5}, {"A", 2, -5}}, {{"A", 1, 5, 2}, {"B", 1, 5, 2}}},
      {"short earlier but not at the lowest", {{"A", 1, -3}, {"A", 3, 3}, {"B", 10, -5}}, {{"B", 9, 5, 1}}},
      {"within tolerance", {{"A", 1, -0.000001}}, {}},
      {"just beyond tolerance", {{"A", 1, -0.000002}}, {{"A", 0, 0.000002, 1}}},
      {"same-day sell and buy", {{"A", 1, -5}, {"A", 1, 5}}, {}},
      {"zero quantity and empty key", {{"A", 1, 0}, {"A", 1, -3, "trade", ""}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Transaction> txs;
    for (const Row& r : c.rows) {
      Transaction t;
      t.date = std::chrono::year_month_day{d(r.day)};
      t.source = r.src;
      t.kind = r.kind;
      t.instrument_key = r.key;
      t.name = "Thing";
      t.quantity = r.qty;
      txs.push_back(t);
    }
    std::vector<const Transaction*> ptrs;
    for (const auto& t : txs) ptrs.push_back(&t);
    auto got = _implied_openings(ptrs);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].source, c.want[i].src);
      EXPECT_EQ(Day{got[i].date}, d(c.want[i].day));
      EXPECT_DOUBLE_EQ(got[i].quantity, c.want[i].qty);
      EXPECT_EQ(got[i].raw.dump(), R"({"opening":true,"synthetic":"opening_balance","implied":true,"dated":"first-row","shortFrom":")" +
                                       app::series::format_day(d(c.want[i].short_from)) + "\"}");
      EXPECT_FALSE(got[i].amount);
      EXPECT_FALSE(got[i].price);
    }
  }
}

TEST(ImpliedOpenings, DailyRunsNetPerDay) {
  auto runs = _daily_runs({{d(2), 1.5}, {d(1), 2.0}, {d(2), -1.5}});
  EXPECT_EQ(runs, (std::vector<std::pair<Day, double>>{{d(1), 2.0}, {d(2), 0.0}}));
}

TEST(ImpliedOpenings, FlowTotalsAndNames) {
  auto [total, invested] = app::divuruvav::_flow_totals({{d(1), 100.0}, {d(2), -40.0}, {d(3), 0.0}});
  EXPECT_DOUBLE_EQ(total, -60.0);
  EXPECT_DOUBLE_EQ(invested, 100.0);
  EXPECT_EQ(app::divuruvav::_pretty("GLOBEX CORP INC ABC"), "Globex Corp Inc ABC");
  EXPECT_EQ(app::divuruvav::_pretty("Globex corp"), "Globex corp");
}

}  // namespace
