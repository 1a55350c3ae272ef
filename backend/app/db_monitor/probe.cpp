#include "app/db_monitor/probe.hpp"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "app/db/engine.hpp"
#include "app/db/errors.hpp"
#include "app/db_monitor/db_monitor.hpp"

namespace app::db_monitor {

namespace {

using Clock = std::chrono::steady_clock;

const char* const CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS _qv_database_monitor (id INTEGER PRIMARY KEY CHECK(id=1), "
    "checked_at INTEGER NOT NULL)";
const char* const UPSERT =
    "INSERT INTO _qv_database_monitor VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET "
    "checked_at=excluded.checked_at";

struct Failure {
  int code;
};

struct Budget {
  Clock::time_point start;
};

int over_budget(void* arg) {
  auto* b = static_cast<Budget*>(arg);
  return std::chrono::duration<double>(Clock::now() - b->start).count() > PROBE_BUDGET_SECONDS ? 1 : 0;
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    int code = db ? sqlite3_extended_errcode(db) : rc;
    throw Failure{code ? code : rc};
  }
}

// Runs one statement to its first row (or its end), binding `param` when given.
void run(sqlite3* db, const char* sql, std::optional<sqlite3_int64> param = std::nullopt) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    check(db, rc);
  }
  if (param) sqlite3_bind_int64(stmt, 1, *param);
  rc = sqlite3_step(stmt);
  int code = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? SQLITE_OK : sqlite3_extended_errcode(db);
  sqlite3_finalize(stmt);
  if (code != SQLITE_OK) throw Failure{code};
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(const std::string& path) {
  std::error_code ec;
  auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) full = std::filesystem::absolute(path);
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : full.string()) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

ProbeResult probe(const std::string& path) {
  Budget budget{Clock::now()};
  ProbeResult result;
  sqlite3* db = nullptr;
  try {
    try {
      std::string uri = file_uri(path) + "?mode=rw";
      app::db::configure_sqlite_driver();
      int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
      check(db, rc);
      sqlite3_extended_result_codes(db, 1);
      sqlite3_busy_timeout(db, PROBE_BUSY_TIMEOUT_MS);
      // Time spent opening counts against the budget too.
      sqlite3_progress_handler(db, 100, over_budget, &budget);
      run(db, "SELECT rootpage FROM sqlite_schema LIMIT 1");
      result.read_ok = true;
      run(db, "BEGIN IMMEDIATE");
      run(db, CREATE_TABLE);
      run(db, UPSERT, static_cast<sqlite3_int64>(std::time(nullptr)));
      run(db, "COMMIT");
      result.write_ok = true;
    } catch (const Failure& f) {
      result.error = error_kind(app::db::OperationalError("probe", app::db::Dialect::sqlite, f.code));
    }
  } catch (...) {
    if (db) sqlite3_close_v2(db);
    throw;
  }
  // Closing rolls back a write transaction that did not commit.
  if (db) sqlite3_close_v2(db);
  result.duration_seconds = std::chrono::duration<double>(Clock::now() - budget.start).count();
  return result;
}

}  // namespace app::db_monitor
