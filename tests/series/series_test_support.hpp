#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/series/series.hpp"

namespace series_test {

inline constexpr double N = app::series::MISSING;

inline app::series::Day D(const std::string& text) {
  auto d = app::series::parse_day(text);
  if (!d) throw std::invalid_argument("bad day in test: " + text);
  return *d;
}

// Equal as the data-frame tests compare: NaN equals NaN, numbers within a relative 1e-12.
inline ::testing::AssertionResult same_values(std::span<const double> got, const std::vector<double>& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "length " << got.size() << " != " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double a = got[i], b = want[i];
    const bool eq = (std::isnan(a) && std::isnan(b)) || a == b ||
                    std::abs(a - b) <= 1e-12 * std::max(std::abs(a), std::abs(b));
    if (!eq) return ::testing::AssertionFailure() << "at " << i << ": " << a << " != " << b;
  }
  return ::testing::AssertionSuccess();
}

inline std::vector<std::string> day_texts(std::span<const app::series::Day> days) {
  std::vector<std::string> out;
  for (auto d : days) out.push_back(app::series::format_day(d));
  return out;
}

}  // namespace series_test
