#pragma once
// Engines for the database tests: a SQLite file in a temporary folder, or a PostgreSQL schema of
// its own (the test database is shared by parallel test processes), dropped afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "app/db/db.hpp"
#include "support/test_support.hpp"

namespace dbtest {

class TestDb {
 public:
  // kind "sqlite" or "pg"; for "pg" check available() and skip when false.
  explicit TestDb(const std::string& kind) : kind_(kind) {
    if (kind == "sqlite") {
      engine_ = app::db::Engine::create("sqlite:///" + (dir_.path() / "test.db").string());
      return;
    }
    base_ = qvtest::pg_url();
    if (base_.empty()) return;
    std::random_device rd;
    schema_ = "qvt_" + std::to_string(rd()) + std::to_string(rd() % 100000);
    admin_ = app::db::Engine::create(base_);
    auto c = admin_->connect();
    c.exec("CREATE SCHEMA " + schema_);
    std::string sep = base_.find('?') == std::string::npos ? "?" : "&";
    engine_ = app::db::Engine::create(base_ + sep + "options=-csearch_path%3D" + schema_);
  }
  ~TestDb() {
    if (engine_) engine_->dispose();
    if (admin_) {
      try {
        auto c = admin_->connect();
        c.exec("DROP SCHEMA " + schema_ + " CASCADE");
      } catch (...) {
      }
      admin_->dispose();
    }
  }
  bool available() const { return engine_ != nullptr; }
  const app::db::Engine& engine() const { return *engine_; }
  std::shared_ptr<const app::db::Engine> shared() const { return engine_; }
  const std::string& url() const { return engine_->url(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::string kind_;
  qvtest::TempDir dir_;
  std::string base_;
  std::string schema_;
  std::shared_ptr<const app::db::Engine> admin_;
  std::shared_ptr<const app::db::Engine> engine_;
};

// Defines TEST(Suite, Name) on SQLite and TEST(PgSuite, Name) on PostgreSQL from one body that
// receives `const TestDb& db`.
#define DB_TEST(Suite, Name)                                   \
  static void Suite##_##Name##_body(const dbtest::TestDb& db); \
  TEST(Suite, Name) {                                          \
    dbtest::TestDb db("sqlite");                               \
    Suite##_##Name##_body(db);                                 \
  }                                                            \
  TEST(Pg##Suite, Name) {                                      \
    dbtest::TestDb db("pg");                                   \
    if (!db.available()) GTEST_SKIP() << "no PostgreSQL URL";  \
    Suite##_##Name##_body(db);                                 \
  }                                                            \
  static void Suite##_##Name##_body(const dbtest::TestDb& db)

// Sets an environment variable for one scope and restores it.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace dbtest
