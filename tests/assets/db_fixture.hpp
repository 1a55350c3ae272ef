#pragma once
// A fresh, migrated SQLite main database and key folder per test; the store acts for the local
// owner.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/db/db.hpp"
#include "support/test_support.hpp"

namespace assetstest {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::int64_t count(const std::string& sql, const app::db::Params& params = {});

  std::unique_ptr<qvtest::TempDir> dir_;
};

}  // namespace assetstest
