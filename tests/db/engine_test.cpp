#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "app/db/db.hpp"
#include "app/db_monitor/db_monitor.hpp"
#include "db_fixture.hpp"

using app::db::Blob;
using app::db::Dialect;
using app::db::Engine;
using app::db::Params;
using app::db::Session;
using app::db::Value;
using dbtest::EnvVar;

TEST(DbUrl, DefaultUrlFromEnvironment) {
  struct Case {
    std::optional<std::string> database_url, cache_dir;
    std::string expected;  // "" means: the default data folder
  };
  const Case cases[] = {
      {"postgresql://u@h/db", "/tmp/x", "postgresql://u@h/db"},
      {"", "/tmp/x/", "sqlite:////tmp/x/divuruvav.db"},
      {std::nullopt, "/tmp//x/./y", "sqlite:////tmp/x/y/divuruvav.db"},
      {std::nullopt, "cache", "sqlite:///cache/divuruvav.db"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EnvVar a("DATABASE_URL", c.database_url), b("MARKET_CACHE_DIR", c.cache_dir);
    std::string expected = c.expected.empty()
                               ? "sqlite:///" + (app::db::DATA_DIR() / "divuruvav.db").string()
                               : c.expected;
    EXPECT_EQ(app::db::default_url(), expected);
  }
  EXPECT_TRUE(app::db::DATA_DIR().is_absolute());
  EXPECT_EQ(app::db::DATA_DIR().filename(), "data");
}

TEST(DbUrl, MemoryDetection) {
  const std::pair<const char*, bool> cases[] = {
      {"sqlite://", true},
      {"sqlite:///:memory:", true},
      {"sqlite+pysqlite:///:memory:", true},
      {"sqlite:///file:x?mode=memory&cache=shared", true},
      {"sqlite:///divuruvav.db", false},
      {"sqlite:////tmp/divuruvav.db", false},
  };
  for (auto [url, memory] : cases) EXPECT_EQ(app::db::_is_memory(url), memory) << url;
}

TEST(DbUrl, PostgresConnectionStringAndMasking) {
  EXPECT_EQ(app::db::postgres_conninfo("postgresql+psycopg://us%40r:p%27w@127.0.0.1:5433/qv?sslmode=disable"),
            "user='us@r' password='p\\'w' host='127.0.0.1' port='5433' dbname='qv' sslmode='disable'");
  EXPECT_EQ(app::db::postgres_conninfo("postgresql://[::1]/db"), "host='::1' dbname='db'");
  EXPECT_THROW(app::db::postgres_conninfo("postgresql://h:port/db"), std::invalid_argument);
  EXPECT_THROW(app::db::postgres_conninfo("postgresql://h/db?a b=1"), std::invalid_argument);
  EXPECT_THROW(Engine::create("mysql://u@h/db"), std::invalid_argument);
}

// The password the connection uses is exactly what the log form hides, whatever it holds.
TEST(DbUrl, MaskedFormHidesThePasswordTheConnectionUses) {
  struct Case {
    std::string url;
    std::string password;  // as the connection gets it ("" when none)
    std::string masked;
    std::string dbname;
  };
  const Case cases[] = {
      {"postgresql://u:secret@h/db", "secret", "postgresql://u:***@h/db", "db"},
      {"postgresql://u@h/db", "", "postgresql://u@h/db", "db"},
      {"postgresql://u:pa#ss@h:5432/db", "pa#ss", "postgresql://u:***@h:5432/db", "db"},
      {"postgresql://u:#@h/db", "#", "postgresql://u:***@h/db", "db"},
      {"postgresql+psycopg://u:p@ss@h/db", "p@ss", "postgresql+psycopg://u:***@h/db", "db"},
      {"postgresql://u:p%40ss@h/db", "p@ss", "postgresql://u:***@h/db", "db"},
      {"postgresql://u:a/b?c@h/db?sslmode=disable", "a/b?c", "postgresql://u:***@h/db?sslmode=disable", "db"},
      {"postgresql://u:100%@h/db", "100%", "postgresql://u:***@h/db", "db"},
      {"postgresql://u:%2F%25x@h/db", "/%x", "postgresql://u:***@h/db", "db"},
      {"postgresql://u:@h/db", "", "postgresql://u:***@h/db", "db"},
      {"postgresql://h/db?password=s%23cret&sslmode=disable", "s#cret",
       "postgresql://h/db?password=***&sslmode=disable", "db"},
  };
  for (const auto& c : cases) {
    const std::string info = app::db::postgres_conninfo(c.url);
    if (c.password.empty()) {
      EXPECT_EQ(info.find("password='"), info.find("password=''")) << c.url;
    } else {
      EXPECT_NE(info.find("password='" + c.password + "'"), std::string::npos) << c.url << " -> " << info;
    }
    EXPECT_NE(info.find("host='h'"), std::string::npos) << c.url << " -> " << info;
    EXPECT_NE(info.find("dbname='" + c.dbname + "'"), std::string::npos) << c.url << " -> " << info;
    const std::string masked = app::db::mask_password(c.url);
    EXPECT_EQ(masked, c.masked) << c.url;
    if (!c.password.empty()) {
      EXPECT_EQ(masked.find(c.password), std::string::npos) << masked;
    }
    EXPECT_EQ(Engine::create(c.url)->safe_url(), c.masked);
  }
  // SQLite paths are not credentials, even with ":" and "@" in them.
  for (std::string url : {"sqlite:////tmp/a:b@c/x.db", "sqlite://", "sqlite:///rel/x.db"})
    EXPECT_EQ(app::db::mask_password(url), url);
}

TEST(DbEngine, ConnectionSettingsPerKind) {
  qvtest::TempDir dir;
  struct Case {
    std::string url;
    std::string journal;
    std::int64_t synchronous;
  };
  const Case cases[] = {
      // The folder chain does not exist yet: it is created before the first connection.
      {"sqlite:///" + (dir.path() / "a" / "b" / "x.db").string(), "wal", 1},
      {"sqlite+pysqlite:///" + (dir.path() / "y.db").string(), "wal", 1},
      {"sqlite://", "memory", 2},
      {"sqlite:///:memory:", "memory", 2},
  };
  for (const auto& c : cases) {
    auto engine = Engine::create(c.url);
    auto conn = engine->connect();
    EXPECT_EQ(conn.scalar<std::string>("PRAGMA journal_mode"), c.journal) << c.url;
    EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA synchronous"), c.synchronous) << c.url;
    EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA foreign_keys"), 1) << c.url;
    EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA busy_timeout"), 5000) << c.url;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "x.db"));
}

TEST(DbEngine, MemoryDatabaseSharesOneConnection) {
  auto engine = Engine::create("sqlite://");
  app::db::with_session(*engine, [](Session& s) { s.exec("CREATE TABLE t (v INTEGER)"); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      app::db::with_session(*engine, [&](Session& s) { s.exec("INSERT INTO t VALUES (?)", {i}); });
    });
  for (auto& t : threads) t.join();
  auto c = engine->connect();
  EXPECT_EQ(c.scalar<std::int64_t>("SELECT count(*) FROM t"), 4);
}

TEST(DbEngine, ConfigureRebuildsAndPublishes) {
  qvtest::TempDir dir;
  std::string first = "sqlite:///" + (dir.path() / "one.db").string();
  std::string second = "sqlite:///" + (dir.path() / "two.db").string();
  app::db::configure(first);
  auto held = app::db::get_engine();
  app::db::with_session([](Session& s) { s.exec("CREATE TABLE marker (v INTEGER)"); });
  app::db::configure(second);
  EXPECT_EQ(app::db::get_engine()->url(), second);
  EXPECT_EQ(app::db_monitor::engines().at("divuruvav")->url(), second);
  // A reader that still holds the first engine keeps a working object.
  EXPECT_EQ(held->url(), first);
  EXPECT_TRUE(app::db::with_session(*held, [](Session& s) { return app::db::table_exists(s, "marker"); }));
  EXPECT_FALSE(app::db::with_session([](Session& s) { return app::db::table_exists(s, "marker"); }));
  EnvVar url("DATABASE_URL", "sqlite://");
  app::db::configure("");
  EXPECT_TRUE(app::db::get_engine()->is_memory());
}

DB_TEST(DbSession, ValuesRoundTrip) {
  const auto& e = db.engine();
  bool pg = e.dialect() == Dialect::postgresql;
  app::db::with_session(e, [&](Session& s) {
    s.exec(pg ? "CREATE TABLE v (id INTEGER PRIMARY KEY, i BIGINT, d DOUBLE PRECISION, t TEXT, b BYTEA, "
                "f BOOLEAN, ts TIMESTAMP)"
              : "CREATE TABLE v (id INTEGER PRIMARY KEY, i BIGINT, d FLOAT, t TEXT, b BLOB, f BOOLEAN, "
                "ts DATETIME)");
  });
  auto ts = app::db::decode_timestamp("2024-02-29 23:59:58.000001");
  Blob blob{0, 1, 2, 255};
  app::db::with_session(e, [&](Session& s) {
    EXPECT_EQ(s.exec("INSERT INTO v (id, i, d, t, b, f, ts) VALUES (:id, :i, :d, :t, :b, :f, :ts)",
                     {{"id", 1}, {"i", std::int64_t{1} << 40}, {"d", 0.1}, {"t", "it's \"quoted\" :x ?"},
                      {"b", blob}, {"f", true}, {"ts", ts}}),
              1);
    s.exec("INSERT INTO v (id, i, d, t, b, f, ts) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {2, nullptr, std::nullopt, std::optional<std::string>{}, Blob{}, false, nullptr});
  });
  auto rows = app::db::with_session(e, [](Session& s) { return s.query("SELECT * FROM v ORDER BY id"); });
  ASSERT_EQ(rows.size(), 2u);
  const auto& r = rows[0];
  EXPECT_EQ(r.get<std::int64_t>("i"), std::int64_t{1} << 40);
  EXPECT_EQ(r.get<double>("d"), 0.1);
  EXPECT_EQ(r.get<std::string>("t"), "it's \"quoted\" :x ?");
  EXPECT_EQ(r.get<Blob>("b"), blob);
  EXPECT_TRUE(r.get<bool>("f"));
  EXPECT_EQ(r.get<app::db::Timestamp>("ts"), ts);
  EXPECT_EQ(r.get<std::string>("ts"), "2024-02-29 23:59:58.000001");
  EXPECT_EQ(r.get<std::int64_t>(0), 1);
  const auto& n = rows[1];
  EXPECT_EQ(n.get<std::optional<std::int64_t>>("i"), std::nullopt);
  EXPECT_EQ(n.get<std::optional<std::string>>("t"), std::nullopt);
  EXPECT_EQ(n.get<Blob>("b"), Blob{});
  EXPECT_FALSE(n.get<bool>("f"));
  EXPECT_THROW(n.get<std::int64_t>("i"), app::db::ColumnTypeError);
  EXPECT_THROW(r.get<std::string>("i"), app::db::ColumnTypeError);
  EXPECT_THROW(r.get<int>("nope"), std::out_of_range);
}

DB_TEST(DbSession, RollbackOnErrorAndCommitAtEnd) {
  const auto& e = db.engine();
  app::db::with_session(e, [](Session& s) { s.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"); });
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  EXPECT_THROW(app::db::with_session(e,
                                     [](Session& s) {
                                       s.exec("INSERT INTO t VALUES ('a', 1)");
                                       throw Boom();
                                     }),
               Boom);
  // A unique violation is an integrity error; the whole block is rolled back.
  EXPECT_THROW(app::db::with_session(e,
                                     [](Session& s) {
                                       s.exec("INSERT INTO t VALUES ('b', 1)");
                                       s.exec("INSERT INTO t VALUES ('b', 2)");
                                     }),
               app::db::IntegrityError);
  {
    // An explicit session that is never committed leaves nothing behind.
    Session s(e.connect());
    s.exec("INSERT INTO t VALUES ('c', 1)");
  }
  app::db::with_session(e, [](Session& s) { s.exec("INSERT INTO t VALUES ('d', 4)"); });
  auto keys = app::db::with_session(e, [](Session& s) { return s.query("SELECT k FROM t ORDER BY k"); });
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].get<std::string>("k"), "d");
}

DB_TEST(DbSession, UpsertReturningAndBulkInsert) {
  const auto& e = db.engine();
  bool pg = e.dialect() == Dialect::postgresql;
  app::db::with_session(e, [&](Session& s) {
    s.exec(pg ? "CREATE TABLE p (id SERIAL PRIMARY KEY, k TEXT UNIQUE NOT NULL, v INTEGER)"
              : "CREATE TABLE p (id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT UNIQUE NOT NULL, v INTEGER)");
  });
  auto up = app::db::upsert_sql("p", {"k", "v"}, {"k"}, {"v"}) + app::db::returning({"id", "v"});
  auto first = app::db::with_session(e, [&](Session& s) { return s.query_one(up, {{"k", "a"}, {"v", 1}}); });
  auto again = app::db::with_session(e, [&](Session& s) { return s.query_one(up, {{"k", "a"}, {"v", 2}}); });
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get<std::int64_t>("id"), again->get<std::int64_t>("id"));
  EXPECT_EQ(again->get<std::int64_t>("v"), 2);
  auto id = app::db::with_session(e, [&](Session& s) {
    s.exec("INSERT INTO p (k, v) VALUES (?, ?)", {"b", 3});
    return s.last_insert_id();
  });
  EXPECT_EQ(id, *app::db::with_session(e, [](Session& s) {
    return s.scalar<std::int64_t>("SELECT id FROM p WHERE k = 'b'");
  }));
  EXPECT_THROW(app::db::upsert_sql("p; DROP TABLE p", {"k"}, {"k"}, {}), std::invalid_argument);

  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back({"bulk" + std::to_string(i), i});
  auto n = app::db::with_session(e, [&](Session& s) { return app::db::bulk_insert(s, "p", {"k", "v"}, rows); });
  EXPECT_EQ(n, rows.size());
  auto total = app::db::with_session(e, [](Session& s) {
    return s.scalar<std::int64_t>("SELECT sum(v) FROM p WHERE k LIKE 'bulk%'");
  });
  EXPECT_EQ(total, 2499 * 2500 / 2);
  // Repeated named parameters and a cast that must not be taken for a parameter.
  auto same = app::db::with_session(e, [&](Session& s) {
    return s.scalar<std::int64_t>(pg ? "SELECT count(*) FROM p WHERE v = :x OR v = :x + 0 OR v = '1'::int"
                                     : "SELECT count(*) FROM p WHERE v = :x OR v = :x + 0",
                                  {{"x", 2}});
  });
  EXPECT_EQ(same, pg ? 3 : 2);
  EXPECT_THROW(app::db::with_session(e, [](Session& s) { s.exec("SELECT :missing", {{"other", 1}}); }),
               std::invalid_argument);
}

TEST(DbErrors, BusyRecognisedByPrimaryCode) {
  using app::db::OperationalError;
  struct Case {
    std::function<void()> raise;
    bool busy;
  };
  const Case cases[] = {
      {[] { throw OperationalError("busy", Dialect::sqlite, 5); }, true},
      {[] { throw OperationalError("locked", Dialect::sqlite, 6); }, true},
      {[] { throw OperationalError("busy snapshot", Dialect::sqlite, 517); }, true},
      {[] { throw OperationalError("locked sharedcache", Dialect::sqlite, 262); }, true},
      {[] { throw OperationalError("no code", Dialect::sqlite, 0); }, false},
      {[] { throw OperationalError("io", Dialect::sqlite, 10); }, false},
      {[] { throw app::db::IntegrityError("constraint", Dialect::sqlite, 5); }, false},
      {[] { throw OperationalError("pg", Dialect::postgresql, 0, "40001"); }, false},
      {[] { throw std::runtime_error("other"); }, false},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(app::db::sqlite_busy(e), c.busy) << e.what();
    }
  }
}

TEST(DbCodecs, TimestampsAndSplitting) {
  const std::pair<const char*, const char*> stamps[] = {
      {"2024-01-02 03:04:05", "2024-01-02 03:04:05.000000"},
      {"2024-01-02T03:04:05.5", "2024-01-02 03:04:05.500000"},
      {"1999-12-31 23:59:59.999999", "1999-12-31 23:59:59.999999"},
  };
  for (auto [in, out] : stamps) EXPECT_EQ(app::db::encode_timestamp(app::db::decode_timestamp(in)), out);
  for (const char* bad : {"2024-02-30 00:00:00", "2024-01-02", "2024-01-02 03:04:05.", "2024-01-02 03:04:05+00",
                          "2024-01-02 03:04:05.1234567"})
    EXPECT_THROW(app::db::decode_timestamp(bad), std::invalid_argument) << bad;

  auto parts = app::db::split_sql(
      "-- heading; comment\nCREATE TABLE a (x TEXT DEFAULT ';');\n/* ; */ INSERT INTO a VALUES ('it''s;');"
      "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql;\n  -- trailing ;\n");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "-- heading; comment\nCREATE TABLE a (x TEXT DEFAULT ';')");
  EXPECT_EQ(parts[1], "/* ; */ INSERT INTO a VALUES ('it''s;')");
  EXPECT_EQ(parts[2], "CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ LANGUAGE sql");
}

