#pragma once
// Expected import records as table rows, and the comparison that names the field that differs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/compat/dates.hpp"
#include "app/parsers/transaction.hpp"

// Table rows name only the fields a case needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace parsers_test {

struct Want {
  std::string date;
  std::string kind;
  std::string key;
  std::string name;
  double quantity = 0.0;
  std::optional<double> amount;
  std::optional<std::string> currency;
  std::optional<double> price;
  std::string raw = "{}";  // JSON text; compared as a mapping
};

inline void expect_records(const std::vector<app::parsers::Transaction>& got, const std::vector<Want>& want,
                           const std::string& source, const std::string& broker) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const auto& g = got[i];
    const auto& w = want[i];
    EXPECT_EQ(app::compat::dates::isoformat(g.date), w.date);
    EXPECT_EQ(g.source, source);
    EXPECT_EQ(g.broker, broker);
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.instrument_key, w.key);
    EXPECT_EQ(g.name, w.name);
    EXPECT_DOUBLE_EQ(g.quantity, w.quantity);
    EXPECT_EQ(g.amount.has_value(), w.amount.has_value());
    if (g.amount && w.amount) {
      EXPECT_DOUBLE_EQ(*g.amount, *w.amount);
    }
    EXPECT_EQ(g.currency, w.currency);
    EXPECT_EQ(g.price.has_value(), w.price.has_value());
    if (g.price && w.price) {
      EXPECT_DOUBLE_EQ(*g.price, *w.price);
    }
    EXPECT_FALSE(g.amount_eur.has_value());
    EXPECT_FALSE(g.fee_eur.has_value());
    EXPECT_TRUE(app::parsers::json_equal(g.raw, nlohmann::ordered_json::parse(w.raw))) << g.raw.dump();
  }
}

}  // namespace parsers_test
