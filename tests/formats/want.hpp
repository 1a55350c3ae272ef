#pragma once
// Expected import records written as table rows, for the statement format tests: a record is
// compared field by field, its raw map by value (key order counts too, so a skip record out of
// place is caught).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat/dates.hpp"
#include "app/parsers/transaction.hpp"
#include "support/test_support.hpp"

namespace qvtest {

struct Want {
  const char* date;
  const char* kind;
  const char* instrument;
  const char* name;
  double quantity;
  std::optional<double> amount;
  std::optional<const char*> currency;
  std::optional<double> amount_eur;
  std::optional<double> price;
  std::optional<double> fee_eur;
  std::string raw;  // JSON text
};

inline void expect_records(const std::vector<app::parsers::Transaction>& got, const std::vector<Want>& want,
                           const std::string& source) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_EQ(app::compat::dates::isoformat(g.date), w.date);
    EXPECT_EQ(g.source, source);
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.instrument_key, w.instrument);
    EXPECT_EQ(g.name, w.name);
    EXPECT_DOUBLE_EQ(g.quantity, w.quantity);
    EXPECT_EQ(g.amount, w.amount);
    EXPECT_EQ(g.currency, w.currency ? std::optional<std::string>(*w.currency) : std::nullopt);
    EXPECT_EQ(g.amount_eur, w.amount_eur);
    EXPECT_EQ(g.price, w.price);
    EXPECT_EQ(g.fee_eur, w.fee_eur);
    const auto raw = nlohmann::ordered_json::parse(w.raw);
    EXPECT_EQ(g.raw.dump(), raw.dump());
  }
}

inline std::string fixture(const std::string& name) {
  return read_file(source_dir() / "tests/formats/fixtures" / name);
}

}  // namespace qvtest
