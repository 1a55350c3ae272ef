// Asset groups through the store: the stored group name, groups as accounts, and a layout saved
// and loaded back in its order.
#include "app/instruments/asset_groups.hpp"
#include "app/store/store.hpp"
#include "db_fixture.hpp"

namespace assetstest {
namespace {

using app::asset_groups::Json;

class AssetGroupsStored : public DbTest {};

Json manual(const std::string& id, const Json& group) {
  Json a = Json{{"id", id}, {"name", "Asset " + id}, {"date", "2025-01-01"}, {"price", 10}};
  if (!group.is_null()) a["group"] = group;
  return a;
}

std::vector<std::string> layout(const std::vector<Json>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a["id"].get<std::string>() + "@" + a["group"].get<std::string>());
  return out;
}

TEST_F(AssetGroupsStored, LayoutRoundTrip) {
  using namespace app::store;
  save_manual_assets({manual("a", " Crypto\twallets "), manual("b", Json()), manual("c", "Other assets 1"),
                      manual("d", "Savings"), manual("e", "Crypto wallets")});
  // The default group is stored as no name, every other group by its cleaned name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM manual_assets WHERE group_name IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manual_assets WHERE group_name = 'Crypto wallets'"), 2);

  auto loaded = load_manual_assets();
  EXPECT_EQ(layout(loaded), (std::vector<std::string>{"a@Crypto wallets", "b@Other assets 1", "c@Other assets 1",
                                                      "d@Savings", "e@Crypto wallets"}));
  Json names = account_names();
  EXPECT_EQ(names["group:Crypto wallets"], "Crypto wallets");
  EXPECT_EQ(names["group:Other assets 1"], "Other assets 1");

  auto next = app::asset_groups::apply_layout(loaded, "manual", Json{{"Crypto wallets", "Crypto"}},
                                              Json{{"b", "Savings"}}, Json::array({"Savings"}));
  save_manual_assets(next);
  auto again = load_manual_assets();
  EXPECT_EQ(layout(again),
            (std::vector<std::string>{"b@Savings", "d@Savings", "a@Crypto", "e@Crypto", "c@Other assets 1"}));
  EXPECT_EQ(app::asset_groups::ordered(again, "manual"),
            (std::vector<std::string>{"Savings", "Crypto", "Other assets 1"}));
  EXPECT_EQ(app::asset_groups::for_new_asset(Json(), again, "manual"), "Savings");
  names = account_names();
  EXPECT_FALSE(names.contains("group:Crypto wallets"));
  EXPECT_EQ(names["group:Crypto"], "Crypto");
}

TEST_F(AssetGroupsStored, MarketAssetsKeepTheirOwnDefaultGroup) {
  using namespace app::store;
  save_market_assets({Json{{"symbol", "VWCE"}, {"quantity", 1}, {"date", "2025-01-01"}, {"price", 100}},
                      Json{{"symbol", "BTC-USD"}, {"quantity", 1}, {"date", "2025-01-01"}, {"price", 100},
                           {"group", "Other assets 1"}}});
  auto loaded = load_market_assets();
  EXPECT_EQ(loaded[0]["group"], "Market-priced 1");
  EXPECT_EQ(loaded[1]["group"], "Other assets 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM market_assets WHERE group_name IS NULL"), 1);
}

}  // namespace
}  // namespace assetstest
