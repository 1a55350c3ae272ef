// The live catalogue of a migrated database (SQLite pragmas, PostgreSQL information_schema and
// pg_catalog) must match the declared catalogue exactly: columns with type, nullability and table
// default, primary keys, named unique constraints, indexes and cascading foreign keys. The tables
// that create_all() builds from the catalogue must match it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "app/models/models.hpp"
#include "models/test_db.hpp"

namespace {

using app::db::Dialect;
using app::models::Column;
using app::models::ColumnType;
using app::models::Table;

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// One canonical text per table; `with_auto` is off on SQLite, where an integer primary key is
// always numbered by the database and "autoincrement" cannot be read back.
std::string describe(const Table& t, bool with_auto) {
  std::ostringstream out;
  for (const auto& c : t.columns) {
    out << "column " << c.name << " " << app::models::to_string(c.type)
        << (c.nullable ? " NULL" : " NOT NULL") << " default=" << (c.table_default ? "'" + *c.table_default + "'" : "-")
        << (with_auto && c.autoincrement ? " generated" : "") << "\n";
  }
  out << "primary key (" << join(t.primary_key) << ")\n";
  std::vector<std::string> lines;
  for (const auto& u : t.unique_constraints) lines.push_back("unique " + (u.name.empty() ? "-" : u.name) + " (" + join(u.columns) + ")");
  for (const auto& i : t.indexes) lines.push_back(std::string(i.unique ? "unique index " : "index ") + i.name + " (" + join(i.columns) + ")");
  for (const auto& f : t.foreign_keys) lines.push_back("foreign key " + f.column + " -> " + f.ref_table + "." + f.ref_column + " ON DELETE " + f.on_delete);
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out << l << "\n";
  return out.str();
}

ColumnType type_of(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(), ::toupper);
  static const std::map<std::string, ColumnType> m = {
      {"TEXT", ColumnType::Text},           {"INTEGER", ColumnType::Integer},
      {"BIGINT", ColumnType::BigInteger},   {"BOOLEAN", ColumnType::Boolean},
      {"TIMESTAMP", ColumnType::Timestamp}, {"TIMESTAMP WITHOUT TIME ZONE", ColumnType::Timestamp},
      {"NUMERIC(18, 6)", ColumnType::Num},  {"NUMERIC(24, 10)", ColumnType::TxNum},
      {"NUMERIC(18,6)", ColumnType::Num},   {"NUMERIC(24,10)", ColumnType::TxNum}};
  auto it = m.find(t);
  if (it == m.end()) throw std::runtime_error("unexpected column type " + t);
  return it->second;
}

// "0", "''", "''::text", "false" -> canonical "0", "", "false".
std::optional<std::string> normalise_default(const std::optional<std::string>& raw, ColumnType type) {
  if (!raw) return std::nullopt;
  std::string v = *raw;
  if (auto p = v.find("::"); p != std::string::npos) v = v.substr(0, p);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  if (type == ColumnType::Boolean) {
    if (v == "0") v = "false";
    if (v == "1") v = "true";
  }
  return v;
}

// Tables that are not part of the schema: the migration runner's bookkeeping.
bool bookkeeping(const std::string& name) { return name == "qv_migrations" || name == "_qv_database_monitor"; }

std::vector<std::string> text_column(app::db::Session& s, const std::string& sql, const app::db::Params& p = {}) {
  std::vector<std::string> out;
  for (const auto& r : s.query(sql, p)) out.push_back(r.get<std::string>(0));
  return out;
}

// Named UNIQUE constraints as SQLite keeps them: only in the table's CREATE text.
std::map<std::string, std::string> sqlite_constraint_names(const std::string& create_sql) {
  std::map<std::string, std::string> by_columns;
  std::size_t pos = 0;
  while ((pos = create_sql.find("CONSTRAINT ", pos)) != std::string::npos) {
    pos += 11;
    auto end = create_sql.find(' ', pos);
    std::string name = create_sql.substr(pos, end - pos);
    auto open = create_sql.find('(', end);
    auto close = create_sql.find(')', open);
    if (create_sql.compare(end, 8, " UNIQUE ") != 0) continue;
    std::string cols;
    for (char c : create_sql.substr(open + 1, close - open - 1)) {
      if (c != '"') cols += c;
    }
    by_columns[cols] = name;
  }
  return by_columns;
}

