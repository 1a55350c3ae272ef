#include "app/db/migrations.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "app/db/db.hpp"
#include "app/core/logging.hpp"

namespace app::db {

namespace {

const char* const VERSION_TABLE_DDL =
    "CREATE TABLE IF NOT EXISTS qv_migrations (version VARCHAR(255) NOT NULL PRIMARY KEY, "
    "applied_at VARCHAR(32) NOT NULL)";

bool is_script_name(const std::string& name) {
  if (name.size() < 10 || name.substr(name.size() - 4) != ".sql") return false;
  std::size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  return digits >= 4 && digits < name.size() - 4 && name[digits] == '_';
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read migration script " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has_fk_marker(const std::string& text) {
  auto end = text.find('\n');
  std::string first = text.substr(0, end);
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
  return first == "-- qv: foreign-keys-off";
}

std::set<std::string> read_applied(Connection& c) {
  std::set<std::string> out;
  for (const auto& row : c.query("SELECT version FROM qv_migrations"))
    out.insert(row.get<std::string>(0));
  return out;
}

void open_migration_tx(Connection& c) {
  c.begin_immediate();
  c.exec(VERSION_TABLE_DDL);
  // Concurrent start-ups on one PostgreSQL database take turns here.
  if (c.dialect() == Dialect::postgresql) c.exec("LOCK TABLE qv_migrations IN EXCLUSIVE MODE");
}

}  // namespace

std::vector<MigrationScript> list_migrations(const std::filesystem::path& dir, Dialect dialect) {
  auto folder = dir / (dialect == Dialect::sqlite ? "sqlite" : "postgresql");
  if (!std::filesystem::is_directory(folder))
    throw std::runtime_error("migration folder not found: " + folder.string());
  std::vector<MigrationScript> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (!is_script_name(name)) continue;
    MigrationScript s;
    s.version = name.substr(0, name.size() - 4);
    s.path = entry.path();
    s.foreign_keys_off = dialect == Dialect::sqlite && has_fk_marker(read_text(entry.path()));
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  return out;
}

std::vector<std::string> applied_migrations(const Engine& engine) {
  Connection c = engine.connect();
  Session s(std::move(c));
  if (!table_exists(s, "qv_migrations")) return {};
  auto set = read_applied(s.connection());
  return {set.begin(), set.end()};
}

std::vector<std::string> upgrade(const Engine& engine, const std::filesystem::path& dir) {
  auto scripts = list_migrations(dir, engine.dialect());
  Connection c = engine.connect();
  bool fk_off = false;
  std::vector<std::string> applied_now;
  try {
    open_migration_tx(c);
    auto done = read_applied(c);
    std::vector<const MigrationScript*> pending;
    for (const auto& s : scripts)
      if (!done.count(s.version)) pending.push_back(&s);
    if (pending.empty()) {
      c.commit();
      return {};
    }
    bool wants_fk_off = std::any_of(pending.begin(), pending.end(), [](auto* s) { return s->foreign_keys_off; });
    if (wants_fk_off) {
      // The pragma is ignored inside a transaction: switch it off between transactions, then look
      // at the pending list again under the new write lock.
      c.rollback();
      c.driver_exec("PRAGMA foreign_keys=OFF");
      fk_off = true;
      open_migration_tx(c);
      done = read_applied(c);
      pending.clear();
      for (const auto& s : scripts)
        if (!done.count(s.version)) pending.push_back(&s);
    }
    for (const auto* s : pending) {
      for (const auto& stmt : split_sql(read_text(s->path))) {
        try {
          c.exec(stmt);
        } catch (const DatabaseError& e) {
          // Name the script in the message; keep the error's kind and code.
          std::string msg = "migration " + s->version + " failed: " + e.what();
          if (dynamic_cast<const IntegrityError*>(&e)) throw IntegrityError(msg, e.dialect(), e.code(), e.sqlstate());
          if (dynamic_cast<const OperationalError*>(&e)) throw OperationalError(msg, e.dialect(), e.code(), e.sqlstate());
          throw DatabaseError(msg, e.dialect(), e.code(), e.sqlstate());
        }
      }
      c.exec("INSERT INTO qv_migrations (version, applied_at) VALUES (?, ?)",
             {s->version, encode_timestamp(utc_now())});
      applied_now.push_back(s->version);
    }
    if (fk_off) {
      auto dangling = c.query("PRAGMA foreign_key_check");
      if (!dangling.empty()) {
        const auto& r = dangling.front();
        throw IntegrityError("migration leaves " + std::to_string(dangling.size()) +
                                 " dangling foreign key reference(s), first in table " +
                                 r.get<std::string>(0),
                             Dialect::sqlite, 787);
      }
    }
    c.commit();
  } catch (...) {
    c.rollback();
    if (fk_off) {
      try {
        c.driver_exec("PRAGMA foreign_keys=ON");
      } catch (...) {
        c.invalidate();
      }
    }
    throw;
  }
  if (fk_off) {
    try {
      c.driver_exec("PRAGMA foreign_keys=ON");
    } catch (...) {
      c.invalidate();  // never hand out a connection without foreign keys
    }
  }
  return applied_now;
}

}  // namespace app::db
