// The five broker formats of Switzerland, Germany and Italy as the catalogue sees them: their
// registered attributes, and each example export claimed by its own format when every format is
// asked in detection order.
#include <gtest/gtest.h>

#include <string>

#include "app/compat/csv.hpp"
#include "app/formats/catalogue.hpp"
#include "support/records.hpp"

namespace {

TEST(SwissFormats, RegisteredAttributes) {
  app::formats::register_all();
  struct Case {
    const char* id;
    const char* label;
    const char* platform_label;
  };
  const Case cases[] = {
      {"directa", "Directa", "Directa SIM"},   {"finpension", "finpension", "finpension"},
      {"parqet", "Parqet", "Parqet"},          {"swissquote", "Swissquote", "Swissquote"},
      {"traderepublic", "Trade Republic", "Trade Republic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto f = app::formats::get(c.id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->label, c.label);
    EXPECT_EQ(f->platform, c.id);
    EXPECT_EQ(f->platform_label, c.platform_label);
    EXPECT_EQ(f->priority, 500);
    EXPECT_TRUE(f->options.empty());
    EXPECT_EQ(f->docs_anchor, "");
  }
}

TEST(SwissFormats, EachExportIsClaimedByItsOwnFormat) {
  app::formats::register_all();
  struct Case {
    const char* fixture;
    const char* id;
  };
  const Case cases[] = {
      {"directa.csv", "directa"},
      {"finpension.csv", "finpension"},
      {"parqet.csv", "parqet"},
      {"swissquote.csv", "swissquote"},
      {"traderepublic_de.csv", "traderepublic"},
      {"traderepublic_en.csv", "traderepublic"},
      {"traderepublic_nl.csv", "traderepublic"},
  };
  for (const auto& c : cases) {
    const auto text = qvtest::fixture(c.fixture);
    EXPECT_EQ(app::formats::detect(app::compat::csv::first_line(text)), c.id) << c.fixture;
  }
  // A Directa export that opens with its header row instead of the banner.
  EXPECT_EQ(app::formats::detect("Data operazione;Data valuta;Tipo operazione;Importo euro"), "directa");
}

}  // namespace
