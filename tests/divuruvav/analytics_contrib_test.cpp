#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "app/divuruvav/analytics_contrib.hpp"
#include "engine_fixture.hpp"

namespace {

using namespace app::divuruvav;
using app::series::DaySeries;
using app::series::make_day;

const Day DAY0 = make_day(2024, 1, 2);

const char* const KEYS[] = {"asOf",        "base",        "value",        "securities",   "cash",
                            "deposits",    "withdrawals", "netDeposits",  "dividends",    "interest",
                            "feesCash",    "feesInKind",  "feesTotal",    "buys",         "sells",
                            "transfersIn", "transfersOut", "incomeInKind", "openPl",      "closedPl",
                            "otherCash",   "grossInvestedOpen", "netInvestedOpen", "grossInvestedAll", "twr",
                            "twrAnnual",   "irr",         "years",        "startDate",    "cashHistory"};

// The bridge items, each with the sign it enters the value with.
const std::pair<const char*, double> BRIDGE[] = {
    {"deposits", 1},     {"withdrawals", -1},  {"dividends", 1},    {"interest", 1},
    {"feesCash", -1},    {"transfersIn", 1},   {"transfersOut", -1}, {"incomeInKind", 1},
    {"openPl", 1},       {"closedPl", 1},      {"otherCash", 1}};

double bridged(const Json& a) {
  double s = 0.0;
  for (const auto& [k, sign] : BRIDGE) s += sign * a.at(k).get<double>();
  return s;
}

const Json PERF = Json::parse(
    R"({"startDate":"2021-03-01","years":3.29,"twr":0.1234,"twrAnnual":0.0361,"irr":null,"flowsIn":1500.0,"flowsOut":250.5,"endValue":1300.0})");

Json summary_of(double total, double cash, const Json& holdings = Json::array(), const Json& stats = Json::object()) {
  return Json{{"totalEur", total}, {"cashEur", cash},     {"baseCurrency", "CHF"},
              {"holdings", holdings}, {"sourceStats", stats}, {"asOf", "2024-06-14"}};
}

struct Rows {
  std::deque<Transaction> txs;  // stable addresses
  std::vector<const Transaction*> ptrs;
  std::map<const Transaction*, std::optional<double>> amounts;

