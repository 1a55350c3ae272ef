#include <gtest/gtest.h>

#include "app/db/db.hpp"
#include "db_fixture.hpp"

using app::db::Dialect;
using app::db::Session;

namespace {

void script(const std::filesystem::path& dir, Dialect d, const std::string& name, const std::string& text) {
  auto folder = dir / (d == Dialect::sqlite ? "sqlite" : "postgresql");
  std::filesystem::create_directories(folder);
  qvtest::write_file(folder / name, text);
}

bool exists(const app::db::Engine& e, const std::string& table) {
  return app::db::with_session(e, [&](Session& s) { return app::db::table_exists(s, table); });
}

}  // namespace

DB_TEST(DbMigrate, AppliesInOrderOnceAndAllOrNothing) {
  const auto& e = db.engine();
  auto dir = db.dir() / "scripts";
  auto d = e.dialect();
  EXPECT_THROW(app::db::upgrade(e, dir), std::runtime_error);  // no folder

  std::filesystem::create_directories(dir / (d == Dialect::sqlite ? "sqlite" : "postgresql"));
  EXPECT_TRUE(app::db::upgrade(e, dir).empty());  // empty folder
  EXPECT_TRUE(app::db::applied_migrations(e).empty());

  script(dir, d, "0002_items.sql",
         "CREATE TABLE items (id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL REFERENCES owners (id) "
         "ON DELETE CASCADE, note TEXT DEFAULT 'a;b');\n-- seed\nINSERT INTO items VALUES (1, 1, 'x');\n");
  script(dir, d, "0001_owners.sql", "CREATE TABLE owners (id INTEGER PRIMARY KEY);\nINSERT INTO owners VALUES (1);\n");
  script(dir, d, "README.txt", "not a script");
  EXPECT_EQ(app::db::upgrade(e, dir), (std::vector<std::string>{"0001_owners", "0002_items"}));
  EXPECT_TRUE(app::db::upgrade(e, dir).empty());  // up to date
  EXPECT_EQ(app::db::applied_migrations(e), (std::vector<std::string>{"0001_owners", "0002_items"}));

  // A failing script leaves nothing of the whole run behind.
  script(dir, d, "0003_good.sql", "CREATE TABLE good (id INTEGER);");
  script(dir, d, "0004_bad.sql", "CREATE TABLE bad (id INTEGER);\nINSERT INTO nowhere VALUES (1);");
  EXPECT_THROW(app::db::upgrade(e, dir), app::db::DatabaseError);
  EXPECT_FALSE(exists(e, "good"));
  EXPECT_FALSE(exists(e, "bad"));
  EXPECT_EQ(app::db::applied_migrations(e).size(), 2u);
}

TEST(DbMigrate, TableRebuildKeepsReferencingRows) {
  dbtest::TestDb db("sqlite");
  const auto& e = db.engine();
  auto dir = db.dir() / "scripts";
  script(dir, Dialect::sqlite, "0001_base.sql",
         "CREATE TABLE owners (id INTEGER PRIMARY KEY, name TEXT);\n"
         "CREATE TABLE ledger (id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL REFERENCES owners (id) "
         "ON DELETE CASCADE);\nINSERT INTO owners VALUES (1, 'a');\nINSERT INTO ledger VALUES (10, 1);\n");
  const std::string rebuild =
      "CREATE TABLE owners_new (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '');\n"
      "INSERT INTO owners_new (id, name) SELECT id, coalesce(name, '') FROM owners;\n"
      "DROP TABLE owners;\nALTER TABLE owners_new RENAME TO owners;\n";
  script(dir, Dialect::sqlite, "0002_rebuild.sql", "-- qv: foreign-keys-off\n" + rebuild);
  app::db::upgrade(e, dir);
  auto conn = e.connect();
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM ledger"), 1);
  EXPECT_EQ(conn.scalar<std::int64_t>("PRAGMA foreign_keys"), 1);

  // A rebuild that loses a referenced row fails the foreign key check and changes nothing.
  script(dir, Dialect::sqlite, "0003_lossy.sql",
         "-- qv: foreign-keys-off\nCREATE TABLE owners_new (id INTEGER PRIMARY KEY, name TEXT);\n"
         "DROP TABLE owners;\nALTER TABLE owners_new RENAME TO owners;\n");
  EXPECT_THROW(app::db::upgrade(e, dir), app::db::IntegrityError);
  EXPECT_EQ(conn.scalar<std::int64_t>("SELECT count(*) FROM owners"), 1);
  EXPECT_EQ(app::db::applied_migrations(e).size(), 2u);
  auto fresh = e.connect();
  EXPECT_EQ(fresh.scalar<std::int64_t>("PRAGMA foreign_keys"), 1);
}

TEST(DbMigrate, MigrateUsesConfiguredFolderAndCreateAllFillsGaps) {
  dbtest::TestDb db("sqlite");
  auto dir = db.dir() / "scripts";
  script(dir, Dialect::sqlite, "0001_a.sql", "CREATE TABLE a (id INTEGER PRIMARY KEY);");
  dbtest::EnvVar env("QV_ALEMBIC_DIR", dir.string());
  app::db::configure(db.url());
  app::db::migrate();
  app::db::register_table({"a", "CREATE TABLE a (broken)", ""});
  app::db::register_table({"b", "CREATE TABLE b (id INTEGER); CREATE INDEX ix_b ON b (id);", ""});
  app::db::create_all();  // "a" exists and is left alone
  EXPECT_TRUE(exists(db.engine(), "b"));
  {
    dbtest::EnvVar unset("QV_ALEMBIC_DIR", std::nullopt);
    EXPECT_EQ(app::db::migrations_dir(), app::db::DATA_DIR().parent_path() / "backend" / "alembic");
  }
}
