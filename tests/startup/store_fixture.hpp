#pragma once
// A migrated SQLite main database in a temporary folder, with the key folder and the market cache
// folder pointed there too, for the in-process start-up tests.
#include <filesystem>
#include <string>

#include "app/db/db.hpp"
#include "startup/env_guard.hpp"
#include "support/test_support.hpp"

namespace startuptest {

class StoreFixture {
 public:
  StoreFixture();
  ~StoreFixture();

  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& cache() const { return cache_; }
  std::int64_t count(const std::string& table, const std::string& where = "");
  void exec(const std::string& sql, const app::db::Params& params = {});

 private:
  EnvGuard env_{{"MARKET_CACHE_DIR", "APP_SECRET", "DATABASE_URL"}};
  qvtest::TempDir dir_;
  std::filesystem::path data_, cache_;
};

}  // namespace startuptest
