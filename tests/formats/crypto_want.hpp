#pragma once
// Expected records of the crypto formats as table rows, the comparison that names the field that
// differs, and the fixtures' text.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/compat/dates.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/transaction.hpp"
#include "support/test_support.hpp"

// Table rows name only the fields a case needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace crypto_test {

struct Want {
  std::string date;
  std::string kind;
  std::string key;
  std::string name;
  double quantity = 0.0;
  std::optional<double> amount;
  std::optional<std::string> currency;
  std::optional<double> price;
  std::optional<double> fee_eur;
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
    EXPECT_NEAR(g.quantity, w.quantity, 1e-12 * (1 + std::abs(w.quantity)));
    EXPECT_EQ(g.amount.has_value(), w.amount.has_value());
    if (g.amount && w.amount) {
      EXPECT_NEAR(*g.amount, *w.amount, 1e-9 * (1 + std::abs(*w.amount)));
    }
    EXPECT_EQ(g.currency, w.currency);
    EXPECT_EQ(g.price.has_value(), w.price.has_value());
    if (g.price && w.price) {
      EXPECT_NEAR(*g.price, *w.price, 1e-9 * (1 + std::abs(*w.price)));
    }
    EXPECT_FALSE(g.amount_eur.has_value());
    EXPECT_EQ(g.fee_eur.has_value(), w.fee_eur.has_value());
    if (g.fee_eur && w.fee_eur) {
      EXPECT_DOUBLE_EQ(*g.fee_eur, *w.fee_eur);
    }
    EXPECT_TRUE(app::parsers::json_equal(g.raw, nlohmann::ordered_json::parse(w.raw))) << g.raw.dump();
  }
}

inline std::string fixture(const std::string& name) {
  return qvtest::read_file(qvtest::source_dir() / "tests/formats/fixtures" / name);
}

// The message of the std::invalid_argument `fn` throws; "" when it throws none.
template <class Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace crypto_test
