#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/compat/csv.hpp"
#include "app/formats/catalogue.hpp"
#include "support/records.hpp"

namespace {

TEST(CryptoFormats, RegisteredWithTheirAttributes) {
  app::formats::register_all();
  struct Case {
    const char* id;
    const char* label;
    const char* platform;
    const char* platform_label;
    const char* docs;
  };
  const Case cases[] = {
      {"bitvavo", "Bitvavo", "bitvavo", "Bitvavo", ""},
      {"coinbase", "Coinbase", "coinbase", "Coinbase", ""},
      {"cointracking", "CoinTracking", "cointracking", "CoinTracking", ""},
      {"cryptocom", "Crypto.com", "cryptocom", "Crypto.com", ""},
      {"delta", "Delta", "delta", "Delta", ""},
      {"relai", "Relai", "relai", "Relai", ""},
      {"revolut-crypto", "Revolut", "revolut", "Revolut", "revolut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto f = app::formats::get(c.id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->label, c.label);
    EXPECT_EQ(f->platform, c.platform);
    EXPECT_EQ(f->platform_label, c.platform_label);
    EXPECT_EQ(f->priority, 500);
    EXPECT_EQ(f->docs_anchor, c.docs);
    EXPECT_TRUE(f->options.empty());
    EXPECT_FALSE(f->has_workbook_test());
  }
  // The crypto statement joins the stock statement's picker row.
  for (const auto& p : app::formats::platforms())
    if (p.id == "revolut") {
      EXPECT_EQ(p.label, "Revolut");
      EXPECT_EQ(p.kinds, (std::vector<std::string>{"revolut", "revolut-crypto"}));
    }
}

TEST(CryptoFormats, EachHeaderIsClaimedByItsOwnFormat) {
  app::formats::register_all();
  const std::pair<const char*, const char*> cases[] = {
      {"bitvavo.csv", "bitvavo"},   {"coinbase.csv", "coinbase"}, {"cointracking.csv", "cointracking"},
      {"cryptocom.csv", "cryptocom"}, {"delta.csv", "delta"},     {"relai.csv", "relai"},
      {"revolut_crypto.csv", "revolut-crypto"},
  };
  for (const auto& [file, kind] : cases) {
    SCOPED_TRACE(file);
    const std::string text = crypto_test::fixture(file);
    const auto line = app::compat::csv::first_line(text);
    EXPECT_EQ(app::formats::detect(line), kind);
    // Through the framework: the long-row count joins the format's own counts.
    const std::string pad(5000, 'x');
    std::string with_long = text;
    if (!with_long.ends_with('\n')) with_long += '\n';
    with_long += pad + "\n";
    const auto records = app::formats::parser_for(kind)(with_long, "acct", {});
    ASSERT_FALSE(records.empty());
    const auto raw = records.front().raw;
    ASSERT_TRUE(raw.contains("importSkips"));
    EXPECT_EQ(raw.at("importSkips").at("cells"), 1);
  }
}

}  // namespace
