#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/parsers/row_id.hpp"

// Records name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using app::parsers::Date;
using app::parsers::Transaction;

Date day(int y, unsigned m, unsigned d) { return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}; }

TEST(RowNumber, ShortestRoundTripInPythonLayout) {
  struct Case {
    std::optional<double> v;
    const char* text;
  };
  const Case cases[] = {
      {5, "5.0"},
      {-25, "-25.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000025, "2.5e-05"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {-0.0, "-0.0"},
      {std::nullopt, ""},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parsers::row_number(c.v), c.text);
}

TEST(RowId, DigestsMatchTheStoredIds) {
  // Digests computed with hashlib.sha1 over the same texts: any drift would re-key stored rows.
  struct Case {
    Transaction t;
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {{.date = day(2024, 3, 1), .broker = "ibkr", .kind = "trade", .instrument_key = "US0378331005",
        .quantity = 10, .amount_eur = -159.01, .amount = -172.5, .currency = "USD", .price = 17.25},
       "ibkr|2024-03-01|trade|US0378331005|10.0|17.25|-172.5|USD|-159.01",
       "dfffd2eef9ee09c2814a0d2f386fa31e643d5029"},
      {{.date = day(2024, 3, 1), .broker = "ibkr", .kind = "trade", .instrument_key = "US0378331005",
        .quantity = 10, .amount = -172.5},
       "ibkr|2024-03-01|trade|US0378331005|10.0||-172.5||", "9470f52e6fcfa7b01a632f3140fe5541f23e3da1"},
      {{.date = day(2024, 1, 2), .broker = "k", .kind = "cash", .quantity = 0.1 + 0.2, .amount_eur = -0.0,
        .amount = 0.000025, .currency = "EUR", .price = 0.00001},
       "k|2024-01-02|cash||0.30000000000000004|1e-05|2.5e-05|EUR|-0.0", "22f998f01640bef2e18cda4d32b841f1f70be215"},
      {{.date = day(2024, 1, 2), .broker = "k", .kind = "trade", .instrument_key = "XC:BTC",
        .quantity = 9999999999999998.0, .amount_eur = 0.0001, .amount = 12345678901234567.0, .currency = "",
        .price = 1e16},
       "k|2024-01-02|trade|XC:BTC|9999999999999998.0|1e+16|1.2345678901234568e+16||0.0001",
       "31938ec0cd8b5a9ac48e8dc79ba02471790dcc61"},
      // A "|" inside a field is hashed unchanged; text is hashed as UTF-8.
      {{.date = day(2024, 1, 2), .broker = "a|b", .kind = "x", .quantity = -25, .currency = "\xE2\x82\xAC"},
       "a|b|2024-01-02|x||-25.0|||\xE2\x82\xAC|", "51710cab664cd4dc424f77c437dba7206a544ccd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app::parsers::row_text(c.t), c.text);
    app::parsers::SeenRowIds seen;
    EXPECT_EQ(app::parsers::transaction_external_id(c.t, seen), c.digest);
  }
}

TEST(RowId, RepeatsAreNumberedPerSource) {
  Transaction a{.date = day(2024, 3, 1), .broker = "ibkr", .kind = "trade", .instrument_key = "X", .quantity = 10};
  app::parsers::SeenRowIds seen;
  const auto first = app::parsers::transaction_external_id(a, seen);
  EXPECT_EQ(first.size(), 40u);
  // Label, name, fee and raw cells are not part of the id.
  Transaction b = a;
  b.source = "other";
  b.name = "Name";
  b.fee_eur = 1.5;
  b.raw = {{"note", "x"}};
  EXPECT_EQ(app::parsers::transaction_external_id(b, seen), first + "#2");
  EXPECT_EQ(app::parsers::transaction_external_id(a, seen), first + "#3");
  app::parsers::SeenRowIds fresh;
  EXPECT_EQ(app::parsers::transaction_external_id(b, fresh), first);
}

TEST(RowId, RepeatCountsSurviveTheTableGrowing) {
  // No reserve: the table starts small and grows many times while repeats keep arriving.
  app::parsers::SeenRowIds seen;
  std::map<std::string, std::size_t> want;
  for (int i = 0; i < 5000; ++i) {
    const std::string text = "row " + std::to_string(i * 7919 % 1733);
    const std::string digest = app::compat::hashing::sha1_hex(text);
    const std::size_t n = ++want[digest];
    EXPECT_EQ(app::parsers::row_external_id(text, seen), n == 1 ? digest : digest + "#" + std::to_string(n)) << i;
  }
  EXPECT_EQ(seen.size(), want.size());
}

using Leg = app::parsers::TransferLeg<int>;

TEST(DeclaredTransfers, NearestFreeInLegWithinTenDays) {
  const nlohmann::ordered_json k1{{"xferPair", "K1"}};
  const nlohmann::ordered_json k1_number{{"xferPair", 7}};
  const nlohmann::ordered_json k1_text{{"xferPair", "7"}};
  const nlohmann::ordered_json k2{{"xferPair", "K2"}};
  const nlohmann::ordered_json zero{{"xferPair", 0}};
  const nlohmann::ordered_json empty{{"xferPair", ""}};
  const nlohmann::ordered_json none = nlohmann::ordered_json::object();
  struct Case {
    const char* what;
    std::vector<Leg> legs;
    std::set<int> paired;
  };
  const Case cases[] = {
      {"gap of ten days pairs", {{1, &k1, -5, day(2024, 1, 1)}, {2, &k1, 5, day(2024, 1, 11)}}, {1, 2}},
      {"gap of eleven does not", {{1, &k1, -5, day(2024, 1, 1)}, {2, &k1, 5, day(2024, 1, 12)}}, {}},
      {"in-leg before the out-leg",
       {{1, &k1, -5, day(2024, 1, 10)}, {2, &k1, 5, day(2024, 1, 3)}}, {1, 2}},
      {"equal gaps: the earlier in-leg",
       {{1, &k1, -5, day(2024, 1, 10)}, {2, &k1, 5, day(2024, 1, 12)}, {3, &k1, 5, day(2024, 1, 8)}}, {1, 3}},
      {"greedy in day order",
       {{1, &k1, -5, day(2024, 1, 3)}, {2, &k1, -5, day(2024, 1, 1)}, {3, &k1, 5, day(2024, 1, 3)}}, {2, 3}},
      {"same day: lower number first",
       {{1, &k1, 5, day(2024, 1, 2)}, {2, &k1, 5, day(2024, 1, 2)}, {3, &k1, -5, day(2024, 1, 2)}}, {1, 3}},
      {"different keys never pair", {{1, &k1, -5, day(2024, 1, 1)}, {2, &k2, 5, day(2024, 1, 1)}}, {}},
      {"a number key and its text meet",
       {{1, &k1_number, -5, day(2024, 1, 1)}, {2, &k1_text, 5, day(2024, 1, 2)}}, {1, 2}},
      {"no key, falsy keys, zero or absent size",
       {{1, nullptr, -5, day(2024, 1, 1)}, {2, &none, 5, day(2024, 1, 1)}, {3, &zero, -5, day(2024, 1, 1)},
        {4, &zero, 5, day(2024, 1, 1)}, {5, &empty, -5, day(2024, 1, 1)}, {6, &empty, 5, day(2024, 1, 1)},
        {7, &k1, 0.0, day(2024, 1, 1)}, {8, &k1, std::nullopt, day(2024, 1, 1)}, {9, &k1, 5, day(2024, 1, 1)}},
       {}},
      {"no legs", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parsers::declared_transfer_legs(c.legs), c.paired) << c.what;
}

}  // namespace
