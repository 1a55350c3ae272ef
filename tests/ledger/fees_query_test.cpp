// Trade fees (netted on the row, degiro EUR figures, linked fee rows) and the trade-log query.
#include <gtest/gtest.h>

#include "app/imports/trade_fees.hpp"
#include "app/portfolio/trade_log_query.hpp"

namespace {

using Json = nlohmann::ordered_json;
using app::trade_fees::TradeFee;

Json J(const char* text) { return Json::parse(text); }

TEST(TradeFeesTest, FeesATradeRowCarries) {
  struct Case {
    const char* what;
    const char* row;
    std::vector<TradeFee> fees;
  };
  const Case cases[] = {
      {"degiro EUR fee inside amount_eur", R"({"broker": "degiro", "fee_eur": -2.5, "quantity": 1})", {{2.5, "EUR", true, false}}},
      {"degiro gross EUR amount", R"({"broker": "degiro", "fee_eur": -2.5, "raw": "{\"eurGross\": true}"})", {{2.5, "EUR", false, false}}},
      {"degiro without fee_eur ignores raw fees", R"({"broker": "degiro", "raw": {"feeAmt": 1, "feeCcy": "EUR"}})", {}},
      {"trading212 native and EUR fee",
       R"({"broker": "trading212", "currency": "GBP", "amount_eur": -10, "fee_eur": 1.2, "quantity": 1, "raw": {"feeAmt": "0.5", "feeCcy": "gbp"}})",
       {{0.5, "GBP", false, true}, {1.2, "EUR", true, false}}},
      {"trading212 EUR fee without amount_eur is dropped",
       R"({"broker": "trading212", "currency": "GBP", "fee_eur": 1.2, "raw": {"feeAmt": 0.5, "feeCcy": "GBP"}})",
       {{0.5, "GBP", false, true}}},
      {"ibkr keeps a cross-currency fee", R"({"broker": "ibkr", "currency": "USD", "raw": {"feeAmt": 1, "feeCcy": "CHF"}})", {{1, "CHF", false, false}}},
      {"trading212 drops it", R"({"broker": "trading212", "currency": "USD", "raw": {"feeAmt": 1, "feeCcy": "CHF"}})", {}},
      {"currency outside the bases", R"({"broker": "ibkr", "currency": "USD", "raw": {"feeAmt": 1, "feeCcy": "BTC"}})", {}},
      {"freetrade sale", R"({"broker": "freetrade", "currency": "GBP", "quantity": -3, "raw": {"feeAmt": 1, "feeCcy": "GBP"}})", {}},
      {"freetrade buy", R"({"broker": "freetrade", "currency": "GBP", "quantity": 3, "raw": {"feeAmt": 1, "feeCcy": "GBP"}})", {{1, "GBP", false, true}}},
      {"schwab buy", R"({"broker": "schwab", "currency": "USD", "quantity": "3", "raw": {"feeAmt": 1, "feeCcy": "USD"}})", {}},
      {"schwab zero quantity", R"({"broker": "schwab", "currency": "USD", "quantity": 0, "raw": {"feeAmt": 1, "feeCcy": "USD"}})", {{1, "USD", false, true}}},
      {"broker in neither table", R"({"broker": "kraken", "currency": "EUR", "amount_eur": 1, "fee_eur": 1})", {}},
      {"connector row uses the connector table", R"({"broker": "ibkr_flex", "currency": "USD", "raw": {"connType": "TRADE", "feeAmt": 1, "feeCcy": "CHF"}})", {{1, "CHF", false, false}}},
      {"connector id without connType", R"({"broker": "ibkr_flex", "currency": "USD", "raw": {"feeAmt": 1, "feeCcy": "USD"}})", {}},
      {"transfer leg", R"({"broker": "ibkr", "currency": "USD", "raw": {"transfer": true, "feeAmt": 1, "feeCcy": "USD"}})", {}},
      {"feeCcy EUR keeps fee_eur out", R"({"broker": "disnat", "currency": "CAD", "fee_eur": 2, "raw": {"feeAmt": 0, "feeCcy": "EUR", "commission": 4.95, "commissionCurrency": "cad"}})", {{4.95, "CAD", false, true}}},
      {"commission only when nothing else", R"({"broker": "disnat", "currency": "CAD", "raw": {"feeAmt": 1, "feeCcy": "CAD", "commission": 4.95, "commissionCurrency": "CAD"}})", {{1, "CAD", false, true}}},
      {"unreadable raw", R"({"broker": "ibkr", "currency": "USD", "raw": "[1]"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::trade_fees::trade_fee(J(c.row)), c.fees) << c.what;
  EXPECT_THROW(app::trade_fees::trade_fee(J(R"({"broker": "ibkr", "quantity": "three"})")), std::invalid_argument);
}

TEST(TradeFeesTest, NumbersAndRawReading) {
  const std::pair<Json, double> nums[] = {{"2.50", 2.5}, {"-2.50", 2.5}, {" 3 ", 3}, {"1,5", 0}, {"", 0},
                                          {Json(), 0},   {true, 1},      {"nan", 0}, {Json::array(), 0}};
  for (const auto& [v, want] : nums) EXPECT_EQ(app::trade_fees::_num(v), want) << v.dump();
  EXPECT_EQ(app::trade_fees::_raw(J(R"({"raw": "{\"a\": 1}"})")), J(R"({"a": 1})"));
  for (const char* row : {R"({"raw": "[1]"})", R"({"raw": "x"})", R"({"raw": ""})", "{}"})
    EXPECT_EQ(app::trade_fees::_raw(J(row)), Json::object()) << row;
}

TEST(TradeFeesTest, LinkedFeeRowsJoinTheirOneTrade) {
  auto trade = [](int source, const char* ext, const char* order) {
    return Json{{"source_id", source}, {"external_id", ext}, {"broker", "degiro"}, {"kind", "trade"},
                {"raw", Json{{"orderId", order}}}};
  };
  auto fee = [](int source, Json order, Json amount, const char* ccy) {
    return Json{{"source_id", source}, {"broker", "degiro"}, {"kind", "cash"}, {"amount", amount}, {"currency", ccy},
                {"raw", Json{{"fee", true}, {"orderId", order}}}};
  };
  const std::vector<Json> trades{trade(1, "t1", "100"), trade(1, "t2", "200"), trade(1, "t3", "300"),
                                 trade(1, "t3b", "300"), trade(2, "t4", "400"), trade(1, "t5", "500")};
  const std::vector<Json> fees{fee(1, 100, -2.0, "EUR"), fee(1, "100", -0.5, "EUR"),  // number and text meet
                               fee(1, "200", -2, "EUR"), fee(1, "200", 2, "EUR"),     // refunded
                               fee(1, "300", -1, "EUR"),                              // two trade rows
                               fee(1, "400", -1, "EUR"),                              // trade in another source
                               fee(1, "500", -1, "USD"), fee(1, "500", -2, "EUR"), fee(1, "500", Json(), "EUR")};
  const auto got = app::trade_fees::linked_fees(trades, fees);
  const std::map<app::trade_fees::TradeKey, std::vector<TradeFee>> want{
      {{1, "t1"}, {{2.5, "EUR", false, false}}},
      {{1, "t5"}, {{2, "EUR", false, false}, {1, "USD", false, false}}},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(app::trade_fees::is_fee_row(fees[0]));
  Json no_order = fees[0];
  no_order["raw"].erase("orderId");
  Json ibkr = fees[0];
  ibkr["broker"] = "ibkr";
  for (const Json& r : {no_order, ibkr, trades[0]}) EXPECT_FALSE(app::trade_fees::is_fee_row(r)) << r.dump();
}

namespace q = app::trade_log_query;

q::Log sample_log() {
  return {
      J(R"({"date": "2024-03-05", "side": "buy", "account": "XTB", "symbol": "AAPL", "key": "AAPL", "name": "Apple Inc.", "price": 10, "qty": 1})"),
      J(R"({"date": "2024-03-04", "side": "sell", "account": "app", "symbol": "MSFT", "key": "MSFT", "name": "", "price": null, "qty": 2})"),
      J(R"({"date": "2024-03-03", "side": "buy", "account": "IBKR", "key": "MANUAL:gold", "name": "Gold bar", "price": 0, "qty": 3})"),
      J(R"({"side": "sell", "account": "IBKR", "symbol": "btc-usd", "key": "btc-usd", "name": "Bitcoin", "qty": 4})"),
      J(R"({"date": "2024-03-01", "side": "buy", "account": "XTB", "symbol": "MSFT", "key": "MSFT", "name": "Microsoft", "qty": 5})"),
  };
}

std::vector<int> qtys(const q::Log& rows) {
  std::vector<int> out;
  for (const auto& r : rows) out.push_back(r["qty"].get<int>());
  return out;
}

q::Filters with(void (*set)(q::Filters&)) {
  q::Filters f;
  set(f);
  return f;
}

TEST(TradeLogQueryTest, TermsDaysAndFilters) {
  EXPECT_TRUE(q::query_terms(std::nullopt).empty());
  EXPECT_TRUE(q::query_terms("   ").empty());
  EXPECT_TRUE(q::query_terms("  \"apple").empty());
  EXPECT_TRUE(q::query_terms("\u201Capple").empty());
  EXPECT_EQ(q::query_terms("  Apple, MSFT;tsla:x  y "), (std::vector<std::string>{"apple", "msft", "tsla", "x", "y"}));
  EXPECT_EQ(q::query_terms(",a"), (std::vector<std::string>{"a"}));

  EXPECT_EQ(q::parse_day(std::nullopt, "from"), std::nullopt);
  EXPECT_EQ(q::parse_day("", "from"), std::nullopt);
  EXPECT_EQ(q::parse_day("2024-02-03", "from"), "2024-02-03");
  EXPECT_EQ(q::parse_day("2024-W05-3", "from"), "2024-01-31");
  EXPECT_EQ(q::parse_day("2020-W53-7", "from"), "2021-01-03");
  for (const char* bad : {"20240203", "2024-2-3", "2024-02-30", "2023-W53-1", "2024-W00-1", "0000-01-01", "2024-02-3x"}) {
    try {
      q::parse_day(bad, "to");
      ADD_FAILURE() << bad;
    } catch (const q::InvalidDay& e) {
      EXPECT_STREQ(e.what(), "to must be a YYYY-MM-DD date");
    }
  }

  const q::Log log = sample_log();
  struct Case {
    const char* what;
    q::Filters f;
    std::vector<int> qtys;
  };
  std::vector<Case> cases{
      {"text: any term, name or symbol only", with([](q::Filters& f) { f.q = "app msft"; }), {1, 2, 5}},
      {"symbols win over text", with([](q::Filters& f) { f.q = "gold"; f.symbols = Json("aapl, manual:GOLD"); }), {1, 3}},
      {"empty symbol list keeps nothing", with([](q::Filters& f) { f.symbols = Json(""); }), {}},
      {"empty symbol array keeps nothing", with([](q::Filters& f) { f.symbols = Json::array(); }), {}},
      {"sides are exact", with([](q::Filters& f) { f.sides = Json("BUY"); }), {}},
      {"sides list", with([](q::Filters& f) { f.sides = Json(" buy , ,sell"); }), {1, 2, 3, 4, 5}},
      {"accounts", with([](q::Filters& f) { f.accounts = Json::array({"XTB"}); }), {1, 5}},
      {"from keeps the day, drops undated", with([](q::Filters& f) { f.date_from = "2024-03-04"; }), {1, 2}},
      {"to alone keeps undated", with([](q::Filters& f) { f.date_to = "2024-03-03"; }), {3, 4, 5}},
      {"types", with([](q::Filters& f) { f.types = Json("Crypto,Other assets"); }), {3, 4}},
      {"type names are exact", with([](q::Filters& f) { f.types = Json("crypto"); }), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(qtys(q::filter_rows(&log, c.f)), c.qtys) << c.what;
  EXPECT_TRUE(q::filter_rows(nullptr).empty());

  int calls = 0;
  const q::TypeOf counting = [&](const Json& r) {
    ++calls;
    return q::row_type(r);
  };
  q::filter_rows(&log, with([](q::Filters& f) { f.types = Json("Unknown"); }), counting);
  EXPECT_EQ(calls, 4);  // MSFT twice, typed once
  calls = 0;
  q::filter_rows(&log, with([](q::Filters& f) { f.sides = Json("buy"); }), counting);
  EXPECT_EQ(calls, 0);
}

TEST(TradeLogQueryTest, SortsFacetsAndNeighbours) {
  const q::Log log = sample_log();
  EXPECT_EQ(qtys(q::sort_rows(log, "bogus", false)), (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(qtys(q::sort_rows(log, "date", true)), (std::vector<int>{1, 2, 3, 4, 5}));
  // Missing prices last in log order, both ways; zero is a value.
  EXPECT_EQ(qtys(q::sort_rows(log, "price", true)), (std::vector<int>{1, 3, 2, 4, 5}));
  EXPECT_EQ(qtys(q::sort_rows(log, "price", false)), (std::vector<int>{3, 1, 2, 4, 5}));
  EXPECT_EQ(qtys(q::sort_rows(log, "side", false)), (std::vector<int>{1, 3, 5, 2, 4}));
  EXPECT_EQ(qtys(q::sort_rows(log, "asset", false)), (std::vector<int>{1, 4, 3, 2, 5}));
  const q::AccountName names = [](const std::string& label) -> std::optional<std::string> {
    if (label == "XTB") return "zz";
    return std::nullopt;
  };
  EXPECT_EQ(qtys(q::sort_rows(log, "account", false, names)), (std::vector<int>{2, 3, 4, 1, 5}));
  EXPECT_EQ(qtys(q::query(&log, "qty", false, {}, {}, with([](q::Filters& f) { f.sides = Json("sell"); }))), (std::vector<int>{2, 4}));

  EXPECT_EQ(q::facets(&log).dump(),
            R"({"types":["Crypto","Other assets","Unknown"],"accounts":["IBKR","XTB","app"],)"
            R"("assets":[{"s":"AAPL","n":"Apple Inc."},{"s":"MSFT","n":"MSFT"},{"s":"btc-usd","n":"Bitcoin"}]})");
  EXPECT_EQ(q::facets(nullptr).dump(), R"({"types":[],"accounts":[],"assets":[]})");

  // With cached metrics the asset type decides; without, only a crypto symbol is known.
  q::Neighbours n;
  n.cached_metrics = [](const std::string& s) { return s == "AAPL" ? J(R"({"quoteType": "EQUITY"})") : Json::object(); };
  q::set_neighbours(n);
  EXPECT_EQ(q::row_type(log[0]), "Individual stocks");
  EXPECT_EQ(q::row_type(log[1]), "Unknown");
  EXPECT_EQ(q::row_type(log[3]), "Crypto");
  q::set_neighbours({});
  EXPECT_EQ(q::row_type(log[0]), "Unknown");
}

}  // namespace