TEST(DbEngine, DisposeClosesPooledConnectionsAndOddFileNamesOpen) {
  qvtest::TempDir dir;
  auto engine = Engine::create("sqlite:///" + (dir.path() / "with space's.db").string());
  {
    auto held = engine->connect();
    held.exec("CREATE TABLE t (v INTEGER)");
    engine->dispose();
    // The connection in use still works; it is closed, not pooled, when it comes back.
    held.exec("INSERT INTO t VALUES (1)");
  }
  auto fresh = engine->connect();
  EXPECT_EQ(fresh.scalar<std::int64_t>("SELECT count(*) FROM t"), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "with space's.db"));

  // An in-memory database disposed while this thread holds it stays usable until released.
  auto memory = Engine::create("sqlite://");
  {
    auto c = memory->connect();
    c.exec("CREATE TABLE m (v INTEGER)");
    memory->dispose();
    EXPECT_EQ(c.scalar<std::int64_t>("SELECT count(*) FROM m"), 0);
  }
  auto again = memory->connect();
  EXPECT_THROW(again.exec("SELECT * FROM m"), app::db::OperationalError);
}

// Statements stay prepared on their connection: they keep working across schema changes, past the
// number the connection keeps, and do not stand in the way of dropping their table.
DB_TEST(DbStatements, PreparedStatementsFollowTheSchema) {
  auto c = db.engine().connect();
  c.exec("CREATE TABLE s (a INTEGER)");
  c.exec("INSERT INTO s VALUES (?)", {1});
  EXPECT_EQ(c.query("SELECT * FROM s WHERE a = ?", {1}).at(0).size(), 1u);
  c.exec("ALTER TABLE s ADD COLUMN b TEXT");
  c.exec("INSERT INTO s VALUES (?, ?)", {2, "two"});
  auto rows = c.query("SELECT * FROM s WHERE a = ?", {2});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("b"), "two");
  for (std::size_t i = 0; i < app::db::STATEMENT_CACHE_SIZE + 10; ++i)
    ASSERT_EQ(c.scalar<std::int64_t>("SELECT " + std::to_string(i) + " + count(*) FROM s"), static_cast<std::int64_t>(i) + 2);
  EXPECT_EQ(c.scalar<std::int64_t>("SELECT count(*) FROM s WHERE a = ?", {1}), 1);
  c.exec("DROP TABLE s");
  EXPECT_THROW(c.query("SELECT * FROM s WHERE a = ?", {1}), app::db::DatabaseError);
  c.exec("CREATE TABLE s (z TEXT)");
  c.exec("INSERT INTO s VALUES (?)", {"z"});
  EXPECT_EQ(c.query("SELECT * FROM s").at(0).get<std::string>("z"), "z");
  // A failed step leaves the statement ready for its next use.
  c.exec("CREATE TABLE u (k TEXT PRIMARY KEY)");
  c.exec("INSERT INTO u VALUES (?)", {"k"});
  EXPECT_THROW(c.exec("INSERT INTO u VALUES (?)", {"k"}), app::db::IntegrityError);
  EXPECT_EQ(c.exec("INSERT INTO u VALUES (?)", {"l"}), 1);
}

