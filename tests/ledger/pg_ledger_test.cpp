// The ledger against a real PostgreSQL server: the round trip of rows, the owner filter of the
// writers, grouped loading and re-anchoring inside one transaction. Each test runs in a schema of
// its own, migrated from scratch and dropped at the end.
#include <cmath>
#include <optional>

#include "ledger/ledger_fixture.hpp"

namespace ledgertest {
namespace {

using namespace app::txstore;

class PgLedgerTest : public LedgerTest {
 protected:
  void configure_database() override {
    const std::string url = qvtest::pg_url();
    if (url.empty()) GTEST_SKIP() << "no PostgreSQL test URL";
    schema_.emplace(url, "qv_ledger");
    app::db::configure(schema_->url());
  }
  void TearDown() override {
    if (!schema_) return;
    LedgerTest::TearDown();
    schema_.reset();
  }
  std::optional<qvtest::PgSchema> schema_;
};

TEST_F(PgLedgerTest, RoundTripOwnerFilterGroupingAndReanchor) {
  const auto id = add_source("alice", "XTB", "ai-import", "[]");
  // PostgreSQL keeps ten decimals in the numeric columns: values here stay within them.
  Transaction a = tx("2024-03-01", "xtb", "trade", "IE00B5BMR087", 10, -1000.5, Json{{"orderId", "A1"}, {"\u00e9", 1.5}});
  a.price = 100.05;
  a.amount_eur = -920.25;
  a.fee_eur = -1.5;
  Transaction b = tx("1999-12-31", "xtb", "cash", "", 0);
  b.raw["inf"] = std::numeric_limits<double>::infinity();
  const Txs txs{a, b, a};
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", id, txs); });
  const auto back = load_for_sources("alice", {id});
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], a);
  EXPECT_EQ(back[2], a);
  EXPECT_EQ(back[1].date, b.date);
  EXPECT_EQ(back[1].amount, std::nullopt);
  EXPECT_EQ(raw_text(back[1].raw), R"({"inf": Infinity})");

  EXPECT_THROW(app::db::with_session([&](app::db::Session& s) { replace_for_source(s, "mallory", id, {}); }),
               ForeignSource);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {id}), 3);

  // Re-anchoring inside a caller's transaction; a failing live source leaves the transaction usable.
  const auto bad = add_source("alice", "Bad API", "connector", "BAD");
  const auto live = add_source("alice", "API", "connector", content_of({tx("2024-05-01", "k", "trade", "XC:ETH", 2)}));
  (void)bad;
  const int first = app::db::with_session([&](app::db::Session& s) {
    s.begin_immediate();
    const int n = reanchor_live_sources(s, "alice");
    s.exec("UPDATE sources SET enabled = ? WHERE id = ?", {true, id});  // the caller's own write still works
    return n;
  });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(app::db::with_session([&](app::db::Session& s) { return reanchor_live_sources(s, "alice"); }), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {live}), 1);

  backfill_sources();
  EXPECT_EQ(count("SELECT raw_rev FROM sources WHERE id = ?", {id}), app::models::RAW_REV);
}

}  // namespace
}  // namespace ledgertest
