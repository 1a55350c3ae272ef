// The unified yearly tax rates: the published figures, per-unit division, and every miss.
#include <gtest/gtest.h>

#include "app/refdata/gfr_unified_rates.hpp"

namespace {

using namespace app::gfr_unified_rates;

TEST(GfrUnifiedRates, PublishedFiguresPerUnit) {
  struct Case {
    const char* code;
    int year;
    double want;
  };
  const std::vector<Case> cases{
      {"EUR", 2024, 25.16}, {"USD", 2015, 24.69},       {"JPY", 2024, 0.1535}, {"IDR", 2025, 0.00132},
      {"TRY", 2023, 0.94},  {"TRY", 2024, 70.48 / 100}, {"HRK", 2022, 3.25},   {"RUB", 2021, 0.294},
      {"XDR", 2020, 32.25}, {"EUR", 2015, 27.27},       {"USD", 2025, 21.84},  {"JPY", 2016, 0.225},
  };
  for (const auto& c : cases) {
    auto r = rate(c.code, c.year);
    ASSERT_TRUE(r) << c.code << " " << c.year;
    EXPECT_NEAR(*r, c.want, 1e-12) << c.code << " " << c.year;
  }
}

TEST(GfrUnifiedRates, MissesGiveNothing) {
  const std::vector<std::pair<const char*, int>> misses{
      {"EUR", 2014}, {"EUR", 2026}, {"eur", 2024}, {"CZK", 2020}, {"HRK", 2023}, {"RUB", 2022}, {"ISK", 2017},
      {"GBX", 2024}};
  for (auto [code, year] : misses) EXPECT_FALSE(rate(code, year)) << code << " " << year;
  for (int y = FIRST_YEAR; y <= LAST_YEAR; ++y) EXPECT_FALSE(rate("CZK", y));
}

TEST(GfrUnifiedRates, OneTablePerYearWithItsInstruction) {
  const auto& t = TABLES();
  ASSERT_EQ(t.size(), 11u);
  EXPECT_EQ(t.begin()->first, FIRST_YEAR);
  EXPECT_EQ(t.rbegin()->first, LAST_YEAR);
  EXPECT_EQ(t.at(2021).instruction, "GFŘ-D-54");
  EXPECT_EQ(t.at(2025).issued, "2026-01-07");
  EXPECT_EQ(t.at(2024).source,
            "https://financnisprava.gov.cz/assets/cs/prilohy/d-sprava-dani-a-poplatku/Pokyn_GFR-D-66.pdf");
}

}  // namespace
