// Re-anchoring of live sources and the start-up backfill, with their log lines, and the mended
// behaviour: one corrupt source or owner never stops the others (or the start-up).
#include <algorithm>

#include "app/desktop/bootstrap.hpp"
#include "app/security/keycrypt.hpp"
#include "ledger/ledger_fixture.hpp"

namespace ledgertest {
namespace {

using namespace app::txstore;
using app::models::RAW_REV;

TEST(LedgerAnchorTest, LiveSourceBroker) {
  struct Case {
    const char* kind;
    std::string content;
    const char* broker;
  };
  const Case cases[] = {
      {"connector", R"({"exchange": "ibkr_flex"})", "ibkr"},
      {"connector", R"(  {"exchange": "kraken"})", "kraken"},
      {"connector", R"({"exchange": "coinmate"})", ""},
      {"connector", R"({"exchange": "Binance"})", ""},
      {"connector", "not a token", ""},
      {"connector", "", ""},
      {"snaptrade", R"({"connection": {"brokerage": {"slug": "Kraken"}}})", "kraken"},
      {"snaptrade", R"({"connection": {"brokerage": {"slug": "interactive-brokers-flex"}}})", "ibkr"},
      {"snaptrade", R"({"connection": {"brokerage": {"slug": "ROBINHOOD"}}})", ""},
      {"snaptrade", R"({"connection": []})", ""},
      {"snaptrade", R"({"connection": "x"})", ""},
      {"snaptrade", "[1]", ""},
      {"ai-import", R"({"exchange": "kraken"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(live_source_broker(c.kind, c.content), c.broker) << c.kind << " " << c.content;
}

class LedgerReanchorTest : public LedgerTest {
 protected:
  int reanchor(const std::string& owner) {
    return app::db::with_session([&](app::db::Session& s) { return reanchor_live_sources(s, owner); });
  }
  std::vector<std::string> stored_ids(std::int64_t source) {
    std::vector<std::string> out;
    app::db::with_session([&](app::db::Session& s) {
      for (const auto& r : s.query("SELECT external_id FROM transactions WHERE source_id = ? ORDER BY seq", {source}))
        out.push_back(r.get<std::string>(0));
    });
    return out;
  }
};

TEST_F(LedgerReanchorTest, RewritesOnlyChangedShapesAndIsIdempotent) {
  const Txs file_rows{tx("2024-01-02", "kraken", "trade", "XC:BTC", 1), tx("2024-01-03", "other", "cash", "", 0, 5)};
  const auto file = add_source("alice", "Kraken csv", "ai-import", content_of(file_rows));
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", file, file_rows); });
  const std::string doc = R"([{"d": "2024-05-01", "b": "kraken", "k": "trade", "i": "XC:ETH", "q": 2.0, "a": null, "raw": {}}])";
  // The live document names its exchange; the fake reader reads the record list after it.
  const std::string live_content = doc;
  const auto live = add_source("alice", "Kraken API", "connector", live_content);
  const auto disabled = add_source("alice", "Old API", "connector", live_content, /*enabled=*/false);
  add_source("alice", "Blank API", "snaptrade", "  \n");

  // The document is not a connector document the broker can be read from: empty context, one row.
  EXPECT_EQ(reanchor("alice"), 1);
  EXPECT_EQ(stored_ids(live).size(), 1u);
  EXPECT_EQ(reanchor("alice"), 0);  // idempotent: nothing rewritten the second time
  EXPECT_TRUE(stored_ids(disabled).empty());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"info [db] re-anchored 1 live source(s) against the merged ledger"}));

  // With a reader that reads the broker, the file rows (all of them, any broker) become the context.
  set_reader("connector", [](std::string_view, std::string_view, const Txs* ctx) {
    Txs out = read_content(R"([{"d": "2024-05-01", "b": "kraken", "k": "trade", "i": "XC:ETH", "q": 2.0, "a": null, "raw": {}}])");
    if (ctx) out.insert(out.begin(), tx("2020-01-01", "live", "cash", "", 0, static_cast<double>(ctx->size())));
    return out;
  });
  exec("UPDATE sources SET raw_content = ? WHERE id = ?",
       {std::string(R"({"exchange": "kraken", "rows": 1})"), live});
  EXPECT_EQ(reanchor("alice"), 1);
  const auto after = stored_ids(live);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(reanchor("alice"), 0);
  EXPECT_EQ(stored_ids(live), after);

