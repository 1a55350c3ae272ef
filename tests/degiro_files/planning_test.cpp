#include <gtest/gtest.h>

#include "account_texts.hpp"
#include "app/imports/degiro_files.hpp"

namespace {

namespace df = app::degiro_files;
using degiro_test::bl_buy;
using degiro_test::BLOTTER_HEADER;
using degiro_test::record;
using degiro_test::Rows;
using degiro_test::st_buy;
using degiro_test::st_dividend;
using degiro_test::STATEMENT_HEADER;
using Json = nlohmann::ordered_json;

// --- Account texts -------------------------------------------------------------------------------

const std::string BUY_1 = st_buy("02-01-2024", "NL0000000001", "10", "12,34", "-123,40", "ord-1");
const std::string FEE_1 = degiro_test::st_fee("02-01-2024", "-2,00", "ord-1");
const std::string BUY_3 = st_buy("08-01-2024", "NL0000000001", "5", "12,00", "-60,00", "ord-3");

// Statement: two trades, the first one's fee line and a dividend.
const std::string S1 = STATEMENT_HEADER + BUY_1 + FEE_1 + st_dividend("05-01-2024", "10,00") + BUY_3;
// The same with one more dividend, and with another dividend in place of the first.
const std::string S1_MORE = S1 + st_dividend("12-01-2024", "5,00");
const std::string S1_OTHER = STATEMENT_HEADER + BUY_1 + FEE_1 + BUY_3 + st_dividend("12-01-2024", "5,00");
const std::string S1_FIRST_TRADE = STATEMENT_HEADER + BUY_1;
// A year earlier, other orders.
const std::string S_2023 = STATEMENT_HEADER + st_buy("02-01-2023", "NL0000000001", "1", "1,00", "-1,00", "old-1") +
                           st_buy("09-01-2023", "NL0000000001", "2", "1,00", "-2,00", "old-2");
// Neither a fill nor an order id.
const std::string S_DEPOSIT = STATEMENT_HEADER + degiro_test::st_deposit("03-01-2024", "100,00");

// The blotter of S1's trades.
const std::string B1 = BLOTTER_HEADER + bl_buy("02-01-2024", "NL0000000001", "10", "12,34", "-123,40", "ord-1") +
                       bl_buy("08-01-2024", "NL0000000001", "5", "12,00", "-60,00", "ord-3");
// Other orders over the same days: no account that holds S1.
const std::string B2 = BLOTTER_HEADER + bl_buy("02-01-2024", "NL0000000002", "3", "5,00", "-15,00", "x-1") +
                       bl_buy("08-01-2024", "NL0000000002", "4", "5,00", "-20,00", "x-2");
// A year earlier: nothing in common with S1, and nothing against it.
const std::string B3 = BLOTTER_HEADER + bl_buy("02-01-2023", "NL0000000002", "3", "5,00", "-15,00", "y-1") +
                       bl_buy("08-01-2023", "NL0000000002", "4", "5,00", "-20,00", "y-2");

Json source(const std::string& label, const std::string& content, std::optional<std::string> filename = {}) {
  Json s = {{"id", 1}, {"label", label}, {"kind", "degiro"}, {"enabled", true}};
  s["filename"] = filename ? Json(*filename) : Json(nullptr);
  s["content"] = content;
  return s;
}

std::string counts(const std::string& part, const std::string& file, int rows, const std::string& middle,
                   const std::string& into, const std::string& parts) {
  return R"({"part": ")" + part + R"(", "file": ")" + file + R"(", "rows": )" + std::to_string(rows) + ", " + middle +
         R"(, "into": ")" + into + R"(", "accountParts": )" + parts + "}";
}
const std::string BOTH = R"(["transactions", "statement"])";
const std::string ZERO_ADDED = R"("trades": 0, "cash": 0, "dividends": 0, "taxes": 0, "fees": 0)";

std::string apart(const std::string& file, const std::string& from, const std::string& reason) {
  return R"({"part": "transactions", "file": ")" + file + R"(", "separateFrom": ")" + from + R"(", "reason": ")" +
         reason + R"("})";
}

