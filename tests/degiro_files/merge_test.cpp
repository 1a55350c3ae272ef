#include <gtest/gtest.h>

#include "account_texts.hpp"
#include "app/imports/degiro_files.hpp"
#include "app/parsers/degiro.hpp"
#include "support/records.hpp"

namespace {

namespace df = app::degiro_files;
using degiro_test::fixture;
using degiro_test::record;
using degiro_test::Rows;

struct Fill {
  std::string order;
  std::optional<double> fee;
  std::string kind = "trade";
};
struct Charge {
  std::string order;
  std::optional<double> amount;
  bool fee = true;
  std::string kind = "cash";
  std::string currency = "EUR";
};

TEST(DegiroMerge, CoveredFees) {
  struct Case {
    const char* name;
    std::vector<Fill> blotter;
    std::vector<Charge> statement;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"two fills of one order: a third cent is more than it owes",
       {{"o-1", -1.00}, {"o-1", -1.00}},
       {{"o-1", -1.00}, {"o-1", -1.00}, {"o-1", -0.01}},
       {0, 1}},
      {"a charge within the tolerance, the remainder going below zero",
       {{"o-1", -1.00}, {"o-1", -1.00}},
       {{"o-1", -1.00}, {"o-1", -1.00}, {"o-1", -0.004}},
       {0, 1, 2}},
      {"remainder 0.00 and a charge of 0.005", {{"o-1", -1.00}}, {{"o-1", -1.00}, {"o-1", -0.005}}, {0, 1}},
      {"a charge larger than the order owes", {{"o-1", -1.00}}, {{"o-1", -1.50}, {"o-1", -1.00}}, {1}},
      // The line is compared in its own currency with the blotter's EUR fee.
      {"a charge in another currency", {{"o-1", -2.00}}, {{"o-1", -2.00, true, "cash", "USD"}}, {0}},
      {"lines of the order's cut form", {{"o-1-x", -1.00}}, {{"o-1-", -0.50}, {"o-", -0.50}}, {0, 1}},
      {"kept: another order, no order id, no fee flag, nothing charged, a refund",
       {{"o-1", -5.00}},
       {{"o-2", -1.00}, {"", -1.00}, {"o-1", -1.00, false}, {"o-1", 0.0}, {"o-1", 1.00}, {"o-1", std::nullopt}},
       {}},
      {"kept: a line of kind fee", {{"o-1", -5.00}}, {{"o-1", -1.00, true, "fee"}}, {}},
      {"fills that owe nothing: no fee, a zero fee, no order id, not a trade",
       {{"o-1", std::nullopt}, {"o-1", 0.0}, {"", -1.00}, {"o-1", -1.00, "cash"}},
       {{"o-1", -0.001}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows blotter, statement;
    for (const auto& f : c.blotter) {
      auto t = record("2024-01-02", f.kind, "NL1", 1);
      t.fee_eur = f.fee;
      blotter.add(t, f.order);
    }
    for (const auto& l : c.statement) {
      auto t = record("2024-01-02", l.kind);
      t.amount = l.amount;
      t.currency = l.currency;
      if (l.fee) t.raw["fee"] = true;
      statement.add(t, l.order);
    }
    EXPECT_EQ(df::_covered_fees(blotter.rows(), statement.rows()), c.want);
  }
}

TEST(DegiroMerge, MinorUnitQuotes) {
  Rows blotter;
  auto quoted = [&](const std::string& key, std::optional<std::string> ccy, const std::string& kind = "trade") {
    auto t = record("2024-01-02", kind, key, 1);
    t.currency = std::move(ccy);
    blotter.add(t);
  };
  quoted("GB1", "GBX");
  quoted("GB1", "GBp");  // the first quote of an instrument stays
  quoted("GB2", "GBp");
  quoted("ZA1", "zac");
  quoted("IL1", "ILA");
  quoted("GB3", "GBP");
  quoted("EU1", "EUR");
  quoted("GB4", std::nullopt);
  quoted("", "GBX");
  quoted("GB5", "GBX", "dividend");
  const auto minor = df::_minor_quotes(blotter.rows());
  EXPECT_EQ(minor, (df::MinorQuotes{{"GB1", {"GBX", "GBP", 100.0}},
                                     {"GB2", {"GBp", "GBP", 100.0}},
                                     {"ZA1", {"zac", "ZAR", 100.0}},
                                     {"IL1", {"ILA", "ILS", 100.0}}}));

  struct Case {
    const char* name;
    std::string kind, key;
    std::optional<std::string> currency;
    std::optional<double> price, amount;
    std::optional<std::string> want_currency;
    std::optional<double> want_price, want_amount;
  };
  const Case cases[] = {
      {"restated in the blotter's unit", "trade", "GB2", "GBP", 1.2345, -9.87, "GBp", 123.45, -987.0},
      {"currency compared upper-cased", "trade", "GB1", "gbp", 1.2345, -9.87, "GBX", 123.45, -987.0},
      {"rounded to 8 places", "trade", "GB2", "GBP", 0.123456789, 1.23456789123, "GBp", 12.3456789, 123.45678912},
      {"no price stays none", "trade", "GB2", "GBP", std::nullopt, -1.0, "GBp", std::nullopt, -100.0},
      {"another currency stays", "trade", "GB2", "EUR", 1.5, -3.0, "EUR", 1.5, -3.0},
      {"an instrument the blotter quotes in pounds", "trade", "GB3", "GBP", 1.5, -3.0, "GBP", 1.5, -3.0},
      {"not a trade", "dividend", "GB2", "GBP", std::nullopt, 3.0, "GBP", std::nullopt, 3.0},
      {"beyond the range of numbers once restated", "trade", "GB2", "GBP", 1e307, -1.0, "GBP", 1e307, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = record("2024-01-03", c.kind, c.key, 7);
    t.currency = c.currency;
    t.price = c.price;
    t.amount = c.amount;
    t.amount_eur = -11.0;
    t.raw = {{"degiroDesc", "x"}, {"priceCcy", "USD"}, {"movesCash", true}};
    const auto got = df::_in_blotter_units(t, minor);
    EXPECT_EQ(got.currency, c.want_currency);
    EXPECT_EQ(got.price, c.want_price);
    EXPECT_EQ(got.amount, c.want_amount);
    EXPECT_EQ(got.quantity, 7);
    EXPECT_EQ(got.amount_eur, -11.0);
    const bool restated = got.currency != c.currency;
    EXPECT_EQ(got.raw.contains("priceCcy"), !restated);
    EXPECT_TRUE(got.raw.contains("movesCash"));
  }
}

TEST(DegiroMerge, MovingCash) {
  auto line = record("2024-01-02", "trade", "NL1", 1);
  line.raw["movesCash"] = true;
  auto kept = record("2024-01-02", "trade", "NL1", 1);
  kept.amount = -10.0;
  kept.currency = "EUR";
  kept.raw["degiroBookkeeping"] = false;
  const auto moved = df::_moving_cash(kept, line);
  EXPECT_EQ(moved.raw, (nlohmann::ordered_json{{"degiroBookkeeping", false}, {"movesCash", true}}));
  EXPECT_FALSE(kept.raw.contains("movesCash"));

  auto no_amount = kept;
  no_amount.amount.reset();
  auto no_currency = kept;
  no_currency.currency = "";
  auto plain_line = line;
  plain_line.raw = nlohmann::ordered_json::object();
  EXPECT_FALSE(df::_moving_cash(no_amount, line).raw.contains("movesCash"));
  EXPECT_FALSE(df::_moving_cash(no_currency, line).raw.contains("movesCash"));
  EXPECT_FALSE(df::_moving_cash(kept, plain_line).raw.contains("movesCash"));
}

// A paired trade, its covered fee line, a dividend and an unpaired GBP trade of an instrument the
// blotter quotes in GBp.
TEST(DegiroMerge, AccountFixture) {
  const auto statement = fixture("account_statement.csv");
  const auto blotter = fixture("account_transactions.csv");
  const auto envelope = df::encode({{"statement", "Account.csv", statement}, {"transactions", "Transactions.csv", blotter}});
  const std::vector<broker_test::Want> want = {
      {"2024-01-02", "trade", "NL0000000001", "ACME NV", 10, -123.4, "EUR", 12.34,
       R"({"degiroBookkeeping": false, "movesCash": true})", -125.4, -2},
      {"2024-01-03", "trade", "GB0000000001", "UK PLC", 100, -25000, "GBp", 250,
       R"({"degiroDesc": "Koop 100 @ 250 GBX", "degiroIsin": "GB0000000001", "movesCash": true})"},
      {"2024-01-05", "dividend", "US0000000001", "US CORP", 0, 10, "USD", {},
       R"({"degiroDesc": "Dividend", "degiroIsin": "US0000000001"})"},
      {"2024-01-10", "trade", "GB0000000001", "UK PLC", 50, -13000, "GBp", 260, R"({"degiroBookkeeping": false})", -153,
       -3},
  };
  broker_test::expect_records(df::parse(envelope, "acct"), want, "acct", "degiro");

  // The statement reader hands envelopes to the merge once it is installed.
  df::install();
  broker_test::expect_records(app::parsers::parse_degiro(envelope, "acct"), want, "acct", "degiro");
  broker_test::expect_records(app::parsers::parse_degiro("\xEF\xBB\xBF" + envelope, "acct"), want, "acct", "degiro");

  // One part alone: the statement's records by day, or the blotter's without movesCash.
  const auto only_statement = df::parse(df::encode({{"statement", "A", statement}}), "acct");
  ASSERT_EQ(only_statement.size(), 4u);
  EXPECT_EQ(only_statement[1].raw.value("fee", false), true);
  EXPECT_EQ(only_statement[2].currency, "GBP");
  const auto only_blotter = df::parse(df::encode({{"transactions", "B", blotter}}), "acct");
  ASSERT_EQ(only_blotter.size(), 2u);
  for (const auto& t : only_blotter) EXPECT_FALSE(t.raw.contains("movesCash"));

  // Ids: each file's own, merged or not; a plain file gives its own.
  const auto st_ids = df::_read({"statement", "", statement})->ids;
  const auto bl_ids = df::_read({"transactions", "", blotter})->ids;
  std::set<std::string> all(st_ids.begin(), st_ids.end());
  all.insert(bl_ids.begin(), bl_ids.end());
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(df::file_ids(envelope), all);
  EXPECT_EQ(df::file_ids(blotter, "Transactions.csv"), std::set<std::string>(bl_ids.begin(), bl_ids.end()));
}

TEST(DegiroMerge, DayOrderAndOverlappingFiles) {
  using degiro_test::STATEMENT_HEADER;
  using degiro_test::BLOTTER_HEADER;
  // On one day an unpaired dividend comes before a blotter trade; the second statement export
  // overlaps the first, and its repeated dividend (the second of that day) stays.
  const std::string first = STATEMENT_HEADER + degiro_test::st_dividend("04-01-2024", "1,00");
  const std::string second = STATEMENT_HEADER + degiro_test::st_dividend("04-01-2024", "1,00") +
                             degiro_test::st_dividend("04-01-2024", "1,00");
  const std::string trades = BLOTTER_HEADER + degiro_test::bl_buy("04-01-2024", "NL0000000009", "1", "1,00", "-1,00", "z-1");
  const auto got = df::parse(df::encode({{"", "", trades}, {"", "", first}, {"", "", second}}), "acct");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, "dividend");
  EXPECT_EQ(got[1].kind, "dividend");
  EXPECT_EQ(got[2].kind, "trade");
}

TEST(DegiroMerge, EntryPointFailures) {
  EXPECT_EQ(broker_test::refusal([] { df::parse(degiro_test::STATEMENT_HEADER, "acct"); }),
            "not a DEGIRO account envelope");
  EXPECT_EQ(broker_test::refusal([] { df::file_ids("#qv-degiro/1\n{\"files\": []}"); }),
            "a DEGIRO account envelope with no files");
  // A file the statement reader refuses fails the whole parse.
  const std::string unreadable = degiro_test::STATEMENT_HEADER + "2024-01-05,,,,,x,,EUR,1,EUR,,\n";
  EXPECT_NE(broker_test::refusal([&] { df::parse(df::encode({{"", "", unreadable}}), "acct"); }), "");
}

}  // namespace
