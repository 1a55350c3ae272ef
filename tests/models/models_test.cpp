// Behaviour of the stored schema through the row records, on SQLite and (Pg suites) PostgreSQL:
// insert defaults, cascades, the named unique constraints, the owner purge and account ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "app/models/models.hpp"
#include "models/test_db.hpp"

namespace {

using namespace app::models;
using app::db::Session;
using qvtest::TestDb;

// Each check runs on a freshly migrated SQLite file and on a fresh PostgreSQL schema.
#define ON_BOTH_DATABASES(name)                                     \
  void name(const TestDb& db);                                      \
  TEST(Models, name) {                                              \
    auto db = TestDb::sqlite();                                     \
    db->migrate();                                                  \
    name(*db);                                                      \
  }                                                                 \
  TEST(PgModels, name) {                                            \
    auto db = TestDb::postgres();                                   \
    if (!db) GTEST_SKIP() << "no PostgreSQL test database";         \
    db->migrate();                                                  \
    name(*db);                                                      \
  }                                                                 \
  void name(const TestDb& db)

Source make_source(const std::string& owner, const std::string& label) {
  Source s;
  s.owner_sid = owner;
  s.label = label;
  s.kind = "generic";
  s.filename = label + ".csv";
  s.raw_content = "a,b\n1,2\n";
  return s;
}

Transaction make_tx(const Source& src, std::int64_t seq, double qty) {
  Transaction t;
  t.owner_sid = src.owner_sid;
  t.source_id = *src.id;
  t.seq = seq;
  t.date = "2025-01-06";
  t.source = src.label;
  t.broker = "degiro";
  t.kind = "trade";
  t.instrument_key = "IE00B5BMR087";
  t.name = "Fund";
  t.quantity = qty;
  t.amount_eur = -100.5;
  t.price = 0.1;
  t.currency = "EUR";
  return t;
}

std::int64_t count(Session& s, const std::string& sql, const app::db::Params& p = {}) {
  return s.scalar<std::int64_t>(sql, p).value_or(-1);
}

ON_BOTH_DATABASES(InsertDefaultsAndRoundTrip) {
  app::db::with_session(db.engine(), [](Session& s) {
    const auto before = utcnow();
    Source src = make_source("owner-a", "Broker");
    insert(s, src);
    ASSERT_TRUE(src.id);
    auto stored = select<Source>(s, "WHERE \"id\" = ?", {*src.id});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].enabled);
    EXPECT_EQ(stored[0].raw_rev, RAW_REV);
    ASSERT_TRUE(stored[0].uploaded_at);
    EXPECT_GE(*stored[0].uploaded_at, before);
    EXPECT_EQ(stored[0].uploaded_at, src.uploaded_at);  // microseconds survive the round trip
    EXPECT_FALSE(stored[0].options);

    std::vector<Transaction> rows{make_tx(src, 0, 0.1), make_tx(src, 1, 10)};
    rows[1].amount_eur.reset();
    rows[1].currency.reset();
    assign_external_ids(rows);
    EXPECT_EQ(insert_many(s, rows), 2u);
    auto txs = select<Transaction>(s, "WHERE \"source_id\" = ? ORDER BY \"seq\"", {*src.id});
    ASSERT_EQ(txs.size(), 2u);
    EXPECT_EQ(txs[0].quantity, 0.1);  // a floating-point number, not an exact decimal
    EXPECT_EQ(txs[0].price, 0.1);
    EXPECT_EQ(txs[0].raw, "{}");
    EXPECT_FALSE(txs[1].amount_eur);
    EXPECT_FALSE(txs[1].currency);
    EXPECT_EQ(txs[1].external_id, rows[1].external_id);

    // Table defaults act for statements that name no value for the column.
    s.exec("INSERT INTO sources (\"owner_sid\", \"label\", \"kind\", \"filename\", \"raw_content\", \"enabled\", \"uploaded_at\") "
           "VALUES ('owner-b', 'Raw', 'generic', 'f', '', ?, ?)", {true, utcnow()});
    EXPECT_EQ(count(s, "SELECT \"raw_rev\" FROM sources WHERE \"label\" = 'Raw'"), 0);
    s.exec("INSERT INTO llm_call_stats (\"hour\", \"call_type\", \"model\", \"calls\", \"in_tokens\", \"cached_tokens\", "
           "\"cache_write_tokens\", \"out_tokens\", \"cost_usd\") VALUES ('2025-01-06T10', 'chat', 'm', 1, 2, 0, 0, 3, 0.5)");
    auto stat = select<LlmCallStat>(s);
    ASSERT_EQ(stat.size(), 1u);
    EXPECT_EQ(stat[0].prefix_tokens + stat[0].core_tokens + stat[0].tools_tokens + stat[0].history_tokens, 0);
    s.exec("INSERT INTO ad_conversions (\"gclid\", \"action\", \"at\", \"click_at\", \"created_at\") VALUES ('abcdefghij', 'signup', ?, ?, ?)",
           {utcnow(), utcnow(), utcnow()});
    auto conv = select<AdConversion>(s);
    ASSERT_EQ(conv.size(), 1u);
    EXPECT_FALSE(conv[0].consent);
    EXPECT_EQ(conv[0].owner, "");

    // A record made long before it is inserted is stamped at the insert.
    ManualLot lot;
    lot.owner_sid = "owner-a";
    lot.symbol = "AAPL";
    lot.date = "2020-01-02";
    lot.qty = 1;
    lot.unit_cost_eur = 100;
    const auto made = utcnow();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    insert(s, lot);
    ASSERT_TRUE(lot.created_at);
    EXPECT_GT(*lot.created_at, made);
    EXPECT_FALSE(select<ManualLot>(s)[0].note);
  });
}

