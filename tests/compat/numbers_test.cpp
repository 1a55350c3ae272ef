#include "app/compat/numbers.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace num = app::compat::numbers;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumbersRepr, MatchesPythonFloatRepr) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {-25.0, "-25.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000025, "2.5e-05"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1000000000000000.0, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {12.0, "12.0"},
      {0.5, "0.5"},
      {-3.75, "-3.75"},
      {17.25, "17.25"},
      {-172.5, "-172.5"},
      {-159.01, "-159.01"},
      {100.0, "100.0"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {123.456, "123.456"},
      {0.00012345, "0.00012345"},
      {INF, "inf"},
      {-INF, "-inf"},
      {NaN, "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(num::repr(c.value), c.text) << c.text;
}

TEST(NumbersRepr, ReadsBackToTheSameDouble) {
  // A spread of magnitudes and awkward mantissas: the text must round-trip exactly.
  double x = 1.0 / 3.0;
  for (int i = 0; i < 2000; ++i) {
    for (double v : {x, -x, 1.0 / x}) {
      auto back = num::parse_float(num::repr(v));
      ASSERT_TRUE(back.has_value()) << num::repr(v);
      EXPECT_EQ(*back, v) << num::repr(v);
    }
    x *= 1.37;
  }
}

TEST(NumbersRound, TiesToEvenOnTheExactBinaryValue) {
  struct Case {
    double value;
    int ndigits;
    double expected;
  };
  const Case cases[] = {
      {2.675, 2, 2.67},  // 2.675 is stored just below the tie
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-0.5, 0, -0.0},
      {-1.5, 0, -2.0},
      {0.125, 2, 0.12},  // an exact tie
      {0.375, 2, 0.38},
      {1.005, 2, 1.0},
      {2.345, 2, 2.35},  // stored just above
      {0.0123456, 4, 0.0123},
      {1234.5678, 6, 1234.5678},
      {150.0, -2, 200.0},
      {250.0, -2, 200.0},
      {149.5, -2, 100.0},
      {249.99, -2, 200.0},
      {250.01, -2, 300.0},
      {-250.0, -2, -200.0},
      {5.0, -1, 0.0},
      {15.0, -1, 20.0},
      {0.9, -1, 0.0},
      {123456.0, -3, 123000.0},
      {1e300, -299, 1e300},
      {1e-320, 2, 0.0},
      {1.0, 400, 1.0},
      {1e300, -400, 0.0},
      {12.34, -400, 0.0},
  };
  for (const auto& c : cases) {
    double r = num::round(c.value, c.ndigits);
    EXPECT_EQ(r, c.expected) << c.value << " to " << c.ndigits;
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.value << " to " << c.ndigits;
  }
}

TEST(NumbersRound, KeepsSignOfZeroAndNonFinite) {
  EXPECT_TRUE(std::signbit(num::round(-0.4, 0)));
  EXPECT_TRUE(std::signbit(num::round(-0.001, 2)));
  EXPECT_TRUE(std::signbit(num::round(-4.0, -1)));
  EXPECT_EQ(num::round(INF, 2), INF);
  EXPECT_TRUE(std::isnan(num::round(NaN, 2)));
  // The "+ 0.0" callers add turns the negative zero into a plain one.
  EXPECT_EQ(num::repr(num::round(-0.001, 2) + 0.0), "0.0");
}

TEST(NumbersRound, RefusesResultsBeyondTheDoubleRange) {
  EXPECT_THROW(num::round(1.7976931348623157e308, -308), std::overflow_error);
}

TEST(NumbersRound, ToIntTiesToEven) {
  struct Case {
    double value;
    std::int64_t expected;
  };
  const Case cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-2.5, -2}, {-3.5, -4}, {56.4, 56}, {99.5, 100}, {-0.49, 0}};
  for (const auto& c : cases) EXPECT_EQ(num::round_to_int(c.value), c.expected) << c.value;
  EXPECT_THROW(num::round_to_int(NaN), std::domain_error);
  EXPECT_THROW(num::round_to_int(INF), std::overflow_error);
  EXPECT_THROW(num::round_to_int(1e19), std::overflow_error);
}

