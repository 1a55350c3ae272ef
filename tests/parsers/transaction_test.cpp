#include <gtest/gtest.h>

#include "app/parsers/transaction.hpp"
#include "support/records.hpp"

namespace {

using app::parsers::ParserOptions;
using nlohmann::ordered_json;

TEST(OptionsFrom, KeepsNamedNonBlankTextTrimmed) {
  const std::vector<std::string> keys{"currency"};
  struct Case {
    const char* name;
    std::optional<std::string> text;  // stored as JSON text; nullopt: nothing stored
    ParserOptions want;
  };
  const Case cases[] = {
      {"lower-case code with spaces", R"({"currency": "  czk "})", {{"currency", "czk"}}},
      {"other members ignored", R"({"currency": "USD", "other": "x"})", {{"currency", "USD"}}},
      {"number", R"({"currency": 5})", {}},
      {"spaces only", R"({"currency": "   "})", {}},
      {"null", R"({"currency": null})", {}},
      {"not JSON", "{currency", {}},
      {"JSON list", R"(["currency"])", {}},
      {"JSON text", R"("currency")", {}},
      {"empty text", "", {}},
      {"absent", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text) {
      EXPECT_EQ(app::parsers::options_from(keys, *c.text), c.want);
      const ordered_json as_value = *c.text;  // a JSON string value is decoded like text
      EXPECT_EQ(app::parsers::options_from(&keys, &as_value), c.want);
    } else {
      EXPECT_EQ(app::parsers::options_from(&keys, nullptr), c.want);
    }
  }
}

TEST(OptionsFrom, DecodedMapsAndEmptyKeys) {
  const std::vector<std::string> keys{"currency"};
  const ordered_json map{{"currency", "EUR"}, {"extra", "x"}};
  EXPECT_EQ(app::parsers::options_from(&keys, &map), (ParserOptions{{"currency", "EUR"}}));
  const ordered_json list = ordered_json::array({"currency"});
  EXPECT_TRUE(app::parsers::options_from(&keys, &list).empty());
  const std::vector<std::string> none;
  EXPECT_TRUE(app::parsers::options_from(&none, &map).empty());
  EXPECT_TRUE(app::parsers::options_from(nullptr, &map).empty());
}

TEST(TransactionRecord, DefaultsAndEquality) {
  using app::parsers::Transaction;
  const app::parsers::Date day{std::chrono::year{2024}, std::chrono::March, std::chrono::day{5}};
  Transaction a{.date = day, .source = "acct", .broker = "kraken", .kind = "cash", .name = "EUR",
                .amount = -5.0, .currency = "EUR"};
  Transaction b = a;
  EXPECT_FALSE(a.fee_eur.has_value());
  EXPECT_TRUE(a.raw.is_object() && a.raw.empty());
  EXPECT_EQ(a, b);
  // Each record owns its flags.
  b.raw["fee"] = true;
  EXPECT_TRUE(a.raw.empty());
  EXPECT_NE(a, b);
  // Flags compare as a mapping, whatever order they were written in.
  a.raw = {{"feeAmt", 1}, {"feeCcy", "EUR"}};
  b.raw = {{"feeCcy", "EUR"}, {"feeAmt", 1.0}};
  EXPECT_EQ(a, b);
  b.amount.reset();
  EXPECT_NE(a, b);
}

}  // namespace