DB_TEST(DbStatements, ExecManyBindsEachRowAndBulkInsertChecksWidths) {
  const auto& e = db.engine();
  app::db::with_session(e, [](Session& s) { s.exec("CREATE TABLE m (k TEXT UNIQUE, v INTEGER)"); });
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({"k" + std::to_string(i), i % 7 == 0 ? Value() : Value(i)});
  EXPECT_EQ(app::db::with_session(e, [&](Session& s) { return s.exec_many("INSERT INTO m (k, v) VALUES (?, ?)", rows); }),
            3000);
  EXPECT_EQ(app::db::with_session(e, [](Session& s) { return s.scalar<std::int64_t>("SELECT count(*) FROM m WHERE v IS NULL"); }),
            429);
  // A failing row rolls the whole session back.
  std::vector<std::vector<Value>> clash{{"new", 1}, {"k5", 2}};
  EXPECT_THROW(app::db::with_session(e, [&](Session& s) { s.exec_many("INSERT INTO m (k, v) VALUES (?, ?)", clash); }),
               app::db::IntegrityError);
  EXPECT_EQ(app::db::with_session(e, [](Session& s) { return s.scalar<std::int64_t>("SELECT count(*) FROM m"); }), 3000);
  std::vector<std::vector<Value>> ragged{{"a", 1}, {"b"}};
  EXPECT_THROW(app::db::with_session(e, [&](Session& s) { app::db::bulk_insert(s, "m", {"k", "v"}, ragged); }),
               std::invalid_argument);
  EXPECT_THROW(app::db::with_session(e, [&](Session& s) { s.exec_many("INSERT INTO m (k, v) VALUES (?, ?)", ragged); }),
               std::invalid_argument);
  EXPECT_EQ(app::db::with_session(e, [](Session& s) { return s.scalar<std::int64_t>("SELECT count(*) FROM m"); }), 3000);
}

