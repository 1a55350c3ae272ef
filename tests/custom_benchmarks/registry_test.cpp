#include <gtest/gtest.h>

#include "app/custom_benchmarks/registry.hpp"

namespace {

using namespace app::custom_benchmarks;

Json defs() {
  return Json::parse(R"([
    {"id":"0000000a","name":"My Mix","components":[{"symbol":"VWCE.DE","weight":60},{"symbol":"IWDA.AS","weight":40}],"rebalance":"quarterly"},
    {"id":"0000000b","name":"Gold heavy","components":[{"symbol":"GLD","weight":100}],"rebalance":"none"}])");
}

TEST(Registry, OrderResolveAndFingerprint) {
  const Json plain = registry_of(Json::array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : plain.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sp500", "world", "nasdaq", "bonds", "gold", "usd", "btc"}));
  EXPECT_FALSE(plain["sp500"].contains("custom"));
  EXPECT_TRUE(fingerprint(plain).empty());

  const Json reg = registry_of(defs());
  EXPECT_EQ(reg["cb-0000000a"].dump(),
            R"({"symbol":"blend:VWCE.DE*0.6+IWDA.AS*0.4@quarterly","label":"My Mix","custom":true})");
  EXPECT_EQ(resolve("sp500", reg), "sp500");
  EXPECT_FALSE(resolve("S&P 500", reg));
  EXPECT_EQ(resolve("cb-0000000b", reg), "cb-0000000b");
  EXPECT_EQ(resolve("  my   MIX ", reg), "cb-0000000a");
  EXPECT_FALSE(resolve(nullptr, reg));

  EXPECT_EQ(fingerprint(reg), fingerprint(registry_of(defs())));
  Json renamed = defs();
  renamed[1]["name"] = "Gold only";
  EXPECT_NE(fingerprint(registry_of(renamed)), fingerprint(reg));
  EXPECT_EQ(fingerprint(reg).size(), 2u);
}

TEST(Registry, SymbolKnown) {
  int searches = 0;
  set_asset_search([&](const std::string& q) {
    ++searches;
    if (q == "BOOM") throw std::runtime_error("search down");
    return Json{{"results", Json::array({Json{{"symbol", "vwce.de"}}, Json{{"name", "no symbol"}}})}};
  });
  EXPECT_TRUE(symbol_known("USD"));
  EXPECT_EQ(searches, 0);
  EXPECT_TRUE(symbol_known("VWCE.DE"));  // a hit in lower case counts
  EXPECT_FALSE(symbol_known("IWDA.AS"));
  EXPECT_FALSE(symbol_known("BOOM"));
  EXPECT_FALSE(symbol_known("../X"));  // never searched
  EXPECT_EQ(searches, 3);
  set_asset_search(nullptr);
}

}  // namespace
