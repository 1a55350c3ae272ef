// Building historical records over the market's caches: repeated symbols, progress and
// cancellation, metadata, corporate-action rows, exchange rates and coverage, which records ask for
// filed facts, and the ten-minute throttle of full refreshes.
#include <gtest/gtest.h>

#include <cmath>

#include "app/market/fx.hpp"
#include "app/refdata/historical_data.hpp"
#include "fakes/fake_rates_fetcher.hpp"
#include "market/market_fixture.hpp"

namespace {

using namespace app;
using namespace app::historical_data;
using markettest::make_day;
using series::Day;

// A history frame on consecutive days from `first`, closes as given, dividend 0 unless `dividends`
// says otherwise (NaN for an unknown dividend), with an action text per row when given.
market::Frame frame(Day first, std::vector<double> closes, std::vector<double> dividends = {},
                    std::vector<std::string> texts = {}) {
  std::vector<Day> days;
  for (std::size_t i = 0; i < closes.size(); ++i) days.push_back(first + std::chrono::days{static_cast<long>(i)});
  if (dividends.empty()) dividends.assign(closes.size(), 0.0);
  std::vector<double> zeros(closes.size(), 0.0);
  std::optional<std::vector<std::string>> text;
  if (!texts.empty()) text = texts;
  return series::publish(series::DatedTable(days,
                                            {{"close", closes},
                                             {"close_unadj", closes},
                                             {"close_tr", closes},
                                             {"split", zeros},
                                             {"dividend", dividends}},
                                            text));
}

std::vector<double> col(const SymbolHistory& h, const char* name) {
  auto c = h.history.column(name);
  return {c.begin(), c.end()};
}

bool all_nan(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

class LoadTest : public markettest::MarketTest {
 protected:
  LoadTest() : rates(std::make_shared<qvtest::FakeRatesFetcher>()) {
    _clear_state();
    rates->set_rates("USD", {{make_day(2024, 6, 3), 2.0}});
    rates->set_rates("CZK", {{make_day(2024, 6, 3), 25.0}});
    previous = market::set_rates_fetcher(rates);
    market::Hooks h;
    h._fetch_history = [this](const std::string& symbol, const std::string&) {
      ++fetches[symbol];
      auto it = frames.find(symbol);
      if (it == frames.end()) return market::empty_history_frame();
      return it->second;
    };
    hooks.emplace(std::move(h));
    EdgarSeam edgar;
    edgar.cik_for = [this](const std::string& s) -> std::optional<std::int64_t> {
      asked_facts.push_back(s);
      return std::nullopt;
    };
    set_edgar(edgar);
  }
  ~LoadTest() override {
    set_edgar({});
    hooks.reset();
    market::set_rates_fetcher(previous);
    _clear_state();
  }

  std::shared_ptr<qvtest::FakeRatesFetcher> rates;
  std::shared_ptr<const market::RatesFetcher> previous;
  std::optional<market::HooksScope> hooks;
  std::map<std::string, market::Frame> frames;
  std::map<std::string, int> fetches;
  std::vector<std::string> asked_facts;
};

TEST_F(LoadTest, EachSymbolOnceWithProgressAndCancel) {
  frames["AAA"] = frame(make_day(2024, 6, 3), {10, 11});
  frames["BBB"] = frame(make_day(2024, 6, 3), {20, 21});
  const std::map<std::string, Json> meta{{"AAA", {{"currency", "USD"}}}, {"BBB", {{"currency", "USD"}}}};
  std::vector<std::tuple<std::size_t, std::size_t, std::string>> progress;
  int cancel_calls = 0;
  auto got = load_many({"AAA", "BBB", "AAA"}, "2024-06-03", "EUR",
                       [&](std::size_t d, std::size_t t, const std::string& s) { progress.emplace_back(d, t, s); },
                       [&] { return ++cancel_calls > 2; }, &meta);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "AAA");
  EXPECT_EQ(got[1].first, "BBB");
  EXPECT_EQ(progress, (std::vector<std::tuple<std::size_t, std::size_t, std::string>>{{1, 2, "AAA"}, {2, 2, "BBB"}}));
  EXPECT_EQ(cancel_calls, 2) << "tested before each symbol, never after the last";
  EXPECT_EQ(fetches["AAA"], 1);
  EXPECT_EQ(rates->fetches("USD"), 1u) << "one rate series per call, shared by every symbol";

  EXPECT_TRUE(load_many({}, "2024-06-03", "EUR", [&](auto...) { ADD_FAILURE(); }, [] {
                ADD_FAILURE();
                return true;
              }).empty());
  try {
    load_many({"CCC"}, "2024-06-03", "EUR", {}, [] { return true; });
    ADD_FAILURE() << "no cancellation";
  } catch (const Cancelled& e) {
    EXPECT_STREQ(e.what(), "Simulation cancelled");
  }
  EXPECT_EQ(fetches.count("CCC"), 0u);
}

TEST_F(LoadTest, RecordFromMetadataPricesAndRates) {
  frames["AAA"] = frame(make_day(2024, 6, 3), {10, -1, 12});
  LoadOptions opts;
  opts.metadata = Json{{"shortName", ""}, {"name", "Alpha"}, {"originalCurrency", "USD"}, {"quoteType", "EQUITY"},
                       {"sector", "Tech"}};
  const SymbolHistory h = load_symbol("AAA", "2024-06-03", "CZK", opts);
  EXPECT_EQ(h.name, "Alpha");
  EXPECT_EQ(h.currency, "USD");
  EXPECT_EQ(h.asset_type, "EQUITY");
  EXPECT_EQ(h.history.column_names(), (std::vector<std::string>{"price", "native_price", "close", "close_tr", "split",
                                                                 "dividend", "fx", "usd_fx"}));
  // 25 CZK and 2 USD per euro: 12.5 CZK per dollar.
  EXPECT_EQ(col(h, "fx"), (std::vector<double>{12.5, 12.5, 12.5}));
  EXPECT_EQ(col(h, "usd_fx"), (std::vector<double>{12.5, 12.5, 12.5}));
  const auto price = col(h, "price");
  EXPECT_EQ(price[0], 125.0);
  EXPECT_TRUE(std::isnan(price[1])) << "a quote not above zero is missing";
  EXPECT_EQ(col(h, "close")[1], -1.0);
  EXPECT_EQ(h.coverage, (Json{{"baseCurrency", "CZK"},
                              {"analystTargets", "unavailable"},
                              {"forwardEstimates", "unavailable"},
                              {"classification", "static instrument type; historical fund holdings unavailable"},
                              {"prices", "available"},
                              {"fx", "available"},
                              {"dividends", "available"},
                              {"fundamentals", "unavailable"}}));
  EXPECT_EQ(asked_facts, (std::vector<std::string>{"AAA"}));

  // An empty record is used as it is: the symbol names it and nothing converts.
  opts.metadata = Json::object();
  const SymbolHistory e = load_symbol("AAA", "2024-06-03", "CZK", opts);
  EXPECT_EQ(e.name, "AAA");
  EXPECT_TRUE(all_nan(col(e, "fx")));
  EXPECT_EQ(e.coverage["prices"], "unavailable");
  EXPECT_EQ(e.coverage["fx"], "unavailable");
  EXPECT_EQ(e.coverage["classification"], "unavailable");

  // The base currency itself: 1.0 without any rate; no fundamentals: no dollar rate.
  opts.metadata = Json{{"currency", "CHF"}};
  opts.with_fundamentals = false;
  const SymbolHistory c = load_symbol("AAA", "2024-06-03", "CHF", opts);
  EXPECT_EQ(col(c, "fx"), (std::vector<double>{1, 1, 1}));
  EXPECT_TRUE(all_nan(col(c, "usd_fx")));
}

TEST_F(LoadTest, CorporateActionRowsFromTheStart) {
  const std::vector<std::string> texts{R"({"date": "2024-06-01", "dividend": 9.0})", "",
                                       R"({"date": "2024-06-06", "dividend": 0.5, "split": 2.0})",
                                       R"({"date": "2024-06-04", "dividend": 0})"};
  frames["AAA"] = frame(make_day(2024, 6, 2), {10, 11, 12, 13}, {0, 0, 0, 0}, texts);
  LoadOptions opts;
  opts.metadata = Json{{"currency", "USD"}};
  const SymbolHistory h = load_symbol("AAA", "2024-06-03", "USD", opts);
  std::vector<std::string> days;
  for (auto d : h.history.days()) days.push_back(series::format_day(d));
  EXPECT_EQ(days, (std::vector<std::string>{"2024-06-03", "2024-06-04", "2024-06-05", "2024-06-06"}));
  const auto price = col(h, "price");
  EXPECT_TRUE(std::isnan(price[3])) << "the event's own row has no price";
  EXPECT_EQ(col(h, "dividend")[3], 0.5);
  EXPECT_EQ(col(h, "split")[3], 2.0);
  EXPECT_EQ(col(h, "dividend")[1], 0.0);

  // An event that is not a number leaves the record without rows.
  frames["BAD"] = frame(make_day(2024, 6, 3), {10}, {0}, {R"({"date": "2024-06-03", "dividend": "x"})"});
  const SymbolHistory b = load_symbol("BAD", "2024-06-03", "USD", opts);
  EXPECT_TRUE(b.history.empty());
  EXPECT_EQ(b.coverage["prices"], "unavailable");
  EXPECT_EQ(b.coverage["dividends"], "unavailable");
}

TEST_F(LoadTest, WhichRecordsAskForFiledFacts) {
  frames["F"] = frame(make_day(2024, 6, 3), {10});
  for (auto [type, asks] : std::vector<std::pair<const char*, bool>>{
           {"etf", false}, {"CRYPTOCURRENCY", false}, {"MutualFund", false}, {"", true}, {"EQUITY", true}}) {
    asked_facts.clear();
    LoadOptions opts;
    opts.metadata = Json{{"quoteType", type}};
    load_symbol("F", "2024-06-03", "USD", opts);
    EXPECT_EQ(asked_facts.size(), asks ? 1u : 0u) << type;
  }
  asked_facts.clear();
  LoadOptions opts;
  opts.metadata = Json::object();
  opts.with_fundamentals = false;
  load_symbol("F", "2024-06-03", "USD", opts);
  EXPECT_TRUE(asked_facts.empty());
}

TEST_F(LoadTest, MissingDividendsRefreshAtMostEveryTenMinutes) {
  const double nan = std::nan("");
  frames["GAP"] = frame(make_day(2024, 6, 3), {10, 11}, {0, nan});
  frames["FULL"] = frame(make_day(2024, 6, 3), {10, 11});
  LoadOptions opts;
  opts.metadata = Json{{"currency", "USD"}};
  load_symbol("FULL", "2024-06-03", "USD", opts);
  load_symbol("FULL", "2024-06-03", "USD", opts);
  EXPECT_EQ(fetches["FULL"], 1) << "a complete dividend column is never refreshed";

  load_symbol("GAP", "2024-06-03", "USD", opts);
  EXPECT_EQ(fetches["GAP"], 2) << "the read, then one full refresh";
  advance_seconds(599);
  load_symbol("GAP", "2024-06-03", "USD", opts);
  EXPECT_EQ(fetches["GAP"], 2);
  advance_seconds(2);
  frames.erase("GAP");  // the refresh now fails: the cached frame still serves, the attempt counts
  const SymbolHistory h = load_symbol("GAP", "2024-06-03", "USD", opts);
  EXPECT_EQ(fetches["GAP"], 3);
  EXPECT_EQ(h.history.size(), 2u);
  EXPECT_EQ(h.coverage["dividends"], "partial");
  load_symbol("GAP", "2024-06-03", "USD", opts);
  EXPECT_EQ(fetches["GAP"], 3);
}

}  // namespace