ON_BOTH_DATABASES(DeletingASourceCascades) {
  app::db::with_session(db.engine(), [](Session& s) {
    Source a = make_source("owner-a", "A"), b = make_source("owner-a", "B");
    insert(s, a);
    insert(s, b);
    std::vector<Transaction> rows{make_tx(a, 0, 1), make_tx(a, 1, 2), make_tx(b, 0, 3)};
    assign_external_ids(rows);
    insert_many(s, rows);
    TransferLink link;
    link.owner_sid = "owner-a";
    link.symbol = "X";
    link.sell_source_id = *b.id;
    link.sell_external_id = "e1";
    link.buy_source_id = *a.id;
    link.buy_external_id = "e2";
    link.qty = 1;
    link.status = "confirmed";
    insert(s, link);
    s.exec("DELETE FROM sources WHERE \"id\" = ?", {*a.id});
    EXPECT_EQ(count(s, "SELECT count(*) FROM transactions WHERE \"source_id\" = ?", {*a.id}), 0);
    EXPECT_EQ(count(s, "SELECT count(*) FROM transactions WHERE \"source_id\" = ?", {*b.id}), 1);
    EXPECT_EQ(count(s, "SELECT count(*) FROM transfer_links"), 0);  // named by the buy side
  });
  // A ledger row for a missing source is refused.
  app::db::Session s(db.engine().connect());
  Source ghost = make_source("owner-a", "ghost");
  ghost.id = 999999;
  auto row = make_tx(ghost, 0, 1);
  row.external_id = "x";
  EXPECT_THROW(insert(s, row), app::db::IntegrityError);
}

struct UniqueCase {
  const char* constraint;
  // Inserts one row whose guarded key is built from `key`; the same key twice must be refused.
  std::function<void(Session&, const std::string& key)> insert_row;
};

