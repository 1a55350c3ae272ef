#pragma once
// Migrated main-database engines for the model tests: a SQLite file in a temporary folder, or a
// fresh schema of the shared PostgreSQL test database (dropped again at the end), so parallel
// test processes never see each other's tables.
#include <memory>
#include <string>

#include "app/db/db.hpp"
#include "support/test_support.hpp"

namespace qvtest {

class TestDb {
 public:
  static std::unique_ptr<TestDb> sqlite();
  static std::unique_ptr<TestDb> postgres();  // nullptr when no PostgreSQL URL was given
  ~TestDb();

  const app::db::Engine& engine() const { return *engine_; }
  std::shared_ptr<const app::db::Engine> shared() const { return engine_; }
  // Runs the migration scripts of the source tree.
  void migrate() const;

 private:
  TestDb() = default;
  std::unique_ptr<TempDir> dir_;
  std::string pg_base_url_;
  std::string pg_schema_;
  std::shared_ptr<const app::db::Engine> engine_;
};

}  // namespace qvtest