  // A change of the anchor file (here: disabling it) changes the context and rewrites the live rows.
  exec("UPDATE sources SET enabled = ? WHERE id = ?", {false, file});
  EXPECT_EQ(reanchor("alice"), 1);
  EXPECT_EQ(stored_ids(live).size(), 1u);
}

TEST_F(LedgerReanchorTest, ACorruptSourceIsLoggedAndSkippedTheOthersGoOn) {
  const Txs file_rows{tx("2024-01-02", "kraken", "trade", "XC:BTC", 1)};
  const auto file = add_source("alice", "Kraken csv", "ai-import", content_of(file_rows));
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", file, file_rows); });
  const std::string doc = content_of({tx("2024-05-01", "kraken", "trade", "XC:ETH", 2)});
  const auto bad = add_source("alice", "Bad API", "connector", "BAD " + doc);
  const auto anchored = add_source("alice", "Anchored API", "snaptrade", doc);
  const auto good = add_source("alice", "Good API", "connector", doc);
  // The anchored source's broker is read from its document by the aggregator slug.
  set_reader("snaptrade", [](std::string_view, std::string_view, const Txs*) -> Txs { return {}; });
  exec("UPDATE sources SET raw_content = ? WHERE id = ?",
       {std::string(R"({"connection": {"brokerage": {"slug": "KRAKEN"}}})"), anchored});
  // The anchor file's stored raw text is corrupt: its context cannot be read.
  exec("UPDATE transactions SET raw = 'not json' WHERE source_id = ?", {file});

  EXPECT_EQ(reanchor("alice"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {good}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {bad}), 0);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "warning [db] re-anchor Bad API: parse failed \u2014 unreadable statement");
  EXPECT_EQ(lines[1].rfind("warning [db] re-anchor Anchored API: skipped \u2014 ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "info [db] re-anchored 1 live source(s) against the merged ledger");
}

TEST_F(LedgerReanchorTest, EmptyParseWithContextDeletesTheRowsBothEmptyKeepsThem) {
  const Txs file_rows{tx("2024-01-02", "kraken", "trade", "XC:BTC", 1)};
  const auto file = add_source("alice", "Kraken csv", "ai-import", content_of(file_rows));
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", file, file_rows); });
  const auto live = add_source("alice", "API", "connector", R"({"exchange": "kraken"})");
  app::db::with_session([&](app::db::Session& s) {
    insert_for_source(s, "alice", live, {tx("2024-05-01", "kraken", "trade", "XC:ETH", 2)});
  });
  bool without_context_gives_rows = true;
  set_reader("connector", [&](std::string_view, std::string_view, const Txs* ctx) -> Txs {
    if (ctx || !without_context_gives_rows) return {};
    return {tx("2024-05-01", "kraken", "trade", "XC:ETH", 9)};
  });
  without_context_gives_rows = false;
  EXPECT_EQ(reanchor("alice"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {live}), 1);
  without_context_gives_rows = true;
  EXPECT_EQ(reanchor("alice"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {live}), 0);
}

TEST_F(LedgerReanchorTest, EncryptedConnectorDocumentReadsLikePlainJson) {
  auto keys = std::make_unique<qvtest::TempDir>();
  setenv("MARKET_CACHE_DIR", keys->path().c_str(), 1);
  unsetenv("APP_SECRET");
  app::keycrypt::detail::reset();
  const std::string token = app::keycrypt::encrypt(R"({"exchange": "coinbase"})");
  EXPECT_EQ(live_source_broker("connector", token), "coinbase");
  app::keycrypt::detail::reset();
  unsetenv("MARKET_CACHE_DIR");
}

class LedgerBackfillTest : public LedgerTest {};

TEST_F(LedgerBackfillTest, ParsesStaleAndFreshSourcesLogsAndSkipsCorruptOnes) {
  const Txs rows{tx("2024-01-02", "b", "trade", "K", 1), tx("2024-01-03", "b", "trade", "K", 2)};
  const auto stale = add_source("zed", "Stale", "ai-import", content_of(rows), true, 5);
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "zed", stale, {rows[0]}); });
  const auto fresh = add_source("alice", "Fresh", "ai-import", content_of(rows), /*enabled=*/false, RAW_REV);
  const auto empty_fresh = add_source("alice", "Empty", "ai-import", "[]");
  const auto broken = add_source("alice", "Broken", "ai-import", "BAD", true, 0);
  const auto manual = add_source("alice", "Manual", "manual", content_of(rows), true, 0);
  const auto blank = add_source("alice", "Blank", "ai-import", "  ", true, 0);
  const auto gone = add_source("alice", "Gone", "ai-import", "[]", true, 1);
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", gone, rows); });
  const auto live = add_source("bob", "API", "connector", content_of({rows[0]}));

  backfill_sources();

  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {stale}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {fresh}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {gone}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {live}), 1);
  auto rev = [&](std::int64_t id) { return count("SELECT raw_rev FROM sources WHERE id = ?", {id}); };
  EXPECT_EQ(rev(stale), RAW_REV);
  EXPECT_EQ(rev(broken), 0);
  EXPECT_EQ(rev(manual), 0);
  EXPECT_EQ(rev(blank), 0);
  EXPECT_EQ(rev(gone), 1);
  EXPECT_EQ(rev(empty_fresh), RAW_REV);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "warning [db] backfill Broken: parse failed \u2014 unreadable statement",
                             "warning [db] re-parse Gone: no rows; kept the existing ones",
                             "info [db] backfilled transactions for 3 source(s)",
                             "info [db] re-parsed 1 source(s) up to raw_rev " + std::to_string(RAW_REV),
                         }));
  // The live source was parsed without a context, then re-anchored (with its empty context: the
  // document names no broker), and nothing is left to do at the next start-up.
  lines_->clear();
  backfill_sources();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "warning [db] backfill Broken: parse failed \u2014 unreadable statement",
                             "warning [db] re-parse Gone: no rows; kept the existing ones",
                             "info [db] backfilled transactions for 1 source(s)",
                         }));
}

