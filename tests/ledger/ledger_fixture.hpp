#pragma once
// A migrated main database per test (SQLite file, or a PostgreSQL schema for the Pg suites), fake
// readers for the kinds the ledger reaches through its seam, and a recorder of the ledger's log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/db/db.hpp"
#include "app/models/conventions.hpp"
#include "app/txstore/txstore.hpp"
#include "support/test_support.hpp"

namespace ledgertest {

using app::txstore::Json;
using app::txstore::Transaction;
using app::txstore::Txs;

// A record with the fields the external id reads; the rest default.
Transaction tx(const std::string& day, const std::string& broker, const std::string& kind, const std::string& key,
               double qty, std::optional<double> amount = std::nullopt, Json raw = Json::object());

// Records written as a JSON list, the content the fake readers read back: [{"d", "b", "k", "i", "q",
// "a", "raw"}...]. A content holding "BAD" is refused.
std::string content_of(const Txs& txs);
Txs read_content(std::string_view content);

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // PostgreSQL suites override this to point the engine at a schema of their own.
  virtual void configure_database();

  std::int64_t add_source(const std::string& owner, const std::string& label, const std::string& kind,
                          const std::string& content, bool enabled = true, int raw_rev = app::models::RAW_REV);
  std::int64_t count(const std::string& sql, const app::db::Params& params = {});
  void exec(const std::string& sql, const app::db::Params& params = {});
  // The ledger's warnings and info lines since the test began.
  std::vector<std::string> log_lines() const;

  std::unique_ptr<qvtest::TempDir> dir_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  // How many times the live reader saw a context, and the size of the last one.
  std::shared_ptr<int> context_calls_ = std::make_shared<int>(0);
};

}  // namespace ledgertest
