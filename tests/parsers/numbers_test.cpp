#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/parsers/numbers.hpp"

namespace {

using app::parsers::MixedFloat;

constexpr double AMBIGUOUS = 1e300;  // table marker for an ambiguous answer
constexpr double NONE = -1e300;      // table marker for no number

void expect_mixed(const std::string& text, double want) {
  SCOPED_TRACE("text: [" + text + "]");
  const MixedFloat got = app::parsers::mixed_float(text);
  if (want == AMBIGUOUS) {
    EXPECT_TRUE(got.is_ambiguous());
  } else if (want == NONE) {
    EXPECT_TRUE(got.is_none());
  } else {
    ASSERT_TRUE(got.is_number());
    EXPECT_EQ(got.value(), want);
  }
}

TEST(MixedFloat, ReadsEveryLocaleAndRefusesToGuess) {
  struct Case {
    std::vector<std::string> texts;
    double want;
  };
  const Case cases[] = {
      {{"1234"}, 1234},
      {{"12,5", "12.5"}, 12.5},
      {{"1,234", "1.234", "-1,234"}, AMBIGUOUS},
      {{"1234,567"}, AMBIGUOUS},
      {{"0,123", "00,123"}, 0.123},
      {{",123"}, 0.123},
      {{"1,2345"}, 1.2345},
      {{"1,234,567", "1.234.567"}, 1234567},
      {{"1,23,456", ",123,456", "1.2.3", "1..2"}, NONE},
      {{"1.234,56"}, 1234.56},
      {{"1,234.56"}, 1234.56},
      {{"1.234.567,89"}, 1234567.89},
      {{"1.2,3"}, 12.3},
      {{"1,2.3,4"}, NONE},
      {{"1 234,5", "1\xC2\xA0" "234,5", "1\xE2\x80\xAF" "234,5", "1\xE2\x80\x89" "234,5", "1\t234,5"}, 1234.5},
      {{"1'234.50", "1\xE2\x80\x99" "234.50"}, 1234.5},
      {{"  \"1.234,56\"  "}, 1234.56},
      {{" \"\"1'234.50\"\" "}, 1234.5},
      {{"\xE2\x88\x92" "5", "--5", "- 5"}, -5},
      {{"+-5"}, 5},
      {{"5-", "(12)", "1e5", "\xE2\x82\xAC" "12", "12abc"}, NONE},
      {{"1."}, 1},
      {{".5"}, 0.5},
      {{"."}, NONE},
      {{"0.000"}, 0},
      {{"-", "", "   ", "\"\"", "\"  \""}, NONE},
  };
  for (const auto& c : cases)
    for (const auto& t : c.texts) expect_mixed(t, c.want);
  EXPECT_TRUE(app::parsers::mixed_float(std::nullopt).is_none());
  // "-0" keeps its sign.
  const auto neg_zero = app::parsers::mixed_float("-0");
  ASSERT_TRUE(neg_zero.is_number());
  EXPECT_TRUE(std::signbit(neg_zero.value()));
}

TEST(MixedFloat, NonFiniteValuesNeverComeBack) {
  const std::string huge(400, '9');
  for (const std::string& t : std::vector<std::string>{huge, huge + ".5", "1" + std::string(309, '0') + ",5", "nan", "inf"}) {
    SCOPED_TRACE(t.substr(0, 20));
    EXPECT_TRUE(app::parsers::mixed_float(t).is_none());
  }
  // Thousands groups that add up beyond the double range.
  std::string grouped = "1";
  for (int i = 0; i < 110; ++i) grouped += ",000";
  EXPECT_TRUE(app::parsers::mixed_float(grouped).is_none());
  EXPECT_FALSE(app::parsers::both_readings("9" + std::string(400, '0') + ",000").has_value());
  EXPECT_FALSE(app::parsers::resolve_ambiguous("1,234", std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(app::parsers::resolve_ambiguous("1,234", std::nan("")).has_value());
}

TEST(ResolveAmbiguous, PicksTheReadingNearTheExpectedValue) {
  struct Case {
    const char* text;
    std::optional<double> expected;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1,234", 1234, 1234},
      {"1,234", 1.25, 1.234},
      {"1,234", 1300, std::nullopt},
      {"-1,234", 1234, -1234},
      {"1,234", -1234, 1234},  // signs play no part in the test
      {"1,000", 1020, 1000},   // band 20.4
      {"1,000", 1021, std::nullopt},
      {"1,000", 0.985, 1},  // band 0.02
      {"1,234", std::nullopt, std::nullopt},
      {"1,234", 0.0, std::nullopt},
      {"x", 5.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " expected " + (c.expected ? std::to_string(*c.expected) : "none"));
    EXPECT_EQ(app::parsers::resolve_ambiguous(c.text, c.expected), c.want);
  }
  const auto both = app::parsers::both_readings("\xE2\x88\x92" "1.234");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->first, -1234);
  EXPECT_EQ(both->second, -1.234);
}

TEST(CzFloat, DecimalCommaCells) {
  struct Case {
    std::optional<std::string> text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1.234,56", 1234.56},
      {"1234,5", 1234.5},
      {"1.234", 1.234},
      {"1.234.567", std::nullopt},
      {"-12,5", -12.5},
      {"\"3,0\"", 3},
      {" \" 3,0 \" ", 3},
      {"1 234,5", std::nullopt},
      {"1,234.56", 1.23456},
      {"\xE2\x88\x92" "5", std::nullopt},
      {"1,5e3", 1500},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e999", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(app::parsers::cz_float(c.text), c.want);
  }
}

}  // namespace
