// Rows and external ids: the exact texts that are stored and hashed, the round trip through the
// database, and the writers' owner filter.
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "app/compat/hashing.hpp"
#include "app/compat/json.hpp"
#include "app/parsers/row_id.hpp"
#include "app/store/ports.hpp"
#include "ledger/ledger_fixture.hpp"

namespace ledgertest {
namespace {

using namespace app::txstore;

TEST(LedgerRowsTest, ExternalIdsAreNumberedPerCallAndMatchTheKeyText) {
  Transaction t = tx("2024-01-05", "xtb", "trade", "IE00B5BMR087", 4, -398);
  t.price = 99.5;
  t.currency = "USD";
  t.amount_eur = -366.25;
  EXPECT_EQ(app::parsers::row_text(t), "xtb|2024-01-05|trade|IE00B5BMR087|4.0|99.5|-398.0|USD|-366.25");
  const std::string digest = app::compat::hashing::sha1_hex(app::parsers::row_text(t));

  // Name, label, fee and raw take no part: these are repeats of one key.
  Transaction same = t;
  same.name = "other";
  same.source = "other";
  same.fee_eur = -1;
  same.raw["x"] = 1;
  const Txs txs{t, same, t, tx("2024-01-06", "xtb", "trade", "X", 1)};
  const auto rows = row_values("o", 9, txs);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].external_id, digest);
  EXPECT_EQ(rows[1].external_id, digest + "#2");
  EXPECT_EQ(rows[2].external_id, digest + "#3");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(rows[i].source_id, 9);
    EXPECT_EQ(rows[i].owner_sid, "o");
  }
  // A second call numbers afresh, and the ids alone agree entry by entry.
  const auto again = row_values("p", 1, txs);
  const auto ids = external_ids_for(txs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(again[i].external_id, rows[i].external_id);
    EXPECT_EQ(ids[i], rows[i].external_id);
  }
}

TEST(LedgerRowsTest, RawTextIsTheStoredJsonForm) {
  Json raw = Json::object();
  raw["z"] = "\u00fc/\n";
  raw["a"] = 1.0;
  raw["n"] = std::nan("");
  raw["i"] = -std::numeric_limits<double>::infinity();
  raw["k"] = Json::array({3, true, nullptr, 1e-05});
  EXPECT_EQ(raw_text(raw), R"({"z": "\u00fc/\n", "a": 1.0, "n": NaN, "i": -Infinity, "k": [3, true, null, 1e-05]})");
  EXPECT_EQ(raw_text(Json::object()), "{}");
}

TEST(LedgerRowsTest, StoredRowsWithBadDayOrRawFailTheWholeRead) {
  std::vector<StoredRow> rows = row_values("o", 1, {tx("2024-01-05", "b", "trade", "K", 1)});
  rows[0].date = "2024-02-30";
  EXPECT_THROW(transactions_from_rows(rows), std::invalid_argument);
  rows = row_values("o", 1, {tx("2024-01-05", "b", "trade", "K", 1)});
  rows[0].raw = "";
  EXPECT_ANY_THROW(transactions_from_rows(rows));
}

class LedgerDbTest : public LedgerTest {};

// Records with every kind of field, absent values and raw words written by the stored form.
Txs sample_records() {
  Transaction a = tx("2024-03-01", "xtb", "trade", "IE00B5BMR087", 10, -1000.5,
                     Json{{"orderId", "A1"}, {"n\u00e9", "x"}});
  a.price = 100.05;
  a.amount_eur = -920.25;
  a.fee_eur = -1.5;
  a.name = "Fund \u00e9";
  Transaction b = tx("1999-12-31", "xtb", "cash", "", 0, std::nullopt);
  b.raw["bad"] = std::numeric_limits<double>::infinity();
  b.raw["nan"] = std::nan("");
  Transaction c = a;  // a repeat
  return {a, b, c};
}

void expect_same(const Txs& got, const Txs& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].date, want[i].date) << i;
    EXPECT_EQ(got[i].amount, want[i].amount) << i;
    EXPECT_EQ(got[i].currency, want[i].currency) << i;
    EXPECT_EQ(got[i].fee_eur, want[i].fee_eur) << i;
    EXPECT_EQ(got[i].name, want[i].name) << i;
    // NaN never equals itself: compare the stored text of raw instead.
    EXPECT_EQ(raw_text(got[i].raw), raw_text(want[i].raw)) << i;
  }
}