DB_TEST(DbStatements, BulkInsertOfCellsBindsTextsWhereTheyLie) {
  const auto& e = db.engine();
  app::db::with_session(e, [](Session& s) { s.exec("CREATE TABLE c (k TEXT UNIQUE NOT NULL, v INTEGER, r DOUBLE PRECISION, n TEXT)"); });
  // Every text of the rows in one buffer, as a writer keeps them; 2500 rows cross the multi-row
  // statement size on PostgreSQL.
  std::string texts;
  std::vector<std::size_t> ends;
  for (int i = 0; i < 2500; ++i) {
    texts += "k" + std::to_string(i) + (i % 3 == 0 ? " \u00e9'\"" : "");
    ends.push_back(texts.size());
  }
  using app::db::Cell;
  const std::optional<std::string> odd = "odd", none;
  const auto cells = [&](std::size_t r, Cell* c) {
    const std::size_t b = r ? ends[r - 1] : 0;
    c[0] = Cell::text(std::string_view(texts).substr(b, ends[r] - b));
    c[1] = r % 7 == 0 ? Cell::null() : Cell::integer(static_cast<std::int64_t>(r) - 1000);
    c[2] = Cell::real_or_null(r % 5 == 0 ? std::nullopt : std::optional<double>(0.1 * static_cast<double>(r)));
    c[3] = Cell::text_or_null(r % 2 ? odd : none);
  };
  EXPECT_EQ(app::db::with_session(e, [&](Session& s) { return app::db::bulk_insert(s, "c", {"k", "v", "r", "n"}, 2500, cells); }),
            2500u);
  const auto rows = app::db::with_session(e, [](Session& s) { return s.query("SELECT k, v, r, n FROM c"); });
  ASSERT_EQ(rows.size(), 2500u);
  std::vector<bool> seen(2500);
  for (const auto& row : rows) {
    const std::string k = row.get<std::string>("k");
    const std::size_t r = std::stoul(k.substr(1));
    ASSERT_LT(r, seen.size());
    seen[r] = true;
    EXPECT_EQ(k, "k" + std::to_string(r) + (r % 3 == 0 ? " \u00e9'\"" : ""));
    EXPECT_EQ(row.get<std::optional<std::int64_t>>("v"),
              r % 7 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(r) - 1000));
    EXPECT_EQ(row.get<std::optional<double>>("r"),
              r % 5 == 0 ? std::nullopt : std::optional<double>(0.1 * static_cast<double>(r)));
    EXPECT_EQ(row.get<std::optional<std::string>>("n"), r % 2 ? std::optional<std::string>("odd") : std::nullopt);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 2500);
  // A failing row rolls the whole session back.
  EXPECT_THROW(app::db::with_session(e, [&](Session& s) { app::db::bulk_insert(s, "c", {"k", "v", "r", "n"}, 3, cells); }),
               app::db::IntegrityError);
  EXPECT_EQ(app::db::with_session(e, [](Session& s) { return s.scalar<std::int64_t>("SELECT count(*) FROM c"); }), 2500);
}

