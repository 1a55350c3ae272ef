// The resolver's table on PostgreSQL: the upsert, the second-precision stamps that decide the miss
// edges, the chunked bulk read and the purge. Each test runs in a schema of its own, migrated from
// scratch and dropped at the end.
#include <gtest/gtest.h>

#include <optional>


#include "instruments/instruments_fixture.hpp"

namespace instrumentstest {
namespace {

using namespace app::instruments;

class PgInstrumentsTest : public InstrumentsTest {
 protected:
  void configure_database() override {
    const std::string url = qvtest::pg_url();
    if (url.empty()) GTEST_SKIP() << "no PostgreSQL test URL";
    schema_.emplace(url, "qv_instruments");
    app::db::configure(schema_->url());
  }
  void TearDown() override {
    if (!schema_) return;
    InstrumentsTest::TearDown();
    schema_.reset();
  }
  std::optional<qvtest::PgSchema> schema_;
};

TEST_F(PgInstrumentsTest, RoundTripEdgesBulkReadAndPurge) {
  // A miss is written, then overwritten by a hit after exactly 900 s (not at 899 s).
  EXPECT_EQ(resolve("ZZZZ", "Nothing Corp"), std::nullopt);
  auto first = row("ZZZZ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->symbol, std::nullopt);
  EXPECT_EQ(first->resolved_at, std::chrono::floor<std::chrono::seconds>(clock.now()));
  quotes.set_search_hits_for("Nothing Corp", json::array({hit("NTHG", "Nothing", "NYQ")}));
  listing("NTHG", 3);
  advance_seconds(899);
  app::instruments::_clear_memory();  // judged from the table's stamp
  EXPECT_EQ(resolve("ZZZZ", "Nothing Corp"), std::nullopt);
  advance_seconds(1);
  app::instruments::_clear_memory();
  EXPECT_EQ(resolve("ZZZZ", "Nothing Corp"), "NTHG");
  auto second = row("ZZZZ");
  EXPECT_EQ(second->symbol, "NTHG");
  EXPECT_EQ(second->resolved_at - first->resolved_at, std::chrono::seconds{900});
  EXPECT_EQ(rows(), 1);

  // The bulk read, over more keys than one statement binds.
  put_row("US0378331005", Sym("ACW.DE"), 0);
  put_row("US0378331005@USD", Sym("ACWA"), 0);
  Hints many;
  for (int i = 0; i < 33000; ++i) many.emplace_back("K" + std::to_string(i), "");
  many.emplace_back("US0378331005", "USD");
  many.emplace_back("ZZZZ", std::nullopt);
  const auto got = cached_symbols(many);
  ASSERT_EQ(got.size(), many.size());
  EXPECT_EQ(got[got.size() - 2].second, "ACWA");
  EXPECT_EQ(got.back().second, "NTHG");

  put_row("RHM", Sym("RHM.F"), 0);
  put_row("XC:XBT", Sym("BTC-USD"), 0);
  EXPECT_EQ(purge_stale_overrides(), 1u);
  EXPECT_FALSE(row("RHM"));
  EXPECT_TRUE(row("XC:XBT"));
}

}  // namespace
}  // namespace instrumentstest
