#include <gtest/gtest.h>

#include <string>

#include "app/compat/csv.hpp"
#include "app/formats/catalogue.hpp"

namespace {

// The six broker formats join the start-up registry with their labels, and the catalogue's
// detection hands each its own export (no other format claims it first).
TEST(UkBrokerFormats, RegisteredAndDetected) {
  app::formats::register_all();
  struct Case {
    const char* id;
    const char* label;
    const char* platform_label;
    const char* header;
  };
  const Case cases[] = {
      {"disnat", "Disnat", "Disnat (Desjardins)",
       "Date de transaction,Date de r\u00e8glement,Type de transaction,Symbole,Devise du compte"},
      {"etoro", "eToro", "eToro", "Date,Type,Details,Amount,Units,Realized Equity Change,Balance,Position ID,Asset type"},
      {"freetrade", "Freetrade", "Freetrade",
       "Title,Type,Timestamp,Account Currency,Total Amount,Buy / Sell,Ticker,ISIN,Price per Share in Account "
       "Currency,Quantity,Dividend Ex Date"},
      {"investengine", "InvestEngine", "InvestEngine",
       "Security / ISIN,Transaction Type,Quantity,Share Price,Total Trade Value,Trade Date/Time,Settlement Date"},
      {"investimental", "Investimental", "Investimental",
       "Account Name,Order ID,Side,Symbol,Price,Volume,Value,Fee,Update Type,Update Time"},
      {"schwab", "Schwab", "Charles Schwab",
       "\"Date\",\"Action\",\"Symbol\",\"Description\",\"Quantity\",\"Price\",\"Fees & Comm\",\"Amount\""},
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
    EXPECT_TRUE(f->docs_anchor.empty());
    EXPECT_EQ(app::formats::detect(c.header), c.id);
  }
}

// The registry's parse adds its over-long row count to the reader's own skip record.
TEST(UkBrokerFormats, LongRowsJoinTheSkipRecord) {
  app::formats::register_all();
  const std::string text = "Date,Action,Symbol,Quantity,Fees & Comm,Amount\n"
                           "01/02/2024,Buy,X,1,,-5\n"
                           "01/03/2024,Mystery,X,1,," + std::string(5000, '1') + "\n"
                           "01/03/2024,Mystery,X,1,,1\n";
  const auto kind = app::formats::detect(app::compat::csv::first_line(text));
  ASSERT_EQ(kind, "schwab");
  const auto got = app::formats::parser_for(*kind)(text, "acct", {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw["importSkips"].dump(), R"({"actions":{"Mystery":1},"cells":1})");
}

}  // namespace