TEST_F(LedgerBackfillTest, ACorruptOwnerDoesNotStopTheStartUp) {
  // Alice's anchor file has a corrupt stored raw text, her live source cannot even be written;
  // Bob's stale source is still brought up to date and the slot returns normally.
  const Txs rows{tx("2024-01-02", "kraken", "trade", "XC:BTC", 1)};
  const auto file = add_source("alice", "Kraken csv", "ai-import", content_of(rows));
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", file, rows); });
  exec("UPDATE transactions SET raw = '{\"x\": NaN, ' WHERE source_id = ?", {file});
  add_source("alice", "API", "connector", R"({"exchange": "kraken"})");
  const auto bobs = add_source("bob", "Stale", "ai-import", content_of(rows), true, 2);
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "bob", bobs, rows); });

  auto keys = std::make_unique<qvtest::TempDir>();
  setenv("MARKET_CACHE_DIR", keys->path().c_str(), 1);
  setenv("QV_ALEMBIC_DIR", (qvtest::source_dir() / "backend" / "alembic").c_str(), 1);
  app::keycrypt::detail::reset();
  EXPECT_NO_THROW(app::bootstrap::init_stores());
  unsetenv("QV_ALEMBIC_DIR");
  unsetenv("MARKET_CACHE_DIR");
  app::keycrypt::detail::reset();
  EXPECT_EQ(count("SELECT raw_rev FROM sources WHERE id = ?", {bobs}), RAW_REV);
  const auto lines = log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("warning [db] re-anchor API: skipped \u2014 ", 0) == 0;
  })) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace ledgertest