// The commit count rises once a write is committed, and only then: reads, rolled-back writes and
// open transactions leave it alone.
DB_TEST(DbEngine, ChangeCountFollowsCommittedWrites) {
  const auto& e = db.engine();
  app::db::with_session(e, [](Session& s) { s.exec("CREATE TABLE c (v INTEGER)"); });
  struct Step {
    const char* what;
    std::function<void()> run;
    bool counted;
  };
  const Step steps[] = {
      {"read session", [&] { app::db::with_session(e, [](Session& s) { s.query("SELECT * FROM c"); }); }, false},
      {"autocommit read", [&] { e.connect().query("SELECT * FROM c"); }, false},
      {"write session", [&] { app::db::with_write_session(e, [](Session& s) { s.exec("INSERT INTO c VALUES (1)"); }); }, true},
      {"deferred write", [&] { app::db::with_session(e, [](Session& s) { s.exec("INSERT INTO c VALUES (2)"); }); }, true},
      {"autocommit write", [&] { e.connect().exec("INSERT INTO c VALUES (3)"); }, true},
      {"rolled back",
       [&] {
         Session s(e.connect());
         s.exec("INSERT INTO c VALUES (4)");
       },
       false},
      {"retrying write", [&] { app::db::write(e, [](Session& s) { s.exec("DELETE FROM c WHERE v = 1"); }); }, true},
  };
  for (const auto& step : steps) {
    const auto before = e.change_count();
    step.run();
    if (step.counted) {
      EXPECT_GT(e.change_count(), before) << step.what;
    } else {
      EXPECT_EQ(e.change_count(), before) << step.what;
    }
  }
  {
    // Not before the commit: a reader must not take an open transaction's writes as settled.
    Session s(e.connect());
    s.exec("INSERT INTO c VALUES (5)");
    const auto open = e.change_count();
    s.exec("INSERT INTO c VALUES (6)");
    EXPECT_EQ(e.change_count(), open);
    s.commit();
    EXPECT_GT(e.change_count(), open);
  }
  EXPECT_NE(Engine::create(db.url())->serial(), e.serial());
}