std::map<std::string, Table> live_sqlite(const app::db::Engine& engine) {
  app::db::Session s(engine.connect());
  std::map<std::string, Table> out;
  for (const auto& name : text_column(s, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    if (bookkeeping(name)) continue;
    Table t;
    t.name = name;
    std::map<int, std::string> pk;
    for (const auto& r : s.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {name})) {
      Column c;
      c.name = r.get<std::string>(0);
      c.type = type_of(r.get<std::string>(1));
      c.nullable = r.get<std::int64_t>(2) == 0;
      c.table_default = normalise_default(r.get<std::optional<std::string>>(3), c.type);
      if (auto k = r.get<std::int64_t>(4)) pk[int(k)] = c.name;
      t.columns.push_back(c);
    }
    for (auto& [k, v] : pk) t.primary_key.push_back(v);
    const auto create_sql = *s.scalar<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
    const auto names = sqlite_constraint_names(create_sql);
    for (const auto& r : s.query("SELECT name, \"unique\", origin FROM pragma_index_list(?)", {name})) {
      const auto ix = r.get<std::string>(0);
      const auto origin = r.get<std::string>(2);
      if (origin == "pk") continue;
      std::vector<std::string> cols = text_column(s, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {ix});
      if (origin == "u") {
        auto it = names.find(join(cols));
        t.unique_constraints.push_back({it == names.end() ? "" : it->second, cols});
      } else {
        t.indexes.push_back({ix, cols, r.get<std::int64_t>(1) != 0});
      }
    }
    for (const auto& r : s.query("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)", {name})) {
      t.foreign_keys.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3)});
    }
    out[name] = t;
  }
  return out;
}

std::map<std::string, Table> live_postgres(const app::db::Engine& engine) {
  app::db::Session s(engine.connect());
  std::map<std::string, Table> out;
  for (const auto& name : text_column(s, "SELECT table_name::text FROM information_schema.tables WHERE table_schema = current_schema() AND table_type = 'BASE TABLE' ORDER BY 1")) {
    if (bookkeeping(name)) continue;
    Table t;
    t.name = name;
    for (const auto& r : s.query(
             "SELECT column_name::text, data_type::text, coalesce(numeric_precision::text, ''), coalesce(numeric_scale::text, ''), "
             "is_nullable::text, column_default::text, is_identity::text FROM information_schema.columns "
             "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position", {name})) {
      Column c;
      c.name = r.get<std::string>(0);
      std::string type = r.get<std::string>(1);
      if (type == "numeric") type = "NUMERIC(" + r.get<std::string>(2) + ", " + r.get<std::string>(3) + ")";
      c.type = type_of(type);
      c.nullable = r.get<std::string>(4) == "YES";
      c.table_default = normalise_default(r.get<std::optional<std::string>>(5), c.type);
      c.autoincrement = r.get<std::string>(6) == "YES";
      t.columns.push_back(c);
    }
    for (const auto& r : s.query(
             "SELECT tc.constraint_name::text, tc.constraint_type::text, kcu.column_name::text "
             "FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu "
             "ON kcu.constraint_schema = tc.constraint_schema AND kcu.constraint_name = tc.constraint_name "
             "WHERE tc.table_schema = current_schema() AND tc.table_name = ? AND tc.constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
             "ORDER BY tc.constraint_name, kcu.ordinal_position", {name})) {
      const auto cname = r.get<std::string>(0);
      const auto col = r.get<std::string>(2);
      if (r.get<std::string>(1) == "PRIMARY KEY") {
        t.primary_key.push_back(col);
        continue;
      }
      if (t.unique_constraints.empty() || t.unique_constraints.back().name != cname) t.unique_constraints.push_back({cname, {}});
      t.unique_constraints.back().columns.push_back(col);
    }
    for (auto& u : t.unique_constraints) {
      // PostgreSQL names a constraint declared on the column "<table>_<column>_key".
      if (u.columns.size() == 1 && u.name == name + "_" + u.columns[0] + "_key") u.name.clear();
    }
    for (const auto& r : s.query(
             "SELECT kcu.column_name::text, ccu.table_name::text, ccu.column_name::text, rc.delete_rule::text "
             "FROM information_schema.referential_constraints rc "
             "JOIN information_schema.key_column_usage kcu ON kcu.constraint_schema = rc.constraint_schema AND kcu.constraint_name = rc.constraint_name "
             "JOIN information_schema.constraint_column_usage ccu ON ccu.constraint_schema = rc.constraint_schema AND ccu.constraint_name = rc.constraint_name "
             "WHERE kcu.table_schema = current_schema() AND kcu.table_name = ?", {name})) {
      t.foreign_keys.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3)});
    }
    for (const auto& r : s.query(
             "SELECT i.relname::text, ix.indisunique::text, a.attname::text FROM pg_index ix "
             "JOIN pg_class i ON i.oid = ix.indexrelid JOIN pg_class t ON t.oid = ix.indrelid "
             "JOIN pg_namespace n ON n.oid = t.relnamespace "
             "CROSS JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, ord) "
             "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
             "WHERE n.nspname = current_schema() AND t.relname = ? AND NOT ix.indisprimary "
             "AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = ix.indexrelid) "
             "ORDER BY i.relname, k.ord", {name})) {
      const auto ix = r.get<std::string>(0);
      if (t.indexes.empty() || t.indexes.back().name != ix) t.indexes.push_back({ix, {}, r.get<std::string>(1) == "true"});
      t.indexes.back().columns.push_back(r.get<std::string>(2));
    }
    out[name] = t;
  }
  return out;
}

