// Switching a built engine's display currency with constant exchange rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/divuruvav/memo.hpp"
#include "engine_fixture.hpp"

namespace enginetest {
namespace {

using Surface = qvtest::FakeQuoteService::Surface;

double last(const app::series::SharedDaySeries& s) { return (*s)[s->size() - 1]; }

class RebaseTest : public EngineTest {
 protected:
  void SetUp() override {
    symbols["US0378331005"] = "AAPL";
    chart("AAPL", D("2024-06-03"), {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
    ledger.trade("A", "2024-06-04", "US0378331005", "Apple", 10, -1010, "USD", 101).broker = "ibkr";
    ledger.cash("B", "2024-06-03", 500, "EUR");
    ledger.cash("B", "2024-06-05", -800, "EUR");  // goes below zero: shown as 0
    ledger.cash("C", "2024-06-03", 200, "EUR");
  }
};

TEST_F(RebaseTest, ConvertsValuesCashAndFlowsAndMovesTheEpochByFour) {
  auto e = engine("EUR");
  e->ensure_built();
  auto before = e->state();
  ASSERT_EQ(before->base_epoch, 0u);
  const auto& old_aapl = *before->component({"A", "AAPL"});
  const double eur_value = last(old_aapl.value_eur_true);

  struct Case {
    std::string ccy;
    double rate;
    std::uint64_t epoch;
  };
  for (const Case& c : {Case{"USD", 1.25, 4}, Case{"GBP", 0.8, 8}, Case{"EUR", 1.0, 12}}) {
    SCOPED_TRACE(c.ccy);
    e->set_base(c.ccy);
    auto s = e->state();
    EXPECT_EQ(s->base, c.ccy);
    EXPECT_EQ(e->memo_epoch(), c.epoch);
    const auto& a = *s->component({"A", "AAPL"});
    EXPECT_DOUBLE_EQ(last(a.value_eur), eur_value * c.rate);
    EXPECT_EQ(a.value_eur_true, old_aapl.value_eur_true);  // shared, never converted
    ASSERT_EQ(a.flow_events.size(), 1u);
    EXPECT_NEAR(a.flow_events[0].amount, 1010 / 1.25 * c.rate, 1e-9);
    EXPECT_NEAR(a.invested_eur, 1010 / 1.25 * c.rate, 1e-9);
    EXPECT_DOUBLE_EQ(last(s->cash_by_label.at("B")), 0.0);
    EXPECT_DOUBLE_EQ(last(s->cash_by_label.at("C")), 200 * c.rate);
    double shown = 0.0;
    for (const auto& [label, cash] : s->cash_by_label) shown += last(cash);
    EXPECT_DOUBLE_EQ(last(s->cash_eur), shown);
    EXPECT_EQ(e->build_status()["phase"], "done");
  }
  // The state a reader held keeps its own figures.
  EXPECT_EQ(before->base, "EUR");
  EXPECT_DOUBLE_EQ(last(old_aapl.value_eur), eur_value);
}

TEST_F(RebaseTest, CurrencyWithoutRatesShowsNoEurosAsYenAndWarnsOnce) {
  auto e = engine("EUR");
  e->ensure_built();
  auto before = e->state();
  e->set_base("JPY");
  auto s = e->state();
  EXPECT_EQ(s->base, "JPY");
  EXPECT_EQ(e->memo_epoch(), 4u);
  const auto& a = *s->component({"A", "AAPL"});
  // Euros are not yen: nothing is shown in yen, and the euro amounts are named once.
  EXPECT_DOUBLE_EQ(last(a.value_eur), 0.0);
  EXPECT_DOUBLE_EQ(last(s->cash_by_label.at("C")), 0.0);
  auto texts = s->warnings->texts();
  const auto named = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
    return t.rfind("No exchange rate: EUR ", 0) == 0 && t.find(" could not be converted to JPY ") != std::string::npos;
  });
  EXPECT_EQ(named, 1) << ::testing::PrintToString(texts);
  EXPECT_TRUE(before->warnings->texts().empty() || before->warnings != s->warnings) << "the old state keeps its list";
}

TEST_F(RebaseTest, UnbuiltEngineOnlyChangesItsCurrencyAndBusyEngineRefusesAtOnce) {
  auto e = engine("EUR");
  EXPECT_TRUE(e->try_set_base("USD"));
  EXPECT_EQ(e->base(), "USD");
  EXPECT_EQ(e->memo_epoch(), 2u);
  EXPECT_FALSE(e->built());
  e->ensure_built();
  EXPECT_EQ(e->memo_epoch(), 2u);  // the first publication keeps the epoch
  EXPECT_DOUBLE_EQ(last(e->state()->cash_by_label.at("C")), 250.0);

  symbols["SLOWCO"] = "SLOW";
  chart("SLOW", D("2024-06-03"), std::vector<double>(10, 10.0));
  ledger.trade("A", "2024-06-05", "SLOWCO", "Slow", 1, -10, "USD", 10).broker = "ibkr";
  quotes.set_delay(Surface::history, std::chrono::milliseconds{300});
  auto slow = engine("EUR", nullptr, "2");
  std::thread t([&] { slow->ensure_built(); });
  bool building = eventually([&] { return slow->build_status()["phase"] == "prices"; });
  bool refused = !slow->try_set_base("USD");
  t.join();
  EXPECT_TRUE(building);
  EXPECT_TRUE(refused);
  EXPECT_EQ(slow->base(), "EUR");
}

}  // namespace
}  // namespace enginetest
