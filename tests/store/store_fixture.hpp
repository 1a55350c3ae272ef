#pragma once
// A fresh main database (SQLite file, migrated) and key folder per test, a recording fake of the
// transaction ledger, and a helper that runs code as a given owner.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/ctx.hpp"
#include "app/db/db.hpp"
#include "app/store/store.hpp"
#include "support/test_support.hpp"

namespace storetest {

using app::store::Json;

// The application root of this test binary (QV_ROOT), fixed before the store reads it.
const std::filesystem::path& test_root();

// Parsed records of the fake ledger: one per non-empty line of the content.
class LineBatch : public app::store::TxBatch {
 public:
  explicit LineBatch(std::vector<std::string> lines) : lines(std::move(lines)) {}
  std::size_t size() const override { return lines.size(); }
  std::vector<std::string> lines;
};

// Counts parses and writes real `transactions` rows, so cascades and rollbacks are visible.
struct FakeLedger {
  std::atomic<int> parses{0};
  std::atomic<int> reanchors{0};
  app::store::Ledger port();
};

// Binds a session of `owner` to the calling thread for its lifetime (keeping the other values of
// the current context, a settings snapshot included).
class AsOwner {
 public:
  explicit AsOwner(const std::string& owner);

 private:
  std::unique_ptr<app::ctx::Bind> bind_;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Number of ledger rows of a source (by label) of an owner.
  std::int64_t ledger_rows(const std::string& owner, const std::string& label);
  std::int64_t count(const std::string& sql, const app::db::Params& params = {});
  void exec(const std::string& sql, const app::db::Params& params = {});

  std::unique_ptr<qvtest::TempDir> dir_;
  std::unique_ptr<FakeLedger> ledger_;
};

}  // namespace storetest
