// Canonical crypto codes (aliases, generations, venue codes, suffixes), the exchange ticker and
// price window of a canonical code, and the ISIN check digit.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/instruments/asset_ids.hpp"

namespace {

using namespace app::asset_ids;
using std::chrono::year;
using std::chrono::month;

Day d(int y, unsigned m, unsigned dd) { return Day{year{y}, month{m}, std::chrono::day{dd}}; }

TEST(AssetIds, CanonicalCodes) {
  const Day any = d(2024, 1, 1);
  struct Case {
    std::string code;
    Day when;
    std::string venue;
    std::string want;
  } cases[] = {
      {"", any, "", ""},
      {"   ", any, "kraken", ""},
      {".S", any, "", ""},
      {" xxbt ", any, "", "BTC"},
      {"XXDG", any, "", "DOGE"},
      {"matic", any, "", "POL"},
      {"FOO", any, "", "FOO"},
      {"foo", any, "binance", "FOO"},
      {"LUNA", d(2022, 5, 27), "", "LUNC"},
      {"LUNA", d(2022, 5, 28), "", "LUNA"},
      {"LUNA", d(2022, 5, 29), "", "LUNA"},
      {"QUICK", d(2023, 7, 18), "", "QUICK"},
      {"QUICK", d(2023, 7, 19), "", "QUICK#2"},
      {"QUICK#2", d(2020, 1, 1), "", "QUICK#2"},
      {"QUICK#2", d(2030, 1, 1), "", "QUICK#2"},
      // A venue code wins before generations: Kraken's LUNA is the old chain on every day.
      {"LUNA", d(2022, 5, 1), " Kraken", "LUNC"},
      {"LUNA", d(2023, 5, 1), " Kraken", "LUNC"},
      {"LUNA2", any, "kraken", "LUNA"},
      {"LUNA2", any, "", "LUNA2"},
      {"xeth.s", any, "", "ETH.S"},
      {"xbt.m", any, "", "BTC.M"},
      {"luna.s", d(2023, 1, 1), "Kraken", "LUNC.S"},
      {"xbt.", any, "", "BTC."},
      {"eth.a.b", any, "", "ETH.A.B"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.code, c.when, c.venue), c.want) << c.code << " @" << c.venue;
}

TEST(AssetIds, EveryAliasResolvesToItsTableResult) {
  const std::map<std::string, std::string> want = {
      {"MATIC", "POL"}, {"XBT", "BTC"},  {"XDG", "DOGE"}, {"XXBT", "BTC"}, {"XETH", "ETH"}, {"XXRP", "XRP"},
      {"XXLM", "XLM"},  {"XXDG", "DOGE"}, {"XLTC", "LTC"}, {"XETC", "ETC"}, {"XZEC", "ZEC"}, {"XXMR", "XMR"},
      {"XMLN", "MLN"},  {"XREP", "REP"}, {"XICN", "ICN"}, {"XNMC", "NMC"}};
  ASSERT_EQ(ALIASES().size(), want.size());
  for (const auto& [code, result] : want) EXPECT_EQ(canonical(code, d(2024, 1, 1)), result) << code;
}

TEST(AssetIds, ExchangeAssets) {
  struct Case {
    std::string code;
    std::optional<ExchangeAsset> want;
  } cases[] = {
      {"LUNA", ExchangeAsset{"LUNA", d(2022, 5, 28), std::nullopt}},
      {"LUNC", ExchangeAsset{"LUNC", std::nullopt, std::nullopt}},
      {"QUICK", ExchangeAsset{"QUICK", std::nullopt, d(2023, 7, 19)}},
      {" quick#2", ExchangeAsset{"QUICK", d(2023, 7, 19), std::nullopt}},
      {"BTC", ExchangeAsset{"BTC", std::nullopt, std::nullopt}},
      {"btc.s", ExchangeAsset{"BTC.S", std::nullopt, std::nullopt}},
      {"QUICK#3", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange_asset(c.code), c.want) << c.code;
}

TEST(AssetIds, IsinCheckDigits) {
  struct Case {
    std::string body;
    char want;
  } cases[] = {
      {"US037833100", '5'}, {"AU0000XVGZA", '3'}, {"", '0'}, {"us037833100", '5'},
      {"DE000BAY001", '7'}, {"GB000263494", '6'},  {"NL000923993", '8'},
  };
  for (const auto& c : cases) EXPECT_EQ(isin_check_digit(c.body), c.want) << c.body;
  EXPECT_THROW(isin_check_digit("US03*833100"), std::invalid_argument);
  EXPECT_THROW(isin_check_digit("US 37833100"), std::invalid_argument);
}

TEST(AssetIds, ValidIsins) {
  struct Case {
    std::string code;
    bool want;
  } cases[] = {
      {"US0378331005", true},  {"us0378331005", true},   {"  US0378331005 \n", true}, {"AU0000XVGZA3", true},
      {"DE000BAY0017", true},  {"US0378331006", false},  {"US037833100", false},      {"US03783 31005", false},
      {"US037833100A", false}, {"1S0378331005", false},  {"US03783310055", false},    {"", false},
      {"US0378331005\nX", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_isin(c.code), c.want) << c.code;
  EXPECT_TRUE(ISIN_RE().match("US0378331005"));
  EXPECT_FALSE(ISIN_RE().match("XUS0378331005"));
}

}  // namespace