void expect_matches_catalogue(const std::map<std::string, Table>& live, bool with_auto) {
  std::set<std::string> declared;
  for (const auto& t : app::models::catalogue()) {
    declared.insert(t.name);
    auto it = live.find(t.name);
    if (it == live.end()) {
      ADD_FAILURE() << "table " << t.name << " is missing";
      continue;
    }
    EXPECT_EQ(describe(it->second, with_auto), describe(t, with_auto)) << "table " << t.name;
  }
  for (const auto& [name, t] : live) EXPECT_TRUE(declared.count(name)) << "undeclared table " << name;
}

TEST(Schema, SqliteMigrationMatchesCatalogue) {
  auto db = qvtest::TestDb::sqlite();
  db->migrate();
  expect_matches_catalogue(live_sqlite(db->engine()), false);
}

TEST(Schema, SqliteCreateAllMatchesCatalogue) {
  auto db = qvtest::TestDb::sqlite();
  app::models::register_all();
  app::db::create_all(db->engine());
  expect_matches_catalogue(live_sqlite(db->engine()), false);
}

TEST(Schema, SqliteAutoincrementIdsAreRowidAliases) {
  // On SQLite a generated id must be an INTEGER primary key of its own (the rowid alias).
  for (const auto& t : app::models::catalogue()) {
    for (const auto& c : t.columns) {
      if (!c.autoincrement) continue;
      EXPECT_EQ(c.type, ColumnType::Integer) << t.name;
      EXPECT_EQ(t.primary_key, std::vector<std::string>{c.name}) << t.name;
    }
  }
}

TEST(Schema, OwnedTablesAreExactlyThoseWithAnOwnerColumn) {
  std::set<std::string> with_owner;
  for (const auto& t : app::models::catalogue()) {
    if (t.column("owner_sid")) with_owner.insert(t.name);
  }
  std::set<std::string> owned;
  for (const auto& o : app::models::OWNED_BY_SID()) {
    EXPECT_TRUE(owned.insert(o.table).second) << "listed twice: " << o.table;
    EXPECT_EQ(app::models::table(o.table).record, o.record);
  }
  EXPECT_EQ(owned, with_owner);
}

TEST(PgSchema, MigrationMatchesCatalogue) {
  auto db = qvtest::TestDb::postgres();
  if (!db) GTEST_SKIP() << "no PostgreSQL test database";
  db->migrate();
  expect_matches_catalogue(live_postgres(db->engine()), true);
}

TEST(PgSchema, CreateAllMatchesCatalogue) {
  auto db = qvtest::TestDb::postgres();
  if (!db) GTEST_SKIP() << "no PostgreSQL test database";
  app::models::register_all();
  app::db::create_all(db->engine());
  expect_matches_catalogue(live_postgres(db->engine()), true);
}

}  // namespace
