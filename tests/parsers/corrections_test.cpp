#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/parsers/corrections.hpp"

namespace {

using app::parsers::Date;
using app::parsers::Transaction;
using nlohmann::ordered_json;

Transaction row(const char* raw) {
  Transaction t;
  t.date = Date{std::chrono::year{2024}, std::chrono::March, std::chrono::day{5}};
  t.source = "Acct";
  t.raw = ordered_json::parse(raw);
  return t;
}

TEST(CorrectionNotes, SingleAndManyForms) {
  struct Case {
    const char* raw;
    const char* single;
    const char* many;
  };
  const Case cases[] = {
      {R"({"brokerage": "kraken", "synthetic": "closing_balance", "reportedUnits": 1.5, "impliedByActivities": 1.2})",
       "Kraken's API reports 1.5 units; its history implies 1.2. The rest left by a route the API cannot see — "
       "dated at the balance snapshot, the only day the import can date it by.",
       "Kraken's API reports fewer units than its history implies. The rest left by a route the API cannot see — "
       "dated at the balance snapshot, the only day the import can date it by."},
      {R"({"brokerage": "KRAKEN", "closing": true, "ledger": ["A", "", "B"], "reportedUnits": 2,
           "dated": "earliest-consistent"})",
       "KRAKEN's API reports 2 units; the API history and your A and B CSV exports together imply 0. The rest left "
       "by a route neither can see — dated as early as the records allow.",
       "KRAKEN's API reports fewer units than the API history and your A and B CSV exports together imply. The rest "
       "left by a route neither can see — dated as early as the records allow."},
      {R"({"synthetic": "history_shortfall", "shortFrom": "2024-03-05T10:00:00"})",
       "The connection sells more of this than it ever buys, from 5 Mar 2024. Missing units credited so the position "
       "never goes negative; their cost is unknown.",
       "The connection sells more of these than it ever buys, from 5 Mar 2024. Missing units credited so the "
       "positions never go negative; their cost is unknown."},
      {R"({"synthetic": "history_shortfall", "brokerage": "  ", "ledger": ["A", "B", "C"]})",
       "The connection and your A, B and C CSV exports together sell more of this than they ever buy. Missing units "
       "credited so the position never goes negative; their cost is unknown.",
       "The connection and your A, B and C CSV exports together sell more of these than they ever buy. Missing "
       "units credited so the positions never go negative; their cost is unknown."},
      {R"({"synthetic": "opening_cash", "shortFrom": "not a day"})",
       "Your Acct CSV export spends more than it ever shows arriving, from not a day. The shortfall is credited "
       "before the history starts so the balance never goes negative; where the money came from is not in the file.",
       "Your Acct CSV export spends more than these accounts ever shows arriving, from not a day. The shortfall is "
       "credited before the history starts so the balance never goes negative; where the money came from is not in "
       "the file."},
      {R"({"brokerage": "ibkr", "reportedCash": 0, "impliedByActivities": -1234.5})",
       "Ibkr's API reports 0 in cash; the imported activities imply -1,234.50. The difference is credited before "
       "the history starts.",
       "Ibkr's API's reported cash disagrees with the imported activities. The difference is credited before the "
       "history starts."},
      {R"({"synthetic": "opening_balance", "reportedCash": null, "reportedUnits": 3, "dated": "coverage-floor"})",
       "The connection reports 3 units. Its trade history never mentions this holding — trades are only known from "
       "6 Mar 2024, so the units are dated 5 Mar 2024, the last day they could have arrived unseen.",
       "The connection reports units its trade history never mentions; trades are only known from 6 Mar 2024, so "
       "they are dated 5 Mar 2024, the last day they could have arrived unseen."},
      {R"({"reportedUnits": 3, "dated": "first-row", "ledger": ["A"]})",
       "The connection reports 3 units. Neither its trade history nor your A CSV export shows them being bought, so "
       "they are dated just before this holding's first record.",
       "The connection reports units neither its trade history nor your A CSV export shows being bought, so each is "
       "dated just before that holding's first record."},
      {R"({"synthetic": "other", "reportedUnits": 0.5})",
       "The connection reports 0.5 units. Its history never mentions this holding, and the ledger records no trade "
       "at all, so they are dated before the import starts.",
       "The connection reports units its history never mentions, and the ledger records no trade at all, so they "
       "are dated before the import starts."},
      {R"({})",
       "Your Acct CSV export sells more of this than it ever buys, from 5 Mar 2024. Missing units credited so the "
       "position never goes negative; their cost is unknown.",
       "Your Acct CSV export sells more of these than it ever buys, from 5 Mar 2024. Missing units credited so the "
       "positions never go negative; their cost is unknown."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto t = row(c.raw);
    EXPECT_EQ(app::parsers::correction_note(t), c.single);
    EXPECT_EQ(app::parsers::correction_note(t, true), c.many);
  }
}

