// Manual and market assets: key orders and defaults, category overrides, whole-list saves that
// fail without changing anything.
#include "store/store_fixture.hpp"

namespace storetest {
namespace {

using namespace app::store;

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

bool short_id(const Json& id) {
  const auto& s = id.get_ref<const std::string&>();
  return s.size() == 8 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Assets : public StoreTest {};

TEST_F(Assets, ManualRecordsTakeTheirDefaults) {
  EXPECT_TRUE(load_manual_assets().empty());
  save_manual_assets({Json{{"name", "Flat"}, {"date", "2025-01-01"}, {"price", 250000.5}, {"note", "dropped"}}});
  auto loaded = load_manual_assets();
  ASSERT_EQ(loaded.size(), 1u);
  const Json& a = loaded[0];
  EXPECT_EQ(keys(a), (std::vector<std::string>{"id", "name", "date", "category", "price", "currency", "apy",
                                               "assetClass", "enabled", "group"}));
  EXPECT_TRUE(short_id(a["id"]));
  EXPECT_EQ(a["currency"], "EUR");
  EXPECT_EQ(a["apy"], 0.0);
  EXPECT_EQ(a["assetClass"], "Other");
  EXPECT_EQ(a["enabled"], true);
  EXPECT_EQ(a["category"], "");
  EXPECT_EQ(a["group"], "Other assets 1");
  EXPECT_EQ(a["price"], 250000.5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manual_assets WHERE group_name IS NULL"), 1);

  // The id is kept across saves; the class is matched case-insensitively.
  Json again = a;
  again["assetClass"] = "  real ESTATE ";
  again["group"] = "Other assets 1";
  save_manual_assets({again});
  EXPECT_EQ(load_manual_assets()[0]["id"], a["id"]);
  EXPECT_EQ(load_manual_assets()[0]["assetClass"], "Real estate");
}

TEST_F(Assets, MarketRecordsTakeTheirDefaults) {
  save_market_assets({Json{{"symbol", "VWCE"}, {"quantity", "2.5"}, {"date", "2025-01-01"}, {"price", 100}},
                      Json{{"symbol", "AAPL"}, {"name", "Apple"}, {"quantity", 1}, {"date", "2025-01-02"},
                           {"price", 180}, {"priceAuto", 0}, {"currency", "EUR"}, {"enabled", false}}});
  auto loaded = load_market_assets();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(keys(loaded[0]), (std::vector<std::string>{"id", "symbol", "name", "category", "quantity", "date", "price",
                                                       "currency", "enabled", "priceAuto", "group"}));
  EXPECT_EQ(loaded[0]["name"], "VWCE");
  EXPECT_EQ(loaded[0]["currency"], "USD");
  EXPECT_EQ(loaded[0]["quantity"], 2.5);
  EXPECT_TRUE(loaded[0]["priceAuto"].is_null());
  EXPECT_EQ(loaded[0]["group"], "Market-priced 1");
  EXPECT_EQ(loaded[1]["priceAuto"], false);
  EXPECT_EQ(loaded[1]["enabled"], false);
  EXPECT_EQ(loaded[1]["symbol"], "AAPL");
}

TEST_F(Assets, HoldingCategoriesOverrideStoredCategories) {
  save_manual_assets({Json{{"id", "m1"}, {"name", "A"}, {"date", "d"}, {"price", 1}, {"category", "Stored"}},
                      Json{{"id", "m2"}, {"name", "B"}, {"date", "d"}, {"price", 1}, {"category", "Stored"}},
                      Json{{"id", "m3"}, {"name", "C"}, {"date", "d"}, {"price", 1}, {"category", "Stored"}},
                      Json{{"id", "m4"}, {"name", "D"}, {"date", "d"}, {"price", 1}, {"category", "Other"}}});
  save_market_assets({Json{{"symbol", "vwce"}, {"quantity", 1}, {"date", "d"}, {"price", 1}, {"category", "Funds"}}});
  save_settings(Json{{"holdingCategories", {{"MANUAL:m1", "Property"}, {"MANUAL:m2", "Other"}, {"VWCE", "Core"}}}});

  auto manual = load_manual_assets();
  EXPECT_EQ(manual[0]["category"], "Property");
  EXPECT_EQ(manual[1]["category"], "");
  EXPECT_EQ(manual[2]["category"], "Stored");
  EXPECT_EQ(manual[3]["category"], "");
  EXPECT_EQ(load_market_assets()[0]["category"], "Funds") << "looked up by the symbol as stored";

  auto raw = load_manual_assets(false);
  EXPECT_EQ(raw[0]["category"], "Stored");
  EXPECT_EQ(raw[3]["category"], "Other");
}

TEST_F(Assets, AFailedSaveLeavesTheStoredListUntouched) {
  save_manual_assets({Json{{"id", "keep"}, {"name", "A"}, {"date", "d"}, {"price", 1}}});
  struct Case {
    const char* what;
    std::vector<Json> list;
  };
  const std::vector<Case> cases = {
      {"missing price", {Json{{"name", "A"}, {"date", "d"}, {"price", 1}}, Json{{"name", "B"}, {"date", "d"}}}},
      {"price not a number", {Json{{"name", "A"}, {"date", "d"}, {"price", "abc"}}}},
      {"null name", {Json{{"name", nullptr}, {"date", "d"}, {"price", 1}}}},
      {"duplicate id", {Json{{"id", "x"}, {"name", "A"}, {"date", "d"}, {"price", 1}},
                        Json{{"id", "x"}, {"name", "B"}, {"date", "d"}, {"price", 2}}}},
  };
  for (const auto& c : cases) {
    EXPECT_ANY_THROW(save_manual_assets(c.list)) << c.what;
    auto loaded = load_manual_assets();
    ASSERT_EQ(loaded.size(), 1u) << c.what;
    EXPECT_EQ(loaded[0]["id"], "keep") << c.what;
  }
  save_manual_assets({});
  EXPECT_TRUE(load_manual_assets().empty());
}

}  // namespace
}  // namespace storetest