TEST(NumbersFormat, PercentGAndFixed) {
  struct Case {
    double value;
    int precision;
    const char* g;
  };
  const Case g_cases[] = {
      {0.00001, 6, "1e-05"}, {123456789.0, 6, "1.23457e+08"}, {123456.0, 6, "123456"},  {1234567.0, 6, "1.23457e+06"},
      {1.5, 6, "1.5"},       {100.0, 6, "100"},               {-0.0, 6, "-0"},          {0.0001, 6, "0.0001"},
      {2.675, 3, "2.67"},    {0.125, 2, "0.12"},              {1e16, 6, "1e+16"},       {5.0, 0, "5"},
      {INF, 6, "inf"},       {-INF, 6, "-inf"},               {-NaN, 6, "nan"},         {0.1 + 0.2, 17, "0.30000000000000004"},
  };
  for (const auto& c : g_cases) EXPECT_EQ(num::format_g(c.value, c.precision), c.g) << c.g;

  struct FCase {
    double value;
    int decimals;
    const char* f;
  };
  const FCase f_cases[] = {
      {2.675, 2, "2.67"}, {0.125, 2, "0.12"}, {-0.001, 2, "-0.00"}, {1e16, 1, "10000000000000000.0"},
      {2.5, 0, "2"},      {1234.5, 3, "1234.500"}, {NaN, 2, "nan"}, {-INF, 2, "-inf"},
  };
  for (const auto& c : f_cases) EXPECT_EQ(num::format_fixed(c.value, c.decimals), c.f) << c.f;
}

struct ParseCase {
  const char* text;
  std::optional<double> decimal;  // parse_decimal
  std::optional<double> py_float; // parse_float (NaN compared by isnan)
};

TEST(NumbersParse, DecimalAndPythonFloat) {
  const ParseCase cases[] = {
      {"1234", 1234.0, 1234.0},
      {"12.5", 12.5, 12.5},
      {"  -12.5\t", -12.5, -12.5},
      {"+3", 3.0, 3.0},
      {"1234.56", 1234.56, 1234.56},
      {"1.23456", 1.23456, 1.23456},
      {".5", 0.5, 0.5},
      {"5.", 5.0, 5.0},
      {"1e5", 1e5, 1e5},
      {"2.5E-3", 0.0025, 0.0025},
      {"-1e+2", -100.0, -100.0},
      {"\u00a01.5\u202f", 1.5, 1.5},  // Unicode blanks at the ends
      {"1e400", std::nullopt, INF},
      {"-1e400", std::nullopt, -INF},
      {"1e-400", 0.0, 0.0},
      {"nan", std::nullopt, NaN},
      {"-NaN", std::nullopt, NaN},
      {"inf", std::nullopt, INF},
      {"-Infinity", std::nullopt, -INF},
      {"+iNF", std::nullopt, INF},
      {"1_000.5", std::nullopt, 1000.5},
      {"1_000e1_0", std::nullopt, 1000e10},
      {"1__000", std::nullopt, std::nullopt},
      {"_1", std::nullopt, std::nullopt},
      {"1_", std::nullopt, std::nullopt},
      {"1_.5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"1.2.3", std::nullopt, std::nullopt},
      {"1 234,5", std::nullopt, std::nullopt},
      {"1,5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"\u22125", std::nullopt, std::nullopt},  // the minus sign is no sign here
      {"1e", std::nullopt, std::nullopt},
      {"e5", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"infinit", std::nullopt, std::nullopt},
      {"5-", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(num::parse_decimal(c.text), c.decimal) << "parse_decimal '" << c.text << "'";
    auto f = num::parse_float(c.text);
    ASSERT_EQ(f.has_value(), c.py_float.has_value()) << "parse_float '" << c.text << "'";
    if (!f) continue;
    if (std::isnan(*c.py_float)) EXPECT_TRUE(std::isnan(*f)) << c.text;
    else EXPECT_EQ(*f, *c.py_float) << c.text;
  }
  EXPECT_TRUE(std::signbit(*num::parse_decimal("-0")));
  EXPECT_EQ(*num::parse_decimal("0.30000000000000004"), 0.1 + 0.2);
}

TEST(NumbersParse, IntLikePythonInt) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"42", 42},
      {"  -7 \n", -7},
      {"+0", 0},
      {"007", 7},
      {"1_000_000", 1000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"0x1f", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(num::parse_int(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