TEST(DbEngine, PoolKeepsAsManyIdleConnectionsAsItIsSizedFor) {
  qvtest::TempDir dir;
  auto engine = Engine::create("sqlite:///" + (dir.path() / "p.db").string(), app::db::EngineOptions{3});
  EXPECT_EQ(engine->pool_size(), 3u);
  EXPECT_GE(app::db::EngineOptions{}.pool_size, 16u + std::max(1u, std::thread::hardware_concurrency()));
  // A connection's own cache size marks it; a marked connection that comes back was kept idle.
  auto kept = [&](std::size_t open) {
    std::vector<app::db::Connection> held;
    for (std::size_t i = 0; i < open; ++i) held.push_back(engine->connect());
    std::size_t marked = 0;
    for (auto& c : held) {
      if (c.scalar<std::int64_t>("PRAGMA cache_size") == -777) ++marked;
      c.driver_exec("PRAGMA cache_size=-777");
    }
    return marked;
  };
  kept(6);
  EXPECT_EQ(kept(6), 3u);
  engine->set_pool_size(5);
  kept(6);
  EXPECT_EQ(kept(6), 5u);
  engine->set_pool_size(1);  // idle ones beyond the new size close now
  EXPECT_EQ(kept(6), 1u);
}

// SQLite's memory statistics take one process-wide lock on every allocation: they stay off.
TEST(DbEngine, SqliteKeepsNoMemoryStatistics) {
  auto engine = Engine::create("sqlite://");
  auto c = engine->connect();
  c.exec("CREATE TABLE big (v TEXT)");
  c.exec("INSERT INTO big VALUES (?)", {std::string(1 << 20, 'x')});
  EXPECT_EQ(c.scalar<std::int64_t>("SELECT length(v) FROM big"), 1 << 20);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}
