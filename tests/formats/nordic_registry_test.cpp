#include <gtest/gtest.h>

#include "app/compat/csv.hpp"
#include "app/formats/catalogue.hpp"
#include "support/records.hpp"

namespace {

// The broker exports join the registry at start-up and each claims its own header, asked in the
// registry's order after the older formats.
TEST(NordicFormats, EachHeaderIsClaimedByItsOwnFormat) {
  app::formats::register_all();
  struct Case {
    const char* fixture;
    const char* id;
    const char* label;
    const char* platform_label;
  };
  const Case cases[] = {
      {"avanza.csv", "avanza", "Avanza", "Avanza"},
      {"bux.csv", "bux", "BUX", "BUX"},
      {"rabobank.csv", "rabobank", "Rabobank", "Rabobank"},
      {"saxo.csv", "saxo", "Saxo", "Saxo Bank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto text = formats_test::fixture(c.fixture);
    EXPECT_EQ(app::formats::detect(app::compat::csv::first_line(text)), c.id);
    const auto format = app::formats::get(c.id);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->label, c.label);
    EXPECT_EQ(format->platform, c.id);
    EXPECT_EQ(format->platform_label, c.platform_label);
    EXPECT_EQ(format->priority, 500);
    EXPECT_TRUE(format->options.empty());
    // Through the registry, with the label the upload gives.
    const auto rows = app::formats::parser_for(c.id)(text, "account", {});
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].source, "account");
    EXPECT_TRUE(rows[0].raw.contains("importSkips"));
  }
  const auto kinds = app::formats::kinds();
  const auto at = [&](const char* id) { return std::find(kinds.begin(), kinds.end(), id) - kinds.begin(); };
  EXPECT_LT(at("revolut"), at("avanza"));
  EXPECT_LT(at("avanza"), at("bux"));
  EXPECT_LT(at("bux"), at("rabobank"));
  EXPECT_LT(at("rabobank"), at("saxo"));
}

// Over-long rows are counted by the framework beside the format's own counts.
TEST(NordicFormats, LongRowsCountBesideTheFormatsOwn) {
  app::formats::register_all();
  const std::string text = "Portefeuille;Datum;Type mutatie;ISIN code;Bedrag\n"
                           "1;01-02-2024;Storting;;1\n"
                           "1;01-02-2024;Storting;" + std::string(5000, 'x') + ";1\n"
                           "1;2024-02-01;Storting;;1\n";
  const auto rows = app::formats::parser_for("rabobank")(text, "r", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].raw["importSkips"].dump(), R"({"dates":1,"cells":1})");
}

}  // namespace
