// The build's import warnings on small literal ledgers: the correction markers the parsers and the
// implied openings leave on rows, the statements' skipped rows and export windows, and the coverage
// of each account against a live connection of the same broker.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace enginetest {
namespace {

// A row that only carries markers: no instrument, no cash.
Transaction& marked(Ledger& l, const std::string& label, const char* day, const std::string& name, double qty,
                    Json raw) {
  Transaction& t = l.add(label, day, "transfer");
  t.name = name;
  t.quantity = qty;
  t.raw = std::move(raw);
  return t;
}

TEST_F(EngineTest, CorrectionMarkersSkippedRowsAndExportWindowsBecomeOneWarningPerAccount) {
  // K: broker openings (two dated by the coverage floor on one day, one reported), a shortfall that
  // is also marked an opening, and two closings of which only one is beyond the tolerance.
  marked(ledger, "K", "2024-06-03", "Bitcoin", 0.5, {{"opening", true}, {"brokerage", "Kraken"}, {"dated", "coverage-floor"}});
  marked(ledger, "K", "2024-06-03", "Ether", 2, {{"opening", true}, {"brokerage", "Kraken"}, {"dated", "coverage-floor"}});
  marked(ledger, "K", "2024-06-05", "Solana", 10, {{"opening", true}, {"brokerage", "Kraken"}});
  marked(ledger, "K", "2024-06-06", "Polkadot", 3, {{"shortfall", true}, {"opening", true}, {"shortFrom", "2024-06-07"}});
  marked(ledger, "K", "2024-06-10", "Ether", -0.0000005, {{"closing", true}});
  marked(ledger, "K", "2024-06-11", "Solana", -2, {{"closing", true}, {"shortfallOffset", 1.99}});
  // C: an implied cash opening row as the cash step writes it.
  auto& open = ledger.cash("C", "2024-06-04", 1234.5, "EUR");
  open.raw = Json{{"opening", true}, {"synthetic", "opening_cash"}};
  // S: two skip records (the later one wins), with every kind of part, advice and a window that
  // starts after the other accounts already reach back.
  marked(ledger, "S", "2024-06-05", "", 0, {{"importSkips", {{"dates", 7}}}});
  marked(ledger, "S", "2024-06-06", "", 0,
         {{"importSkips",
           {{"dates", 2},
            {"types", {{"Zeta", 1}, {"Alpha", 3}}},
            {"cells", 1},
            {"notes", {"1 row of a closed sub-account", ""}},
            {"advice", {"Export the ledger view instead."}},
            {"window", {{"from", "2024-06-04"}, {"to", "2024-06-30"}, {"days", 27}, {"hint", "  Export a longer range. "}}}}}});
  // V: advice alone, and an empty window.
  marked(ledger, "V", "2024-06-07", "", 0, {{"importSkips", {{"advice", {"Use the CSV export."}}, {"window", Json::object()}}}});

  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  EXPECT_EQ(s->warnings->texts(),
            (std::vector<std::string>{
                "C: the export spends more than it ever shows arriving \u2014 assumed an opening cash balance of EUR "
                "1,234.50 before the export starts, so the balance never goes negative. Cash is worth its face value on "
                "every day, so the whole history moves up by that amount and by no more.",
                "K: the history sells more than it ever buys \u2014 credited Polkadot (3 from 2024-06-07) before the "
                "history starts so the running quantity never goes negative. Those units were acquired beyond the "
                "source's reach, so their cost is unknown and any gain realised against them is overstated.",
                "K: the export starts mid-history \u2014 assumed pre-existing balances for Bitcoin (0.5, from "
                "2024-06-03), Ether (2, from 2024-06-03), Solana (10); their cost is unknown, so P/L for those "
                "positions is overstated. 2 of them the history never mentions at all; those carry their date above, "
                "and it is inferred: 2024-06-03, the day before the earliest trade this ledger reaches, because a "
                "purchase after it would have left a row. They may be years older, so their holding period and "
                "everything dated from it start too late. Upload an export that reaches further back, or add a "
                "manual lot, to date and price them.",
                "K: the history implies more than the account holds \u2014 wrote off Solana (-0.01, on 2024-06-11) to "
                "match the reported balances. Those units left by a route the import cannot see, so neither their "
                "proceeds nor the day they went is known: each is dated as early as the imported rows allow, which is "
                "the earliest it could have happened rather than the day it did.",
                "S: skipped 2 with a date it could not read and 4 of an unrecognised type (Alpha, Zeta) and 1 with a "
                "cell longer than 4,096 characters and 1 row of a closed sub-account. Everything else in the file "
                "imported normally.",
                "S: Export the ledger view instead.",
                "S: this export was made over 2024-06-04 \u2013 2024-06-30 (27 days), and nothing outside that window "
                "is in the file \u2014 including the deposits and withdrawals returns are measured from. Your other "
                "accounts already reach back to 2024-06-03. Export a longer range.",
                "V: Use the CSV export.",
            }));
  // The implied cash row is reported; the broker openings and the shortfall are not implied rows.
  ASSERT_EQ(s->implied.size(), 1u);
  EXPECT_EQ(s->implied[0]->source, "C");
  EXPECT_EQ(s->index->first, D("2024-06-02"));
  EXPECT_EQ(s->hist_start, "2024-05-24");
}

TEST_F(EngineTest, StatementThatStartsLongAfterItsConnectionIsReportedWithTheMissingWindows) {
  symbols["XC:BTC"] = "BTC-USD";
  chart("BTC-USD", D("2024-01-01"), std::vector<double>(120, 40000.0));
  connect["api"] = {"connector", R"({"exchange": "kraken"})"};
  for (const char* day : {"2024-01-02", "2024-02-01"})
    ledger.trade("api", day, "XC:BTC", "Bitcoin", 0.1, -4000, "USD", 40000).broker = "kraken";
  // Coins the connection's opening balances report and no statement of the broker mentions.
  for (const char* coin : {"Polkadot", "Cardano"}) {
    Transaction& t = marked(ledger, "api", "2024-06-01", coin, 5, {{"opening", true}, {"brokerage", "Kraken"}});
    t.instrument_key = std::string("XC:") + (coin[0] == 'P' ? "DOT" : "ADA");
  }
  ledger.trade("csv", "2024-04-15", "XC:BTC", "Bitcoin", 0.1, -4000, "USD", 40000).broker = "kraken";
  ledger.cash("csv", "2024-04-14", 5000, "USD").broker = "kraken";

  auto e = engine();
  e->ensure_built();
  auto s = e->state();
  auto w = s->warnings->texts();
  ASSERT_EQ(w.size(), 3u) << ::testing::PrintToString(w);
  EXPECT_EQ(w[0],
            "api: the export starts mid-history \u2014 assumed pre-existing balances for Polkadot (5), Cardano (5); "
            "their cost is unknown, so P/L for those positions is overstated.");
  EXPECT_EQ(w[1],
            "csv: the export starts 2024-04-14 but api shows this account already moving on 2024-01-02 \u2014 2 "
            "transactions in the 3 months before the file begins. Everything earlier is reconstructed from today's "
            "balances instead of read, so those positions carry an assumed cost and an assumed acquisition date. Export "
            "the missing history and upload it as 2024-01-01 \u2192 2024-04-30 \u2014 separate files because a "
            "statement export answers at most 12 months at a time.");
  EXPECT_EQ(w[2],
            "api: Cardano, Polkadot \u2014 reported by the connection, never mentioned by csv. Earn, staking and "
            "locked balances live outside the spot account a statement export covers, so if that is where these are, "
            "no re-export will add them and the connection is the only source that reports them at all.");
  // How far each account reaches: the floor is the day before its first priced execution.
  EXPECT_EQ(s->src_coverage.dump(),
            R"([{"label":"api","kind":"connector","live":true,"firstRow":"2024-01-02","floor":"2024-01-01","firstTrade":"2024-01-02"},)"
            R"({"label":"csv","kind":"revolut","live":false,"firstRow":"2024-04-14","floor":"2024-04-14","firstTrade":"2024-04-15"}])");
}

TEST_F(EngineTest, SourceMapsCarryNoFilePath) {
  Source stored = Source::from_json(Json{{"id", 4}, {"label", "S"}, {"kind", "connector"}, {"content", "{}"},
                                         {"options", {{"a", "b"}}}, {"enabled", false}, {"path", "/etc/passwd"}});
  EXPECT_EQ(stored.to_json().dump(),
            R"({"id":4,"label":"S","kind":"connector","content":"{}","options":{"a":"b"},"enabled":false})");
  EXPECT_EQ(Source::builtin_file("F", "revolut", "/tmp/f.csv").to_json().dump(),
            R"({"label":"F","kind":"revolut","options":null,"enabled":true})");
}

}  // namespace
}  // namespace enginetest
