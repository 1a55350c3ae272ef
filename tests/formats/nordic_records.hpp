#pragma once
// Expected import records of the broker statement formats as table rows, compared field by field
// (the field that differs is named), and the fixtures those formats are read from.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/compat/dates.hpp"
#include "app/parsers/transaction.hpp"
#include "support/test_support.hpp"

// Table rows name only the fields a case needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace formats_test {

struct Want {
  std::string date;
  std::string kind;
  std::string key;
  std::string name;
  double quantity = 0.0;
  std::optional<double> amount;
  std::optional<std::string> currency;
  std::optional<double> price;
  std::optional<double> amount_eur;
  std::optional<double> fee_eur;
  std::string raw = "{}";  // JSON text; compared as a mapping
};

inline void expect_optional(const std::optional<double>& got, const std::optional<double>& want, const char* what) {
  EXPECT_EQ(got.has_value(), want.has_value()) << what;
  if (got && want) {
    EXPECT_DOUBLE_EQ(*got, *want) << what;
  }
}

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
    expect_optional(g.amount, w.amount, "amount");
    EXPECT_EQ(g.currency, w.currency);
    expect_optional(g.price, w.price, "price");
    expect_optional(g.amount_eur, w.amount_eur, "amount_eur");
    expect_optional(g.fee_eur, w.fee_eur, "fee_eur");
    EXPECT_TRUE(app::parsers::json_equal(g.raw, nlohmann::ordered_json::parse(w.raw))) << g.raw.dump();
  }
}

// The text of tests/formats/fixtures/<name>.
inline std::string fixture(const std::string& name) {
  return qvtest::read_file(qvtest::source_dir() / "tests" / "formats" / "fixtures" / name);
}

// The message of the std::invalid_argument `fn` throws ("" when it throws none).
template <class Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace formats_test
