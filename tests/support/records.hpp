#pragma once
// Expected import records written as table rows, the one comparison every statement reader test
// runs them through (the field that differs is named), the text of a format fixture, and the
// message of a refusal.
//
// The row layouts differ only in the order and presence of their fields, because the tables that
// use them are written positionally; each suite keeps its layout and its matching rules, and all
// of them are compared by `records::expect_records`.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compat/dates.hpp"
#include "app/parsers/common.hpp"
#include "app/parsers/transaction.hpp"
#include "support/test_support.hpp"

// Table rows name only the fields a case needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qvtest::records {

// How a number is matched: to the bit, to four units in the last place, or within a tolerance
// relative to the expected value (`relative` * (1 + |want|)).
struct Match {
  enum Kind : unsigned char { exact, ulps, within } kind = ulps;
  double relative = 0.0;
};
inline constexpr Match exact{Match::exact};
inline constexpr Match ulps{Match::ulps};
constexpr Match within(double relative) { return Match{Match::within, relative}; }

struct Rules {
  Match quantity = ulps;
  Match amounts = ulps;  // amount, price and the EUR amount
  Match fee_eur = ulps;
  bool raw_key_order = false;  // raw compared as text (key order counts) or as a mapping
};

inline void expect_number(double got, double want, Match m, const char* what) {
  switch (m.kind) {
    case Match::exact:
      EXPECT_EQ(got, want) << what;
      break;
    case Match::ulps:
      EXPECT_DOUBLE_EQ(got, want) << what;
      break;
    case Match::within:
      EXPECT_NEAR(got, want, m.relative * (1 + std::abs(want))) << what;
      break;
  }
}

inline void expect_number(const std::optional<double>& got, const std::optional<double>& want, Match m,
                          const char* what) {
  EXPECT_EQ(got.has_value(), want.has_value()) << what;
  if (got && want) expect_number(*got, *want, m, what);
}

// `W` names date, kind, key, name, quantity, amount, currency, price and raw; a layout without
// amount_eur or fee_eur expects the record to have none. `broker` is checked when given.
template <class W>
void expect_records(const std::vector<app::parsers::Transaction>& got, const std::vector<W>& want,
                    const std::string& source, const std::optional<std::string>& broker, const Rules& rules) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const auto& g = got[i];
    const auto& w = want[i];
    EXPECT_EQ(app::compat::dates::isoformat(g.date), w.date);
    EXPECT_EQ(g.source, source);
    if (broker) {
      EXPECT_EQ(g.broker, *broker);
    }
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.instrument_key, w.key);
    EXPECT_EQ(g.name, w.name);
    expect_number(g.quantity, w.quantity, rules.quantity, "quantity");
    expect_number(g.amount, w.amount, rules.amounts, "amount");
    EXPECT_EQ(g.currency, w.currency ? std::optional<std::string>(*w.currency) : std::nullopt);
    expect_number(g.price, w.price, rules.amounts, "price");
    if constexpr (requires { w.amount_eur; }) {
      expect_number(g.amount_eur, w.amount_eur, rules.amounts, "amount_eur");
    } else {
      EXPECT_FALSE(g.amount_eur.has_value());
    }
    if constexpr (requires { w.fee_eur; }) {
      expect_number(g.fee_eur, w.fee_eur, rules.fee_eur, "fee_eur");
    } else {
      EXPECT_FALSE(g.fee_eur.has_value());
    }
    const auto raw = nlohmann::ordered_json::parse(w.raw);
    if (rules.raw_key_order) {
      EXPECT_EQ(g.raw.dump(), raw.dump());
    } else {
      EXPECT_TRUE(app::parsers::json_equal(g.raw, raw)) << g.raw.dump();
    }
  }
}

// The text of tests/formats/fixtures/<name>.
inline std::string fixture(const std::string& name) {
  return read_file(source_dir() / "tests" / "formats" / "fixtures" / name);
}

// The message of the std::invalid_argument `fn` throws; "" when it throws none.
template <class Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return {};
}

// A date as ISO text, "none" when there is none.
inline std::string iso(const std::optional<app::parsers::Date>& d) {
  return d ? app::compat::dates::isoformat(*d) : "none";
}

}  // namespace qvtest::records

// The Swiss, German and Italian broker formats: raw compared with its key order, numbers exactly.
namespace qvtest {

struct Want {
  const char* date;
  const char* kind;
  const char* key;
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
  records::expect_records(got, want, source, std::nullopt,
                          {.quantity = records::ulps,
                           .amounts = records::exact,
                           .fee_eur = records::exact,
                           .raw_key_order = true});
}

using records::fixture;

}  // namespace qvtest

// The crypto exchanges and trackers: computed amounts and prices within a relative tolerance.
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
  qvtest::records::expect_records(
      got, want, source, broker,
      {.quantity = qvtest::records::within(1e-12), .amounts = qvtest::records::within(1e-9)});
}

using qvtest::records::fixture;
using qvtest::records::refusal;

}  // namespace crypto_test

// The Nordic and Dutch broker formats.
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

inline void expect_records(const std::vector<app::parsers::Transaction>& got, const std::vector<Want>& want,
                           const std::string& source, const std::string& broker) {
  qvtest::records::expect_records(got, want, source, broker, {});
}

inline void expect_optional(const std::optional<double>& got, const std::optional<double>& want, const char* what) {
  qvtest::records::expect_number(got, want, qvtest::records::ulps, what);
}

using qvtest::records::fixture;
using qvtest::records::refusal;

}  // namespace formats_test

// The parsers and the broker formats read like them; a row that leaves out the EUR amount and the
// EUR fee expects the record to have none.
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
  std::optional<double> amount_eur;
  std::optional<double> fee_eur;
};

inline void expect_records(const std::vector<app::parsers::Transaction>& got, const std::vector<Want>& want,
                           const std::string& source, const std::string& broker) {
  qvtest::records::expect_records(got, want, source, broker, {});
}

using qvtest::records::refusal;

}  // namespace parsers_test

namespace broker_test = parsers_test;