TEST(DegiroJoin, PlanJoin) {
  enum class Want { Nothing, Join, Separate };
  struct Case {
    const char* name;
    std::string upload, filename;
    std::vector<Json> targets;
    bool confirmed;
    Want want;
    std::string label, summary;
    std::vector<std::pair<std::string, std::string>> files;  // of a Join's envelope: name, text
  };
  const auto statement_account = source("acct", S1, "Account.csv");
  const auto both_parts = source("both", df::encode({{"statement", "Account.csv", S1}, {"transactions", "T.csv", B1}}));
  const Case cases[] = {
      {"an uploaded envelope", df::encode({{"transactions", "T.csv", B1}}), "T.csv", {statement_account}, false,
       Want::Nothing},
      {"no targets", B1, "T.csv", {}, false, Want::Nothing},
      {"a blotter joins a statement account", B1, "Transactions.csv", {statement_account}, false, Want::Join, "acct",
       counts("transactions", "Transactions.csv", 2, R"("already": 0, "matched": 2, "matchedFees": 0, )" + ZERO_ADDED,
              "acct", BOTH),
       {{"Account.csv", S1}, {"Transactions.csv", B1}}},
      {"into a plain statement stored without a file name", B1, "Transactions.csv", {source("acct", S1, "")}, false,
       Want::Join, "acct",
       counts("transactions", "Transactions.csv", 2, R"("already": 0, "matched": 2, "matchedFees": 0, )" + ZERO_ADDED,
              "acct", BOTH),
       {{"degiro.csv", S1}, {"Transactions.csv", B1}}},
      {"a statement joins a blotter account, its fee line covered", S1, "Account.csv",
       {source("acct", B1, "Transactions.csv")}, false, Want::Join, "acct",
       counts("statement", "Account.csv", 4,
              R"("already": 0, "matched": 2, "matchedFees": 1, "trades": 0, "cash": 0, "dividends": 1, "taxes": 0, "fees": 0)",
              "acct", BOTH),
       {{"Transactions.csv", B1}, {"Account.csv", S1}}},
      {"a statement holding every stored row replaces the stored one", S1_MORE, "Account2.csv", {statement_account},
       false, Want::Join, "acct",
       counts("statement", "Account2.csv", 5,
              R"("already": 4, "matched": 0, "matchedFees": 0, "trades": 0, "cash": 0, "dividends": 1, "taxes": 0, "fees": 0)",
              "acct", R"(["statement"])"),
       {{"Account2.csv", S1_MORE}}},
      {"a stored statement with a row the upload lacks stays", S1_OTHER, "Account2.csv", {statement_account}, false,
       Want::Join, "acct",
       counts("statement", "Account2.csv", 4,
              R"("already": 3, "matched": 0, "matchedFees": 0, "trades": 0, "cash": 0, "dividends": 1, "taxes": 0, "fees": 0)",
              "acct", R"(["statement"])"),
       {{"Account.csv", S1}, {"Account2.csv", S1_OTHER}}},
      {"the same file again", S1, "Account.csv", {statement_account}, false, Want::Join, "acct",
       counts("statement", "Account.csv", 4, R"("already": 4, "matched": 0, "matchedFees": 0, )" + ZERO_ADDED, "acct",
              R"(["statement"])"),
       {{"Account.csv", S1}}},
      {"the same file without fills or order ids", S_DEPOSIT, "D.csv", {source("acct", S_DEPOSIT)}, false,
       Want::Nothing},
      {"a target without the part before one with it", B1, "T.csv", {both_parts, source("stmt", S1, "Account.csv")},
       false, Want::Join, "stmt",
       counts("transactions", "T.csv", 2, R"("already": 0, "matched": 2, "matchedFees": 0, )" + ZERO_ADDED, "stmt", BOTH),
       {{"Account.csv", S1}, {"T.csv", B1}}},
      {"greater proof wins", B1, "T.csv", {source("small", S1_FIRST_TRADE, "S.csv"), source("full", S1, "F.csv")},
       false, Want::Join, "full",
       counts("transactions", "T.csv", 2, R"("already": 0, "matched": 2, "matchedFees": 0, )" + ZERO_ADDED, "full", BOTH),
       {{"F.csv", S1}, {"T.csv", B1}}},
      {"the earlier of equals", B1, "T.csv", {source("a", S1, "A.csv"), source("b", S1, "B.csv")}, false, Want::Join,
       "a",
       counts("transactions", "T.csv", 2, R"("already": 0, "matched": 2, "matchedFees": 0, )" + ZERO_ADDED, "a", BOTH),
       {{"A.csv", S1}, {"T.csv", B1}}},
      {"no evidence, then a contradiction", B2, "B2.csv", {source("old", S_2023), source("acct", S1)}, false,
       Want::Separate, "acct", apart("B2.csv", "acct", "no-common-trades")},
      {"a contradiction, then no evidence", B2, "B2.csv", {source("acct", S1), source("old", S_2023)}, false,
       Want::Separate, "acct", apart("B2.csv", "acct", "no-common-trades")},
      {"two without evidence", B2, "B2.csv", {source("old", S_2023), source("old2", S_2023)}, false, Want::Separate,
       "old", apart("B2.csv", "old", "no-evidence")},
      {"two contradictions", B2, "B2.csv", {source("acct", S1), source("acct2", S1)}, false, Want::Separate, "acct",
       apart("B2.csv", "acct", "no-common-trades")},
      {"targets holding the part are passed over in silence", B2, "B2.csv",
       {source("env", df::encode({{"", "A.csv", S1}, {"", "T.csv", B1}})), source("blot", B3)}, false, Want::Nothing},
      {"confirmed: a target without the part and without proof", B3, "B3.csv", {statement_account}, true, Want::Join,
       "acct",
       counts("transactions", "B3.csv", 2,
              R"("already": 0, "matched": 0, "matchedFees": 0, "trades": 2, "cash": 0, "dividends": 0, "taxes": 0, "fees": 0)",
              "acct", BOTH),
       {{"Account.csv", S1}, {"B3.csv", B3}}},
      {"confirmed never joins a contradiction", B2, "B2.csv", {statement_account}, true, Want::Separate, "acct",
       apart("B2.csv", "acct", "no-common-trades")},
      {"confirmed: a target holding the part without proof", B3, "B3.csv", {source("blot", B1)}, true, Want::Nothing},
      {"an undecodable target alone", B1, "T.csv", {source("broken", "#qv-degiro/1\n{}")}, false, Want::Nothing},
      {"an undecodable target beside a sound one", B1, "T.csv", {source("broken", "#qv-degiro/1\n{}"), statement_account},
       false, Want::Join, "acct",
       counts("transactions", "T.csv", 2, R"("already": 0, "matched": 2, "matchedFees": 0, )" + ZERO_ADDED, "acct", BOTH),
       {{"Account.csv", S1}, {"T.csv", B1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = df::plan_join(c.upload, c.filename, c.targets, c.confirmed);
    switch (c.want) {
      case Want::Nothing:
        EXPECT_TRUE(std::holds_alternative<std::monostate>(plan));
        break;
      case Want::Separate: {
        ASSERT_TRUE(std::holds_alternative<df::Separate>(plan));
        const auto& s = std::get<df::Separate>(plan);
        EXPECT_EQ(s.label, c.label);
        EXPECT_EQ(s.summary.dump(), Json::parse(c.summary).dump());
        break;
      }
      case Want::Join: {
        ASSERT_TRUE(std::holds_alternative<df::Join>(plan));
        const auto& j = std::get<df::Join>(plan);
        EXPECT_EQ(j.label, c.label);
        EXPECT_EQ(j.summary.dump(), Json::parse(c.summary).dump());
        int sum = 0;
        for (const char* k : {"already", "matched", "matchedFees", "trades", "cash", "dividends", "taxes", "fees"})
          sum += j.summary[k].get<int>();
        EXPECT_EQ(sum, j.summary["rows"].get<int>());
        const auto files = df::decode(j.content);
        ASSERT_EQ(files.size(), c.files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
          EXPECT_EQ(files[i].name, c.files[i].first);
          EXPECT_TRUE(files[i].text == c.files[i].second) << "file " << i;
        }
        break;
      }
    }
  }
}

TEST(DegiroJoin, TargetsOf) {
  auto with = [](const char* key, Json v) {
    Json s = source("acct", S1);
    if (v.is_discarded()) s.erase(key);
    else s[key] = std::move(v);
    return s;
  };
  const Json gone(Json::value_t::discarded);
  const std::vector<Json> sources = {
      with("kind", "DEGIRO"),          with("kind", "degiro "), with("content", ""),
      with("content", gone),           with("label", "demo_degiro"),
      with("label", "Demo_degiro"),    with("label", gone),     source("plain", S1),
      Json{{"kind", "manual"}, {"label", "m"}, {"content", "x"}},
  };
  const auto got = df::targets_of(sources);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], sources[5]);
  EXPECT_EQ(got[1], sources[6]);
  EXPECT_EQ(got[2], sources[7]);
}

TEST(DegiroJoin, Contradicts) {
  struct F {
    const char* day;
    const char* order;
  };
  struct Case {
    const char* name;
    std::vector<F> inc, inc_alone, mine, mine_alone;
    bool want;
  };
  const std::vector<F> span = {{"2024-01-02", "m-1"}, {"2024-01-10", "m-2"}};
  const Case cases[] = {
      {"nothing incoming", {}, {{"2024-01-05", "z"}}, span, {{"2024-01-05", "z"}}, false},
      {"nothing stored", span, {{"2024-01-05", "z"}}, {}, {{"2024-01-05", "z"}}, false},
      {"all on one day", {{"2024-01-02", "a"}}, {{"2024-01-02", "a"}}, {{"2024-01-02", "m"}}, {}, false},
      {"incoming before everything stored", {{"2023-01-02", "a"}, {"2023-02-02", "b"}}, {{"2023-01-02", "a"}}, span, {},
       false},
      {"an unknown fill on the first common day", {{"2024-01-02", "a"}, {"2024-01-12", "b"}}, {{"2024-01-02", "a"}}, span,
       {}, true},
      {"an unknown fill on the last common day", {{"2024-01-01", "a"}, {"2024-01-10", "b"}}, {{"2024-01-10", "b"}}, span,
       {}, false},
      {"the other side holds the order on another day", {{"2024-01-02", "m-2"}, {"2024-01-10", "b"}},
       {{"2024-01-02", "m-2"}}, span, {}, false},
      {"the other side holds a cut form", {{"2024-01-02", "m-2-x"}, {"2024-01-10", "b"}}, {{"2024-01-02", "m-2-x"}},
       {{"2024-01-02", "m-"}, {"2024-01-10", "m-3"}}, {}, false},
      {"the other side holds an id of which it is a cut form", {{"2024-01-02", "m-"}, {"2024-01-10", "b"}},
       {{"2024-01-02", "m-"}}, span, {}, false},
      {"a cut form that is not one", {{"2024-01-02", "m-1x"}, {"2024-01-10", "b"}}, {{"2024-01-02", "m-1x"}}, span, {},
       true},
      {"only the stored side alone", {{"2024-01-01", "a"}, {"2024-01-12", "b"}}, {}, span, {{"2024-01-05", "m-9"}}, true},
      {"stored alone but known incoming", {{"2024-01-01", "m-9"}, {"2024-01-12", "b"}}, {}, span,
       {{"2024-01-05", "m-9"}}, false},
  };
  auto fills = [](const std::vector<F>& fs) {
    std::vector<df::OrderFill> out;
    for (const auto& f : fs) out.push_back({degiro_test::day(f.day), f.order});
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(df::_contradicts(fills(c.inc), fills(c.inc_alone), fills(c.mine), fills(c.mine_alone)), c.want);
  }
}

TEST(DegiroJoin, FillsAndCounts) {
  Rows rows;
  rows.add(record("2024-01-02", "trade", "NL1", 1), "o-1");
  rows.add(record("2024-01-02", "trade", "NL1", 0), "o-1");  // a fill even with no quantity
  rows.add(record("2024-01-03", "trade", "", 1), "o-2");
  rows.add(record("2024-01-03", "Trade", "NL1", 1), "o-3");
  rows.add(record("2024-01-03", "dividend", "NL1"), "o-4");
  rows.add(record("2024-01-04", "trade", "NL1", 1), "");
  rows.add(record("2024-01-01", "trade", "NL1", 2), "o-5");
  const auto got = df::_order_fills(rows.rows());
  const auto d = degiro_test::day;
  EXPECT_EQ(got, (std::vector<df::OrderFill>{{d("2024-01-02"), "o-1"}, {d("2024-01-02"), "o-1"}, {d("2024-01-01"), "o-5"}}));

  df::_Parsed inc;
  auto add = [&](const std::string& kind, Json raw) {
    auto t = record("2024-01-02", kind, "NL1");
    t.raw = std::move(raw);
    inc.txs.push_back(t);
  };
  add("trade", {{"fee", true}, {"tax", true}});
  add("dividend", {{"tax", true}});
  add("dividend", {{"tax", false}});
  add("cash", {{"fee", true}});
  add("cash", Json::object());
  add("fee", {{"fee", 1}});
  add("cash", {{"fee", true}});  // known below
  EXPECT_EQ(df::_counted(inc, {6}, 1, 0, 0).dump(),
            R"({"already":1,"matched":0,"matchedFees":0,"trades":1,"cash":1,"dividends":1,"taxes":1,"fees":2})");
}

// --- Parse cache ---------------------------------------------------------------------------------

std::string blotter_of_day(int d) {
  char day[16];
  std::snprintf(day, sizeof day, "%02d-03-2024", d);
  return BLOTTER_HEADER + bl_buy(day, "NL0000000007", "1", "1,00", "-1,00", "c-" + std::to_string(d));
}

TEST(DegiroCache, HitsEvictionAndSharing) {
  const auto first = df::_read({"transactions", "a.csv", blotter_of_day(1)});
  EXPECT_EQ(df::_read({"statement", "other name.csv", blotter_of_day(1)}), first);  // the text alone is the key
  EXPECT_EQ(first->txs.at(0).source, "degiro");
  const auto second = df::_read({"", "", blotter_of_day(2)});
  for (int d = 3; d <= 8; ++d) df::_read({"", "", blotter_of_day(d)});
  // Eight entries: reading the first again keeps it, so the ninth text evicts the second.
  EXPECT_EQ(df::_read({"", "", blotter_of_day(1)}), first);
  df::_read({"", "", blotter_of_day(9)});
  EXPECT_EQ(df::_read({"", "", blotter_of_day(1)}), first);
  EXPECT_NE(df::_read({"", "", blotter_of_day(2)}), second);
  // Nine distinct texts in a row evict the first of them.
  const auto tenth = df::_read({"", "", blotter_of_day(10)});
  for (int d = 11; d <= 18; ++d) df::_read({"", "", blotter_of_day(d)});
  EXPECT_NE(df::_read({"", "", blotter_of_day(10)}), tenth);
}

TEST(DegiroCache, FileRecordsOrdersAndIds) {
  const std::string row = bl_buy("02-01-2024", "NL0000000001", "10", "12,34", "-123,40", "r-1");
  const auto repeated = df::_read({"", "", BLOTTER_HEADER + row + row + row});
  ASSERT_EQ(repeated->ids.size(), 3u);
  const auto& h = repeated->ids[0];
  EXPECT_EQ(h.size(), 40u);
  EXPECT_EQ(repeated->ids, (std::vector<std::string>{h, h + "#2", h + "#3"}));
  EXPECT_EQ(repeated->orders, (std::vector<std::string>{"r-1", "r-1", "r-1"}));

  const auto statement = df::_parse_file({"", "", S1}, "my label");
  EXPECT_EQ(statement.part, "statement");
  EXPECT_EQ(statement.txs.at(0).source, "my label");
  EXPECT_EQ(statement.orders, (std::vector<std::string>{"ord-1", "ord-1", "", "ord-3"}));
  const auto rows = statement.rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].tx, &statement.txs[2]);
  EXPECT_EQ(rows[2].order, "");

  const auto empty = df::_read({"statement", "", ""});
  EXPECT_EQ(empty->part, "transactions");
  EXPECT_TRUE(empty->txs.empty() && empty->orders.empty() && empty->ids.empty());

  // A refused file is never stored: every read parses and refuses again.
  const std::string unreadable = STATEMENT_HEADER + "2024-01-05,,,,,x,,EUR,1,EUR,,\n";
  EXPECT_THROW(df::_read({"", "", unreadable}), std::invalid_argument);
  EXPECT_THROW(df::_read({"", "", unreadable}), std::invalid_argument);
}

}  // namespace
