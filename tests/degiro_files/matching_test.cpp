#include <gtest/gtest.h>

#include <memory>

#include "account_texts.hpp"
#include "app/imports/degiro_files.hpp"

namespace {

namespace df = app::degiro_files;
using degiro_test::record;
using degiro_test::Rows;

TEST(DegiroMatching, SameOrder) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"a1-b2-c3", "a1-b2-c3", true},
      {"a1-", "a1-b2-c3", true},
      {"a1-b2-c3", "a1-b2-", true},
      {"a1-b", "a1-b2-c3", false},   // a leading piece that does not end at a separator
      {"a1-b2", "a1-b3", false},
      {"a1-", "b1-c", false},
      {"", "", false},
      {"", "a1-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(df::same_order(c.a, c.b), c.want);
    EXPECT_EQ(df::same_order(c.b, c.a), c.want);
  }
}

TEST(DegiroMatching, OrderIndexFind) {
  struct Query {
    std::string o;
    std::optional<std::string> want;
  };
  struct Case {
    const char* name;
    std::vector<std::string_view> ids;
    std::vector<Query> queries;
  };
  const Case cases[] = {
      {"cut forms of one whole id",
       {"a1-b2-c3"},
       {{"a1-", "a1-b2-c3"}, {"a1-b2-", "a1-b2-c3"}, {"a1-b2-c3", "a1-b2-c3"}, {"a1-b2", std::nullopt},
        {"a1-b2-c3-d4", std::nullopt}}},
      {"a shared cut form goes to the id indexed first",
       {"", "x-1", "x-2", "x-1"},
       {{"x-", "x-1"}, {"x-2", "x-2"}, {"x-3", std::nullopt}}},
      {"the shortest indexed cut form of a whole id",
       {"p-q-", "p-", "p-q-"},
       {{"p-q-r", "p-"}, {"p-q-", "p-q-"}, {"p-", "p-"}, {"q-", std::nullopt}}},
      {"an id ending with a separator is found whole only",
       {"k-"},
       {{"k-", "k-"}, {"k", std::nullopt}, {"k-z", "k-"}}},
      {"separators in a row",
       {"--a", "-"},
       {{"-", "-"}, {"--", "--a"}, {"--a", "--a"}, {"---", "-"}}},
      {"nothing indexed", {}, {{"", std::nullopt}, {"a-", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const df::_Orders index(c.ids);
    for (const auto& q : c.queries) {
      SCOPED_TRACE(q.o);
      const auto got = index.find(q.o);
      EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, q.want);
    }
  }
}

TEST(DegiroMatching, QuantityKey) {
  EXPECT_EQ(df::_qty(0.0), 0.0);
  EXPECT_EQ(df::_qty(1.0000004), 1.0);
  EXPECT_EQ(df::_qty(1.0000005), 1.000001);  // the double lies just above the tie
  EXPECT_EQ(df::_qty(2.0000025), 2.000002);  // and this one just below it
  EXPECT_EQ(df::_qty(-2.5000001), -2.5);
  EXPECT_EQ(df::_qty(1e300), 1e300);
}

struct Line {
  std::string day;
  std::string order;
  double qty = 10;
  std::string kind = "trade";
  std::string key = "NL1";
};

TEST(DegiroMatching, MatchTrades) {
  struct Case {
    const char* name;
    std::vector<Line> blotter, statement;
    df::TradePairs want;
  };
  const Case cases[] = {
      {"empty blotter", {}, {{"2024-01-02", ""}}, {}},
      {"empty statement", {{"2024-01-02", ""}}, {}, {}},
      {"other kinds never pair", {{"2024-01-02", "", 10, "dividend"}}, {{"2024-01-02", "", 10, "dividend"}}, {}},
      {"a trade without instrument never pairs", {{"2024-01-02", "", 10, "trade", ""}}, {{"2024-01-02", "", 10, "trade", ""}}, {}},
      {"quantities equal to six places", {{"2024-01-02", "", 1.0000001}}, {{"2024-01-02", "", 1.0}}, {{0, 0}}},
      {"quantities apart at the sixth place", {{"2024-01-02", "", 1.000001}}, {{"2024-01-02", "", 1.0}}, {}},
      {"a buy never pairs a sell", {{"2024-01-02", "", 10}}, {{"2024-01-02", "", -10}}, {}},
      {"agreeing order ids across any distance", {{"2024-01-02", "o-1"}}, {{"2024-06-30", "o-1"}}, {{0, 0}}},
      {"a cut form on the statement", {{"2024-01-02", "o-1-x"}}, {{"2024-06-30", "o-"}}, {{0, 0}}},
      {"a cut form on the blotter", {{"2024-01-02", "o-1-"}}, {{"2024-06-30", "o-1-x"}}, {{0, 0}}},
      {"three days apart", {{"2024-01-02", ""}}, {{"2024-01-05", ""}}, {{0, 0}}},
      {"four days apart", {{"2024-01-02", ""}}, {{"2024-01-06", ""}}, {}},
      {"three days back", {{"2024-01-05", ""}}, {{"2024-01-02", ""}}, {{0, 0}}},
      {"disagreeing ids on the same day", {{"2024-01-02", "o-1"}}, {{"2024-01-02", "o-2"}}, {}},
      {"an id on the statement only", {{"2024-01-02", ""}}, {{"2024-01-03", "o-1"}}, {{0, 0}}},
      {"an id on the blotter only", {{"2024-01-02", "o-1"}}, {{"2024-01-03", ""}}, {{0, 0}}},
      {"same gap: the earlier statement line",
       {{"2024-01-05", ""}},
       {{"2024-01-06", ""}, {"2024-01-04", ""}},
       {{0, 0}}},
      {"the nearer line before the earlier one",
       {{"2024-01-05", ""}},
       {{"2024-01-07", ""}, {"2024-01-05", ""}},
       {{0, 1}}},
      {"two fills of one order", {{"2024-01-02", "o-1"}, {"2024-01-02", "o-1"}},
       {{"2024-01-02", "o-1"}, {"2024-01-02", "o-1"}}, {{0, 0}, {1, 1}}},
      {"order ids before days",
       {{"2024-01-02", ""}, {"2024-03-01", "o-9"}},
       {{"2024-01-02", "o-9"}},
       {{1, 0}}},
      {"the date pass is greedy in blotter order",
       {{"2024-01-02", ""}, {"2024-01-03", ""}},
       {{"2024-01-03", ""}, {"2024-01-05", ""}},
       {{0, 0}, {1, 1}}},
      {"an unpaired id falls back to a line without one",
       {{"2024-01-02", "o-1"}},
       {{"2024-01-02", "o-2"}, {"2024-01-04", ""}},
       {{0, 1}}},
      {"a taken line is not taken again",
       {{"2024-01-02", "o-1"}, {"2024-01-02", ""}, {"2024-01-02", ""}},
       {{"2024-01-02", "o-1"}, {"2024-01-02", ""}},
       {{0, 0}, {1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows blotter, statement;
    for (const auto& l : c.blotter) blotter.add(record(l.day, l.kind, l.key, l.qty), l.order);
    for (const auto& l : c.statement) statement.add(record(l.day, l.kind, l.key, l.qty), l.order);
    EXPECT_EQ(df::match_trades(blotter.rows(), statement.rows()), c.want);
  }
}

df::ParsedPtr parsed(const std::string& part, std::vector<std::string> ids) {
  auto p = std::make_shared<df::_Parsed>();
  p->part = part;
  for (const auto& id : ids) {
    p->txs.push_back(record("2024-01-02", "trade", "NL1", 1));
    p->txs.back().name = id;
    p->orders.push_back("");
  }
  p->ids = std::move(ids);
  return p;
}

TEST(DegiroMatching, UnionOfOnePart) {
  // Overlapping exports give each row once, from the file listed first; a row one file repeats
  // ("h#2") stays as often as that file holds it.
  const std::vector<df::ParsedPtr> files = {
      parsed("statement", {"a", "h", "h#2"}),
      parsed("transactions", {"t"}),
      parsed("statement", {"h", "h#2", "h#3", "b"}),
  };
  const auto [rows, seen] = df::_union(files, "statement");
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.tx->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "h", "h#2", "h#3", "b"}));
  EXPECT_EQ(rows[1].tx, &files[0]->txs[1]);
  EXPECT_EQ(seen, (std::unordered_set<std::string_view>{"a", "h", "h#2", "h#3", "b"}));
  EXPECT_TRUE(df::_union(files, "Statement").first.empty());
}

}  // namespace
