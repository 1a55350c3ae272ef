// Ledger row identifiers: the hashed text of nine fields, and "#n" for repeats within one source.
#include <gtest/gtest.h>

#include "app/models/external_id.hpp"

namespace {

using app::models::ExternalIdFields;

ExternalIdFields row(std::string broker, std::string date, std::string kind, std::string key,
                     std::optional<double> qty, std::optional<double> price = std::nullopt,
                     std::optional<double> amount = std::nullopt,
                     std::optional<std::string> currency = std::nullopt,
                     std::optional<double> amount_eur = std::nullopt) {
  return ExternalIdFields{broker, date, kind, key, qty, price, amount, currency, amount_eur};
}

TEST(ExternalId, TextAndDigest) {
  struct Case {
    ExternalIdFields fields;
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {row("degiro", "2025-01-06", "trade", "IE00B5BMR087", 10), "degiro|2025-01-06|trade|IE00B5BMR087|10.0||||",
       "44397f8d04dccf894944966b409698f57af2cd0f"},
      {row("ibkr", "2024-12-31", "dividend", "US0378331005", 0.00001, 1e16, -2.5, "USD", 123456.789),
       "ibkr|2024-12-31|dividend|US0378331005|1e-05|1e+16|-2.5|USD|123456.789",
       "c196255c15e2adcd46eec7fea363a7ce4600d353"},
      {row("ibkr", "2024-12-31", "fee", "X", -0.0, 0.0001, 1e15, "", 1e-7),
       "ibkr|2024-12-31|fee|X|-0.0|0.0001|1000000000000000.0||1e-07",
       "88afe4e843175f4967cd29da9b26fb21aa023607"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::models::external_id_text(c.fields), c.text);
    EXPECT_EQ(app::models::external_id_digest(c.fields), c.digest);
  }
}

TEST(ExternalId, RepeatsWithinOneSourceAreNumbered) {
  const auto a = row("degiro", "2025-01-06", "trade", "IE00B5BMR087", 10);
  const auto a_again = row("degiro", "2025-01-06", "trade", "IE00B5BMR087", 10.0);  // same text
  const auto b = row("degiro", "2025-01-07", "trade", "IE00B5BMR087", 10);
  const std::string da = app::models::external_id_digest(a);
  const std::string db = app::models::external_id_digest(b);
  const auto ids = app::models::external_ids({a, b, a_again, a, b});
  EXPECT_EQ(ids, (std::vector<std::string>{da, db, da + "#2", da + "#3", db + "#2"}));
  // Another source starts counting afresh, so the same row keeps its bare digest there.
  EXPECT_EQ(app::models::external_ids({a}), std::vector<std::string>{da});
}

TEST(ExternalId, StoredRowsGetTheirIdsInParserOrder) {
  std::vector<app::models::Transaction> rows(2);
  for (auto& r : rows) {
    r.broker = "degiro";
    r.date = "2025-01-06";
    r.kind = "trade";
    r.instrument_key = "IE00B5BMR087";
    r.quantity = 10;
  }
  app::models::assign_external_ids(rows);
  EXPECT_EQ(rows[0].external_id, "44397f8d04dccf894944966b409698f57af2cd0f");
  EXPECT_EQ(rows[1].external_id, "44397f8d04dccf894944966b409698f57af2cd0f#2");
}

}  // namespace