TEST_F(LedgerDbTest, RoundTripReplaceAndRollbackInTheCallersSession) {
  const auto id = add_source("alice", "XTB", "ai-import", "[]");
  const Txs txs = sample_records();
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", id, txs); });
  auto read = [&] {
    return app::db::with_session([&](app::db::Session& s) {
      return transactions_from_rows(s.query("SELECT * FROM transactions WHERE source_id = ? ORDER BY seq", {id}));
    });
  };
  expect_same(read(), txs);
  const auto ids_before = external_ids_by_label("alice").at("XTB");
  EXPECT_EQ(ids_before.size(), 3u);

  // The same parse again keeps the ids; a failed caller scope restores the earlier rows.
  app::db::with_session([&](app::db::Session& s) { replace_for_source(s, "alice", id, txs); });
  EXPECT_EQ(external_ids_by_label("alice").at("XTB"), ids_before);
  EXPECT_THROW(app::db::with_session([&](app::db::Session& s) {
                 replace_for_source(s, "alice", id, {});
                 throw std::runtime_error("caller failed");
               }),
               std::runtime_error);
  expect_same(read(), txs);

  // Writing the same rows twice breaks the per-source uniqueness and rolls the call's scope back.
  EXPECT_ANY_THROW(app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", id, txs); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {id}), 3);

  // An empty replace leaves the source without rows.
  app::db::with_session([&](app::db::Session& s) { replace_for_source(s, "alice", id, {}); });
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ?", {id}), 0);
}

// Records that vary every field the stored texts are derived from: days at every width of year,
// numbers whose shortest text is long or exponential, absent values, non-ASCII and escaped text,
// raw maps with the NaN/Infinity words, and repeats interleaved with other rows.
Txs varied_records() {
  const double numbers[] = {0.1 + 0.2, 1e-05, -0.0, 1e16, 12345678901234567.0, 100.05, 7, -2.5e-07};
  const char* days[] = {"0001-01-01", "0999-12-31", "1999-12-31", "2024-02-29", "9999-12-31"};
  const char* texts[] = {"", "plain", "\u00e9t\u00e9 \"q\" \\ / \t", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a|b",
                         "\x7F\x01", "\xFF bad"};
  Txs out;
  for (int i = 0; i < 240; ++i) {
    const int n = i % 60;  // rows 60 apart repeat one another
    Transaction t = tx(days[n % 5], n % 7 == 0 ? "" : "broker" + std::to_string(n % 3), n % 2 ? "trade" : "cash",
                       texts[n % 8], numbers[n % 8]);
    if (n % 3) t.amount = numbers[(n + 1) % 8];
    if (n % 4) t.price = numbers[(n + 2) % 8];
    if (n % 5) t.amount_eur = numbers[(n + 3) % 8];
    if (n % 6) t.fee_eur = numbers[(n + 4) % 8];
    if (n % 2) t.currency = n % 4 == 1 ? "" : "EUR";
    t.source = texts[(n + 1) % 8];
    t.name = texts[(n + 2) % 8];
    if (n % 9 == 0) t.raw["nan"] = std::nan("");
    if (n % 9 == 1) t.raw["inf"] = -std::numeric_limits<double>::infinity();
    t.raw["orderId"] = std::to_string(n);
    t.raw[texts[(n + 3) % 8]] = numbers[n % 8];
    t.raw["flag"] = n % 2 == 0;
    if (n % 10 == 0) t.raw["list"] = Json::array({1, "x", nullptr});
    out.push_back(std::move(t));
  }
  return out;
}

// The stored texts as first defined, computed here without the ledger's row builder.
struct Expected {
  std::string date, raw, external_id;
};
std::vector<Expected> expected_texts(const Txs& txs) {
  std::vector<Expected> out;
  std::map<std::string, int> seen;
  for (const auto& t : txs) {
    char day[32];
    std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(t.date.year()),
                  static_cast<unsigned>(t.date.month()), static_cast<unsigned>(t.date.day()));
    const std::string digest = app::compat::hashing::sha1_hex(app::parsers::row_text(t));
    const int n = ++seen[digest];
    out.push_back({day, app::compat::json::dumps(t.raw), n == 1 ? digest : digest + "#" + std::to_string(n)});
  }
  return out;
}