TEST(CorrectionNotes, QuantitiesDaysAndRounding) {
  struct Qty {
    double v;
    const char* text;
  };
  const Qty qtys[] = {{0.5, "0.5"},         {12.0, "12"},       {0.333333333, "0.33333333"}, {0.000000004, "0"},
                      {999.999999999, "1,000"}, {1000, "1,000.00"}, {100.25, "100.25"},      {-0.25, "-0.25"},
                      {-1234567.125, "-1,234,567.12"}};
  for (const auto& q : qtys) EXPECT_EQ(app::parsers::qty_text(q.v), q.text) << q.v;
  EXPECT_EQ(app::parsers::day_text("2024-03-05"), "5 Mar 2024");
  EXPECT_EQ(app::parsers::day_text("2024-12-25 10:00:00"), "25 Dec 2024");
  EXPECT_EQ(app::parsers::day_text("yesterday"), "yesterday");
  EXPECT_FALSE(std::signbit(app::parsers::round_to(-0.00001)));
  EXPECT_EQ(app::parsers::round_to(0.125, 2), 0.12);
  EXPECT_EQ(app::parsers::round_to(2.675, 2), 2.67);
  EXPECT_EQ(app::parsers::round_to(1.23456789), 1.2346);
}

TEST(CorrectionGroups, MergeItemsOfOneStory) {
  const auto t = row(R"({"synthetic": "history_shortfall"})");
  const auto item = [&](const char* symbol, double value) {
    ordered_json i{{"dir", "in"}, {"kind", "correction"}, {"symbol", symbol ? ordered_json(symbol) : ordered_json()},
                   {"name", symbol ? symbol : "Cash"}, {"qty", 1}, {"value", value}, {"source", "Acct"},
                   {"internal", false}, {"note", app::parsers::correction_note(t)}};
    i["_group"] = app::parsers::correction_group(t, i);
    return i;
  };
  std::vector<ordered_json> items{item("A", -30), ordered_json{{"kind", "buy"}, {"_x", 1}}, item("B", 10.004),
                                  item("C", 30)};
  auto lone = item("Z", 1);
  lone["dir"] = "out";
  lone["_group"] = app::parsers::correction_group(t, lone);
  items.push_back(lone);
  const auto out = app::parsers::group_corrections(items);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].dump(), R"({"kind":"buy","_x":1})");
  EXPECT_FALSE(out[2].contains("_group"));
  EXPECT_EQ(out[2]["symbol"], "Z");
  const auto& merged = out[0];
  EXPECT_EQ(merged["name"], "3 holdings");
  EXPECT_EQ(merged["value"].get<double>(), 10.0);
  EXPECT_EQ(merged["count"], 3);
  EXPECT_EQ(merged["note"], app::parsers::correction_note(t, true));
  EXPECT_EQ(merged["members"].dump(),
            R"([{"symbol":"A","name":"A","value":-30.0},{"symbol":"C","name":"C","value":30.0},)"
            R"({"symbol":"B","name":"B","value":10.004}])");
  for (const auto& i : items) EXPECT_FALSE(i.contains("_group"));

  std::vector<ordered_json> cash{item("A", 1), item(nullptr, 2)};
  EXPECT_EQ(app::parsers::group_corrections(cash)[0]["name"], "2 entries");
  std::vector<ordered_json> none;
  EXPECT_TRUE(app::parsers::group_corrections(none).empty());
}

}  // namespace