ON_BOTH_DATABASES(NamedUniqueConstraintsRefuseDuplicates) {
  std::int64_t source_id = 0, user_id = 0;
  app::db::with_session(db.engine(), [&](Session& s) {
    Source src = make_source("owner-a", "base");
    insert(s, src);
    source_id = *src.id;
    User u;
    u.email = "base@example.com";
    u.created_at = utcnow();
    insert(s, u);
    user_id = *u.id;
  });
  const std::vector<UniqueCase> cases = {
      {"uq_sources_owner_label", [](Session& s, const std::string& k) { auto r = make_source("owner-a", k); insert(s, r); }},
      {"uq_transactions_source_external", [&](Session& s, const std::string& k) {
         Source src = make_source("owner-a", "base");
         src.id = source_id;
         auto r = make_tx(src, 0, 1);
         r.external_id = k;
         insert(s, r);
       }},
      {"uq_manual_assets_owner_asset", [](Session& s, const std::string& k) {
         ManualAsset r;
         r.owner_sid = "owner-a"; r.asset_id = k; r.name = "n"; r.date = "2024-01-01"; r.price = 1; r.currency = "EUR";
         insert(s, r);
       }},
      {"uq_market_assets_owner_asset", [](Session& s, const std::string& k) {
         MarketAsset r;
         r.owner_sid = "owner-a"; r.asset_id = k; r.symbol = "AAPL"; r.name = "n"; r.quantity = 1; r.date = "2024-01-01"; r.price = 1; r.currency = "USD";
         insert(s, r);
       }},
      {"uq_favourite_lists_owner_name", [](Session& s, const std::string& k) {
         FavouriteList r;
         r.owner_sid = "owner-a"; r.name = k; r.created_at = utcnow();
         insert(s, r);
       }},
      {"uq_user_identities_user_provider", [&](Session& s, const std::string& k) {
         UserIdentity r;
         r.provider = k; r.subject = "subject-" + std::to_string(utcnow().time_since_epoch().count()); r.user_id = user_id; r.created_at = utcnow();
         insert(s, r);
       }},
      {"uq_transfer_links_pair", [&](Session& s, const std::string& k) {
         TransferLink r;
         r.owner_sid = "owner-a"; r.symbol = "X"; r.sell_source_id = source_id; r.sell_external_id = k;
         r.buy_source_id = source_id; r.buy_external_id = "b"; r.qty = 1; r.status = "dismissed";
         insert(s, r);
       }},
      {"uq_alert_events_owner_type_period", [](Session& s, const std::string& k) {
         AlertEvent r;
         r.owner_sid = "owner-a"; r.type = "brief"; r.period_key = k; r.title = "t"; r.body = "b";
         insert(s, r);
       }},
      {"uq_briefing_runs_slot", [](Session& s, const std::string& k) {
         BriefingRun r;
         r.owner_sid = "owner-a"; r.briefing_id = "b1"; r.slot_key = k; r.trigger = "schedule"; r.status = "running";
         r.title = "t"; r.started_at = utcnow();
         insert(s, r);
       }},
      {"uq_ad_conversions_click_action_owner", [](Session& s, const std::string& k) {
         AdConversion r;
         r.gclid = "gclid-" + k; r.action = "signup"; r.at = utcnow(); r.click_at = utcnow(); r.created_at = utcnow(); r.owner = "user:1";
         insert(s, r);
       }},
      {"users.email", [](Session& s, const std::string& k) {
         User r;
         r.email = k + "@example.com"; r.created_at = utcnow();
         insert(s, r);
       }},
      {"ux_users_handle", [](Session& s, const std::string& k) {
         User r;
         r.email = k + "-" + std::to_string(utcnow().time_since_epoch().count()) + "@example.com"; r.handle = k; r.created_at = utcnow();
         insert(s, r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraint);
    app::db::with_session(db.engine(), [&](Session& s) { c.insert_row(s, "k1"); });
    EXPECT_THROW(app::db::with_session(db.engine(), [&](Session& s) { c.insert_row(s, "k1"); }), app::db::IntegrityError);
    EXPECT_NO_THROW(app::db::with_session(db.engine(), [&](Session& s) { c.insert_row(s, "k2"); }));
  }
  // Any number of accounts may leave the handle empty; lists differing only in case are allowed.
  app::db::with_session(db.engine(), [](Session& s) {
    for (int i = 0; i < 2; ++i) {
      User u;
      u.email = "nohandle" + std::to_string(i) + "@example.com";
      u.created_at = utcnow();
      insert(s, u);
    }
    FavouriteList l;
    l.owner_sid = "owner-a"; l.name = "K1"; l.created_at = utcnow();
    insert(s, l);
    FavouriteList other;
    other.owner_sid = "owner-b"; other.name = "k1"; other.created_at = utcnow();
    insert(s, other);
  });
}

ON_BOTH_DATABASES(PurgeRemovesOneOwnerEverywhere) {
  // One row of every per-owner table for two owners, plus a watchlist item each.
  auto seed = [](Session& s, const std::string& owner) {
    Source src = make_source(owner, "S");
    insert(s, src);
    std::vector<Transaction> rows{make_tx(src, 0, 1)};
    assign_external_ids(rows);
    insert_many(s, rows);
    TransferLink link;
    link.owner_sid = owner; link.symbol = "X"; link.sell_source_id = *src.id; link.sell_external_id = "a";
    link.buy_source_id = *src.id; link.buy_external_id = "b"; link.qty = 1; link.status = "confirmed";
    insert(s, link);
    s.exec("INSERT INTO source_prints (source_id, owner_sid, role, value) VALUES (?, ?, 'whole', 'f')", {*src.id, owner});
    Setting setting{owner, "{}"};
    insert(s, setting);
    ApiKey key;
    key.owner_sid = owner; key.provider = "openai"; key.key_ciphertext = "gAAAA"; key.created_at = utcnow();
    insert(s, key);
    ManualAsset ma;
    ma.owner_sid = owner; ma.asset_id = "0a1b2c3d"; ma.name = "Flat"; ma.date = "2020-01-01"; ma.price = 1000; ma.currency = "EUR";
    insert(s, ma);
    MarketAsset mk;
    mk.owner_sid = owner; mk.asset_id = "0a1b2c3d"; mk.symbol = "AAPL"; mk.name = "Apple"; mk.quantity = 1; mk.date = "2020-01-01"; mk.price = 1; mk.currency = "USD";
    insert(s, mk);
    ManualLot lot;
    lot.owner_sid = owner; lot.symbol = "AAPL"; lot.date = "2020-01-01"; lot.qty = 1; lot.unit_cost_eur = 1;
    insert(s, lot);
    RecommendationLog rec;
    rec.owner_sid = owner; rec.kind = "buy"; rec.symbol = "AAPL"; rec.score = 1.5; rec.payload = "{}";
    insert(s, rec);
    Favourite fav{owner, "AAPL", utcnow()};
    insert(s, fav);
    FavouriteList list;
    list.owner_sid = owner; list.name = "L"; list.created_at = utcnow();
    insert(s, list);
    FavouriteListItem item{*list.id, "AAPL", utcnow()};
    insert(s, item);
    InsightSeen seen;
    seen.owner_sid = owner; seen.insight_id = "i1"; seen.first_seen = utcnow(); seen.last_seen = utcnow();
    insert(s, seen);
    LlmUsageTotal usage;
    usage.owner_sid = owner; usage.since = utcnow();
    insert(s, usage);
    AlertEvent ev;
    ev.owner_sid = owner; ev.type = "brief"; ev.period_key = "2025-01-06"; ev.title = "t"; ev.body = "b";
    insert(s, ev);
    BriefingRun run;
    run.owner_sid = owner; run.briefing_id = "b"; run.slot_key = "2025-01-06"; run.trigger = "schedule"; run.status = "ok"; run.title = "t"; run.started_at = utcnow();
    insert(s, run);
  };
  app::db::with_session(db.engine(), [&](Session& s) {
    seed(s, "user:1");
    seed(s, "user:2");
  });
  // A purge that fails before its commit leaves every table as it was.
  EXPECT_THROW(app::db::with_session(db.engine(), [](Session& s) {
                 purge_owner(s, "user:1");
                 throw std::runtime_error("interrupted");
               }),
               std::runtime_error);
  {
    app::db::Session s(db.engine().connect());
    EXPECT_EQ(count(s, "SELECT count(*) FROM sources WHERE \"owner_sid\" = 'user:1'"), 1);
    EXPECT_EQ(count(s, "SELECT count(*) FROM transactions WHERE \"owner_sid\" = 'user:1'"), 1);
  }
  app::db::write(db.engine(), [](Session& s) {
    purge_owner(s, "user:1");
    purge_owner(s, "nobody");  // an owner without rows: nothing changes
  });
  app::db::Session s(db.engine().connect());
  for (const auto& t : OWNED_BY_SID()) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(count(s, "SELECT count(*) FROM " + t.table + " WHERE \"owner_sid\" = 'user:1'"), 0);
    EXPECT_EQ(count(s, "SELECT count(*) FROM " + t.table + " WHERE \"owner_sid\" = 'user:2'"), 1);
  }
  EXPECT_EQ(count(s, "SELECT count(*) FROM favourite_list_items"), 1);
}

struct AllocationCase {
  const char* name;
  std::optional<std::int64_t> mark;
  std::vector<std::int64_t> user_ids;
  std::vector<std::optional<std::int64_t>> deleted_ids;
  std::int64_t expected;
};

ON_BOTH_DATABASES(AllocateUserIdTakesTheHighestOfMarkUsersAndDeleted) {
  const std::vector<AllocationCase> cases = {
      {"empty database", std::nullopt, {}, {}, 1},
      {"above users and deleted", std::nullopt, {41}, {57, std::nullopt}, 58},
      {"above the mark", 60, {41}, {57}, 61},
      {"mark older than the data", 10, {41}, {}, 42},
      {"deleted without id ignored", std::nullopt, {3}, {std::nullopt}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::db::with_session(db.engine(), [&](Session& s) {
      s.exec("DELETE FROM users");
      s.exec("DELETE FROM deleted_accounts");
      s.exec("DELETE FROM id_high_water");
      if (c.mark) s.exec("INSERT INTO id_high_water (\"name\", \"value\") VALUES ('users', ?)", {*c.mark});
      for (auto id : c.user_ids) {
        User u;
        u.id = id;
        u.email = "u" + std::to_string(id) + "@example.com";
        u.created_at = utcnow();
        insert(s, u);
      }
      for (auto id : c.deleted_ids) {
        DeletedAccount d;
        d.user_id = id;
        insert(s, d);
      }
    });
    const auto got = app::db::write(db.engine(), [](Session& s) { return allocate_user_id(s); });
    EXPECT_EQ(got, c.expected);
    app::db::Session s(db.engine().connect());
    EXPECT_EQ(count(s, "SELECT \"value\" FROM id_high_water WHERE \"name\" = 'users'"), c.expected);
  }
  // An explicit id leaves the mark alone; a rolled-back allocation takes its raise back.
  app::db::with_session(db.engine(), [](Session& s) {
    User u;
    u.id = 500;
    u.email = "explicit@example.com";
    u.created_at = utcnow();
    insert(s, u);
  });
  {
    app::db::Session s(db.engine().connect());
    EXPECT_EQ(count(s, "SELECT \"value\" FROM id_high_water"), 4);
    EXPECT_EQ(allocate_user_id(s), 501);
    s.rollback();
    EXPECT_EQ(count(s, "SELECT \"value\" FROM id_high_water"), 4);
  }
  // The system author account: only e-mail and creation time given.
  app::db::with_session(db.engine(), [](Session& s) {
    User author;
    author.email = "author@example.com";
    author.created_at = utcnow();
    insert(s, author);
    EXPECT_EQ(author.id, 501);
    EXPECT_FALSE(select<User>(s, "WHERE \"id\" = 501")[0].handle);
  });
}

ON_BOTH_DATABASES(ConcurrentAccountInsertsGetDistinctIds) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          auto id = app::db::write(db.engine(), [&](Session& s) {
            User u;
            u.email = "t" + std::to_string(t) + "-" + std::to_string(i) + "@example.com";
            u.created_at = utcnow();
            insert(s, u);
            return *u.id;
          });
          got[t].push_back(id);
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

}  // namespace