  void add(std::string kind, Json raw, std::optional<double> amt, std::string source = "A") {
    Transaction& t = txs.emplace_back();
    t.date = std::chrono::year_month_day{DAY0};
    t.kind = std::move(kind);
    t.raw = std::move(raw);
    t.source = std::move(source);
    ptrs.push_back(&t);
    amounts[&t] = amt;
  }
  ContribInputs inputs() const {
    ContribInputs in;
    in.cash_rows = &ptrs;
    in.amount = [this](const Transaction& t) { return amounts.at(&t); };
    // A carried fee at the rate 1, unless its currency has no rate.
    in.carried_fee = [](const Transaction& t) -> std::optional<double> {
      if (!t.raw.is_object() || !t.raw.contains("feeAmt") || t.raw.value("feeCcy", "") == "XXX") return std::nullopt;
      return t.raw["feeAmt"].get<double>();
    };
    return in;
  }
};

ComponentPtr component(double qty, double value, double flows, double invested, std::vector<FlowEvent> events) {
  auto c = std::make_shared<Component>();
  c->qty = app::series::publish(DaySeries(DAY0, {5.0, qty}));
  c->value_eur = app::series::publish(DaySeries(DAY0, {500.0, value}));
  c->flows_eur = flows;
  c->invested_eur = invested;
  c->flow_events = std::move(events);
  return c;
}

FlowEvent ev(const char* kind, double amount) { return FlowEvent{DAY0, amount, kind, nullptr}; }

TEST(Contributions, CashRowsFirstMatchingRuleDecides) {
  struct Case {
    const char* what;
    const char* kind;
    const char* raw;
    std::optional<double> amt;
    std::map<std::string, double> want;  // the cash items not listed stay 0
  };
  const Case cases[] = {
      {"dividend", "dividend", "{}", 12.5, {{"dividends", 12.5}}},
      {"a dividend carrying feeAmt is a dividend", "dividend", R"({"feeAmt": 1.2})", 12.5, {{"dividends", 12.5}}},
      {"fee row", "cash", R"({"fee": true})", -3.0, {{"feesCash", 3.0}}},
      {"fee refund lowers the fees", "cash", R"({"fee": true})", 1.0, {{"feesCash", -1.0}}},
      {"a row of nothing but its carried fee", "cash", R"({"feeAmt": 0.5})", -0.5, {{"feesCash", 0.5}}},
      // A row carrying a fee beside its amount is what it moves; only the fee is a fee.
      {"a trade's paying leg is no fee", "cash", R"({"feeAmt": 0.8})", -500.8,
       {{"feesCash", 0.8}, {"otherCash", -500.0}}},
      {"a deposit net of its fee", "cash", R"({"transfer": "deposit", "feeAmt": 1.0})", 499.0,
       {{"deposits", 500.0}, {"feesCash", 1.0}}},
      {"a withdrawal and its fee", "cash", R"({"transfer": "withdrawal", "feeAmt": 1.0})", -201.0,
       {{"withdrawals", 200.0}, {"feesCash", 1.0}}},
      {"a carried fee without a rate leaves the amount whole", "cash",
       R"({"transfer": "deposit", "feeAmt": 1.0, "feeCcy": "XXX"})", 499.0, {{"deposits", 499.0}}},
      {"a fee that is also internal stays a fee", "cash", R"({"fee": 1, "internalTransfer": true})", -2.0,
       {{"feesCash", 2.0}}},
      {"reward", "cash", R"({"reward": true})", 4.0, {{"interest", 4.0}}},
      {"income", "cash", R"({"income": "yes"})", 4.0, {{"interest", 4.0}}},
      {"internal transfer marked as a deposit is ignored", "cash",
       R"({"internalTransfer": true, "transfer": "deposit"})", 100.0, {}},
      {"deposit", "cash", R"({"transfer": "deposit"})", 100.0, {{"deposits", 100.0}}},
      {"withdrawal", "cash", R"({"transfer": "withdrawal"})", -40.0, {{"withdrawals", 40.0}}},
      {"WITHDRAWAL code with -100", "cash", R"({"stType": "WITHDRAWAL"})", -100.0, {{"withdrawals", 100.0}}},
      {"the sign decides, not the code", "cash", R"({"stType": "WITHDRAWAL"})", 100.0, {{"deposits", 100.0}}},
      {"internal cash transfer code", "cash", R"({"stType": "INTERNAL_CASH_TRANSFER_IN"})", 7.0, {{"deposits", 7.0}}},
      {"unknown code", "cash", R"({"stType": "BUY"})", 7.0, {{"otherCash", 7.0}}},
      {"transfer of another text", "cash", R"({"transfer": "in"})", 7.0, {{"otherCash", 7.0}}},
      {"falsy flags", "cash", R"({"fee": false, "reward": 0, "feeAmt": 0.0})", 7.0, {{"otherCash", 7.0}}},
      {"no raw map", "cash", "null", -9.0, {{"otherCash", -9.0}}},
      // A row that cannot be converted, or converts to 0, is left out: the remainder carries it.
      {"unconvertible", "dividend", "{}", std::nullopt, {}},
      {"zero", "cash", R"({"transfer": "deposit"})", 0.0, {}},
      {"not finite", "cash", R"({"transfer": "deposit"})", NAN, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rows rows;
    rows.add(c.kind, Json::parse(c.raw), c.amt);
    // The value is what the rows brought, so otherwise the remainder is 0.
    double value = 0.0;
    for (const auto& [k, v] : c.want) value += (k == "withdrawals" || k == "feesCash") ? -v : v;
    const Json a = contributions_answer(summary_of(value, value), PERF, rows.inputs());
    for (const char* k : {"deposits", "withdrawals", "dividends", "interest", "feesCash", "otherCash"}) {
      auto it = c.want.find(k);
      EXPECT_EQ(a.at(k).get<double>(), it == c.want.end() ? 0.0 : it->second) << k;
    }
  }
}

TEST(Contributions, ComponentsClosedAndFlowsInUnits) {
  struct Case {
    const char* what;
    double qty, value;
    std::vector<FlowEvent> events;
    bool closed;
    double in, out, income, fees;
  };
  const Case cases[] = {
      {"tiny quantity and value: closed", 0.0000005, 0.40, {}, true, 0, 0, 0, 0},
      {"value of 0.50 is not closed", 0.0000005, 0.50, {}, false, 0, 0, 0, 0},
      {"quantity of 0.000001 is not closed", 0.000001, 0.40, {}, false, 0, 0, 0, 0},
      {"negative dust is closed too", -0.0000005, -0.40, {}, true, 0, 0, 0, 0},
      {"a closed holding's transfer out still counts", 0.0, 0.0, {ev("transfer", -250.0)}, true, 0, 250.0, 0, 0},
      {"transfers and corrections both ways", 3.0, 300.0,
       {ev("transfer", 100.0), ev("correction", 20.0), ev("correction", -5.0), ev("transfer", -1.0)}, false, 120.0, 6.0,
       0, 0},
      {"a zero transfer moves neither total", 3.0, 300.0, {ev("transfer", 0.0), ev("correction", 0.0)}, false, 0, 0, 0,
       0},
      {"income and fees in units", 3.0, 300.0, {ev("income", 8.0), ev("fee", -2.5), ev("fee", 0.5)}, false, 0, 0, 8.0,
       2.0},
      {"trades, internal moves and corporate actions are ignored", 3.0, 300.0,
       {ev("trade", 1000.0), ev("internal", -50.0), ev("corporate", 7.0)}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Components comps{{{"A", "X"}, component(c.qty, c.value, -30.0, 400.0, c.events)}};
    ContribInputs in;
    in.components = &comps;
    const Json a = contributions_answer(summary_of(0.0, 0.0), PERF, in);
    EXPECT_EQ(a["closedPl"].get<double>(), c.closed ? -30.0 : 0.0);
    EXPECT_EQ(a["grossInvestedAll"].get<double>(), c.closed ? 400.0 : 0.0);
    EXPECT_EQ(a["transfersIn"].get<double>(), c.in);
    EXPECT_EQ(a["transfersOut"].get<double>(), c.out);
    EXPECT_EQ(a["incomeInKind"].get<double>(), c.income);
    EXPECT_EQ(a["feesInKind"].get<double>(), c.fees);
    EXPECT_NEAR(bridged(a), 0.0, 1e-9);
  }
}

TEST(Contributions, BridgeRoundingAndPassThrough) {
  const Json holdings = Json::parse(R"([
    {"valueEur": 1000.0, "plEur": 150.25, "investedEur": 900.0},
    {"valueEur": 200.5, "plEur": -20.0, "investedEur": 230.0},
    {"valueEur": null, "plEur": null, "investedEur": null}])");
  const Json stats = Json::parse(R"({"A": {"feesPaid": 3.5, "buys": 2}, "B": {"feesPaid": 1.25}})");
  Rows rows;
  rows.add("cash", Json{{"transfer", "deposit"}}, 1000.006);
  rows.add("cash", Json{{"transfer", "withdrawal"}}, -0.004);
  rows.add("dividend", Json::object(), 10.333);
  rows.add("cash", Json{{"fee", true}}, -2.117);
  rows.add("cash", Json{{"reward", true}}, 0.4449);
  rows.add("cash", Json::object(), 5.0, "B");  // fits no class
  Components comps{{{"A", "OLD"}, component(0.0, 0.0, 44.444, 321.0, {ev("transfer", 55.556)})},
                   {{"A", "X"}, component(3.0, 1000.0, -850.0, 900.0, {ev("income", 1.111)})}};
  ContribInputs in = rows.inputs();
  in.components = &comps;
  const Json a = contributions_answer(summary_of(1357.77, 157.27, holdings, stats), PERF, in);

  ASSERT_EQ(a.size(), std::size(KEYS));
  std::size_t i = 0;
  for (const auto& [k, v] : a.items()) EXPECT_EQ(k, KEYS[i++]);
  EXPECT_EQ(a["asOf"], "2024-06-14");
  EXPECT_EQ(a["base"], "CHF");
  for (const char* k : {"twr", "twrAnnual", "irr", "years", "startDate"}) EXPECT_EQ(a[k], PERF[k]) << k;
  EXPECT_EQ(a["buys"], PERF["flowsIn"]);
  EXPECT_EQ(a["sells"], PERF["flowsOut"]);

  const std::pair<const char*, double> want[] = {
      {"value", 1357.77},     {"securities", 1200.5},   {"cash", 157.27},      {"deposits", 1000.01},
      {"withdrawals", 0.0},   {"netDeposits", 1000.0},  {"dividends", 10.33},  {"interest", 0.44},
      {"feesCash", 2.12},     {"feesInKind", 0.0},      {"feesTotal", 4.75},   {"transfersIn", 55.56},
      {"transfersOut", 0.0},  {"incomeInKind", 1.11},   {"openPl", 130.25},    {"closedPl", 44.44},
      {"grossInvestedOpen", 1130.0}, {"netInvestedOpen", 1070.25}, {"grossInvestedAll", 1451.0},
      // the unclassified 5.00 plus what the named items leave unexplained: 1357.77 - 1245.0239
      {"otherCash", 117.75},
  };
  for (const auto& [k, v] : want) {
    ASSERT_TRUE(a[k].is_number_float()) << k;  // 0.0, never an integer 0
    EXPECT_EQ(a[k].get<double>(), v) << k;
  }
  // netDeposits comes from the unrounded pair, so it differs from the returned pair by 0.01.
  EXPECT_NEAR(a["deposits"].get<double>() - a["withdrawals"].get<double>() - a["netDeposits"].get<double>(), 0.01,
              1e-9);
  EXPECT_NEAR(bridged(a), a["value"].get<double>(), 0.06);
}

TEST(Contributions, CashHistoryAndEmptyEngine) {
  Rows rows;
  rows.add("cash", Json{{"transfer", "deposit"}}, 100.0, "Bank");
  rows.add("trade", Json::object(), std::nullopt, "Broker");  // not a cash row: says nothing of cash history
  std::vector<Source> sources;
  for (const char* l : {"Bank", "Broker", "Exchange", "House"})
    sources.push_back(Source::from_json(Json{{"label", l}, {"kind", std::string(l) == "House" ? "manual" : "csv"}}));
  const std::map<std::string, std::string> conn{{"Exchange", "kraken"}};
  ContribInputs in = rows.inputs();
  in.sources = &sources;
  in.conn_exchange = &conn;
  const Json a = contributions_answer(summary_of(250.0, 250.0), PERF, in);
  EXPECT_EQ(a["cashHistory"], Json::parse(R"([{"label":"Bank","known":true},{"label":"Broker","known":false},
                                              {"label":"Exchange","known":true}])"));

  // Nothing at all: zeros, and the remainder is the whole value.
  const Json none = contributions_answer(summary_of(250.0, 250.0), PERF, ContribInputs{});
  for (const char* k : {"securities", "openPl", "grossInvestedOpen", "netInvestedOpen", "deposits", "closedPl"})
    EXPECT_EQ(none[k].get<double>(), 0.0) << k;
  EXPECT_EQ(none["otherCash"].get<double>(), 250.0);
  EXPECT_EQ(none["cashHistory"], Json::array());
}

}  // namespace

namespace enginetest {
namespace {

TEST_F(EngineTest, ContributionsOfABuiltEngineAreKeptUntilNewQuotes) {
  std::vector<double> closes;
  for (int i = 0; i < 80; ++i) closes.push_back(100 + i * 0.5);
  symbols["US0378331005"] = "AAPL";
  chart("AAPL", D("2024-02-01"), closes);
  ledger.cash("A", "2024-02-01", 2000, "USD");
  ledger.trade("A", "2024-02-05", "US0378331005", "APPLE INC", 10, -1000, "USD", 100);
  Transaction& div = ledger.add("A", "2024-04-02", "dividend");
  div.amount = 12.5;
  div.currency = "USD";
  auto svc = services();
  svc.quote_batch = [](const std::vector<std::string>&) {
    return std::map<std::string, app::series::SparseSeries>{{"AAPL", app::series::SparseSeries({TODAY}, {150})},
                                                            {"EURUSD=X", app::series::SparseSeries({TODAY}, {1.25})}};
  };
  auto e = Engine::make(sources(), "EUR", nullptr, {}, svc);

  const auto first = contributions(*e);
  EXPECT_TRUE(e->built());
  EXPECT_EQ((*first)["base"], "EUR");
  EXPECT_DOUBLE_EQ((*first)["deposits"].get<double>(), 1600.0);  // 2000 USD at 1.25
  EXPECT_DOUBLE_EQ((*first)["dividends"].get<double>(), 10.0);
  EXPECT_EQ((*first)["cashHistory"], Json::parse(R"([{"label":"A","known":true}])"));
  EXPECT_NEAR(bridged(*first), (*first)["value"].get<double>(), 0.06);
  EXPECT_EQ(contributions(*e), first);  // kept for the same state

  EXPECT_TRUE(e->refresh_quotes());
  const auto second = contributions(*e);
  EXPECT_NE(second, first);
  EXPECT_NE((*second)["openPl"], (*first)["openPl"]);
  EXPECT_NEAR(bridged(*second), (*second)["value"].get<double>(), 0.06);
}

}  // namespace
}  // namespace enginetest
