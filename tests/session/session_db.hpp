#pragma once
// A migrated SQLite main database in a temporary folder, made the service's main engine for the
// test's duration, and a seeder that puts one row of any table in place for an owner.
#include <map>
#include <memory>
#include <string>

#include "app/db/db.hpp"
#include "support/test_support.hpp"

namespace qvtest {

class SessionDb {
 public:
  SessionDb();
  ~SessionDb();
  // Inserts one row into `table`: owner_sid = `owner` when the table has that column, `values`
  // as given, foreign keys pointing at a row of the referenced table (the owner's when it has one),
  // every other NOT NULL column without a default filled after its declared type. Returns the rowid.
  std::int64_t seed(const std::string& table, const std::string& owner,
                    const std::map<std::string, app::db::Value>& values = {});
  std::int64_t count(const std::string& sql, const app::db::Params& params = {});

 private:
  TempDir dir_;
};

}  // namespace qvtest