TEST_F(LedgerDbTest, StoredColumnsMatchTheirDefinitionOnVariedRecords) {
  const Txs txs = varied_records();
  const auto want = expected_texts(txs);
  const auto id = add_source("alice", "XTB", "ai-import", "[]");
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", id, txs); });
  const auto stored = app::db::with_session([&](app::db::Session& s) {
    return s.query("SELECT * FROM transactions WHERE source_id = ? ORDER BY id", {id});
  });
  const auto built = row_values("alice", id, txs);
  ASSERT_EQ(stored.size(), txs.size());
  ASSERT_EQ(built.size(), txs.size());
  EXPECT_EQ(want[60].external_id, want[0].external_id + "#2");
  EXPECT_EQ(want[180].external_id, want[0].external_id + "#4");
  for (std::size_t i = 0; i < txs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& t = txs[i];
    const auto& row = stored[i];
    const auto& r = built[i];
    EXPECT_EQ(row.get<std::int64_t>("seq"), static_cast<std::int64_t>(i));
    EXPECT_EQ(r.seq, static_cast<std::int64_t>(i));
    EXPECT_EQ(row.get<std::string>("owner_sid"), "alice");
    EXPECT_EQ(r.owner_sid, "alice");
    EXPECT_EQ(row.get<std::int64_t>("source_id"), id);
    EXPECT_EQ(r.source_id, id);
    EXPECT_EQ(row.get<std::string>("date"), want[i].date);
    EXPECT_EQ(r.date, want[i].date);
    EXPECT_EQ(row.get<std::string>("raw"), want[i].raw);
    EXPECT_EQ(r.raw, want[i].raw);
    EXPECT_EQ(row.get<std::string>("external_id"), want[i].external_id);
    EXPECT_EQ(r.external_id, want[i].external_id);
    for (const auto& [column, text] : {std::pair<const char*, const std::string*>{"source", &t.source},
                                       {"broker", &t.broker},
                                       {"kind", &t.kind},
                                       {"instrument_key", &t.instrument_key},
                                       {"name", &t.name}})
      EXPECT_EQ(row.get<std::string>(column), *text) << column;
    EXPECT_EQ(row.get<std::optional<std::string>>("currency"), t.currency);
    EXPECT_EQ(r.currency, t.currency);
    EXPECT_EQ(row.get<double>("quantity"), t.quantity);
    for (const auto& [column, value] : {std::pair<const char*, std::optional<double>>{"amount", t.amount},
                                        {"price", t.price},
                                        {"amount_eur", t.amount_eur},
                                        {"fee_eur", t.fee_eur}})
      EXPECT_EQ(row.get<std::optional<double>>(column), value) << column;
    EXPECT_EQ(r.amount, t.amount);
    EXPECT_EQ(r.price, t.price);
    EXPECT_EQ(r.amount_eur, t.amount_eur);
    EXPECT_EQ(r.fee_eur, t.fee_eur);
    EXPECT_EQ(r.source, t.source);
    EXPECT_EQ(r.name, t.name);
  }
  // The ids alone agree with the stored ones.
  const auto ids = external_ids_for(txs);
  for (std::size_t i = 0; i < txs.size(); ++i) EXPECT_EQ(ids[i], want[i].external_id) << i;
}

TEST_F(LedgerDbTest, OneOwnerCannotTouchAnothersRows) {
  const auto mine = add_source("alice", "XTB", "ai-import", "[]");
  const auto txs = sample_records();
  app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", mine, txs); });
  EXPECT_THROW(app::db::with_session([&](app::db::Session& s) { replace_for_source(s, "mallory", mine, {}); }),
               ForeignSource);
  EXPECT_THROW(app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "mallory", mine, txs); }),
               ForeignSource);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE source_id = ? AND owner_sid = 'alice'", {mine}), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE owner_sid = 'mallory'"), 0);
  // Reads filter by owner too.
  EXPECT_TRUE(load_for_sources("mallory", {mine}).empty());
  EXPECT_EQ(load_for_sources("alice", {mine}).size(), 3u);
}

// The store's writer keeps what it stored for the first read, which must give exactly the records
// that reading the rows back gives; a kept parse whose rows changed is not used.
TEST_F(LedgerDbTest, TheFirstReadAfterAnUploadTakesTheKeptRecordsAsTheRowsReadBack) {
  const Txs txs = varied_records();
  const auto id = add_source("alice", "XTB", "ai-import", "[]");
  const auto ledger = store_ledger();
  auto write = [&](std::int64_t source) {
    app::db::with_session([&](app::db::Session& s) { ledger.insert_for_source(s, "alice", source, store_batch(txs)); });
  };
  write(id);
  const auto kept = load_for_sources_grouped("alice", {id});
  const auto read = load_for_sources_grouped("alice", {id});  // taken once: this one reads the rows
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(read.size(), 1u);
  const Txs& a = kept[0].second;
  const Txs& b = read[0].second;
  ASSERT_EQ(a.size(), txs.size());
  ASSERT_EQ(b.size(), txs.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].date, b[i].date);
    EXPECT_EQ(a[i].source, b[i].source);
    EXPECT_EQ(a[i].broker, b[i].broker);
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_EQ(a[i].instrument_key, b[i].instrument_key);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].currency, b[i].currency);
    EXPECT_EQ(raw_text(a[i].raw), raw_text(b[i].raw));
    // Bit for bit: a negative zero reads back as zero.
    auto same = [](std::optional<double> x, std::optional<double> y) {
      return x.has_value() == y.has_value() && (!x || (*x == *y && std::signbit(*x) == std::signbit(*y)));
    };
    EXPECT_TRUE(same(a[i].quantity, b[i].quantity));
    EXPECT_TRUE(same(a[i].amount, b[i].amount));
    EXPECT_TRUE(same(a[i].amount_eur, b[i].amount_eur));
    EXPECT_TRUE(same(a[i].price, b[i].price));
    EXPECT_TRUE(same(a[i].fee_eur, b[i].fee_eur));
  }

  // Rows removed behind the keeping's back: the kept records no longer stand for them.
  const auto other = add_source("alice", "XTB_2", "ai-import", "[]");
  write(other);
  exec("DELETE FROM transactions WHERE source_id = ? AND seq >= 10", {other});
  const auto after = load_for_sources_grouped("alice", {other});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].second.size(), 10u);
}

TEST_F(LedgerDbTest, AnEmptyInsertIssuesNothingEvenForAForeignSource) {
  EXPECT_NO_THROW(app::db::with_session([&](app::db::Session& s) { insert_for_source(s, "alice", 12345, {}); }));
}

}  // namespace
}  // namespace ledgertest
