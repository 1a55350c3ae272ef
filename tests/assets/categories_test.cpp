// Asset categories: the request's category, the listing of asset categories, the write-back onto
// assets with the same holding key, the check against holding classification and publishing, on a
// real SQLite store.
#include <stdexcept>

#include "app/instruments/asset_categories.hpp"
#include "app/store/store.hpp"
#include "app/web/http.hpp"
#include "db_fixture.hpp"

namespace assetstest {
namespace {

using namespace app::asset_categories;
using app::store::load_manual_assets;
using app::store::load_market_assets;
using app::store::save_manual_assets;
using app::store::save_market_assets;

Json manual(const std::string& id, const std::string& category = "") {
  return Json{{"id", id}, {"name", "Asset " + id}, {"date", "2025-01-01"}, {"price", 10}, {"category", category}};
}

Json market(const std::string& id, const std::string& symbol, const std::string& category = "") {
  return Json{{"id", id},          {"symbol", symbol}, {"name", symbol},        {"quantity", 1},
              {"date", "2025-01-01"}, {"price", 10},      {"category", category}};
}

std::vector<std::string> categories(const std::vector<Json>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a["category"].get<std::string>());
  return out;
}

class AssetCategories : public DbTest {
 protected:
  // Row ids change on every save (the store replaces the owner's rows), so an unchanged top id
  // shows that nothing was saved.
  std::int64_t top_row(const char* table) { return count(std::string("SELECT MAX(id) FROM ") + table); }
};

TEST(AssetCategoryRequests, CoerceCategory) {
  const std::string c48(48, 'c');
  std::string accented(24, 'x');
  for (int i = 0; i < 24; ++i) accented += "\u00e9";
  struct Case {
    const char* what;
    Json payload;
    Json asset;
    std::optional<std::string> want;  // the asset's category, or none when refused
    std::string error;
  } cases[] = {
      {"no key: a new asset gets none", Json::object(), Json::object(), "", ""},
      {"no key: an existing category stays", Json::object(), Json{{"category", "Tech"}}, "Tech", ""},
      {"null clears", Json{{"category", nullptr}}, Json{{"category", "Tech"}}, "", ""},
      {"white space collapses", Json{{"category", "  Tech\n   stocks "}}, Json::object(), "Tech stocks", ""},
      {"no-break spaces count as white space", Json{{"category", "Tech\u00a0 stocks"}}, Json::object(),
       "Tech stocks", ""},
      {"48 characters", Json{{"category", c48}}, Json::object(), c48, ""},
      {"50 that collapse to 48", Json{{"category", " " + c48.substr(0, 20) + "  " + c48.substr(0, 27) + " "}},
       Json::object(), c48.substr(0, 20) + " " + c48.substr(0, 27), ""},
      {"48 code points, more bytes", Json{{"category", accented}}, Json::object(), accented, ""},
      {"49 characters", Json{{"category", c48 + "c"}}, Json::object(), std::nullopt,
       "Category must be at most 48 characters"},
      {"a number", Json{{"category", 7}}, Json::object(), std::nullopt, "Category must be text"},
      {"a truth value", Json{{"category", true}}, Json::object(), std::nullopt, "Category must be text"},
      {"a list", Json{{"category", Json::array({"a"})}}, Json::object(), std::nullopt, "Category must be text"},
  };
  for (const auto& c : cases) {
    Json asset = c.asset;
    try {
      coerce_category(c.payload, asset);
      ASSERT_TRUE(c.want) << c.what;
      EXPECT_EQ(asset["category"], *c.want) << c.what;
    } catch (const app::web::HttpError& e) {
      EXPECT_FALSE(c.want) << c.what << ": " << e.detail;
      EXPECT_EQ(e.status, 400) << c.what;
      EXPECT_EQ(e.detail, c.error) << c.what;
      EXPECT_EQ(asset, c.asset) << c.what;
    }
  }
}

TEST_F(AssetCategories, ResolvedCategoriesListManualThenMarket) {
  save_manual_assets({manual("a1"), manual("a2", "Property")});
  save_market_assets({market("m1", "VWCE", "Core"), market("m2", "AAPL"), market("m3", "VWCE", "Satellite")});
  Json want = Json{{"MANUAL:a1", "Other"}, {"MANUAL:a2", "Property"}, {"VWCE", "Satellite"}, {"AAPL", "Other"}};
  EXPECT_EQ(resolved_categories(), want);
  EXPECT_EQ(holding_key(manual("a1"), "manual"), "MANUAL:a1");
  EXPECT_EQ(holding_key(market("m1", "VWCE"), "market"), "VWCE");
  EXPECT_THROW(holding_key(Json{{"name", "x"}}, "manual"), std::out_of_range);
}

TEST_F(AssetCategories, SyncWritesEveryMatchingAssetOrSavesNothing) {
  save_manual_assets({manual("a1", "Property"), manual("a2", "Property")});
  save_market_assets({market("m1", "VWCE"), market("m2", "AAPL", "Tech"), market("m3", "VWCE", "Old")});

  sync_holding_category("VWCE", "Core");
  EXPECT_EQ(categories(load_market_assets(false)), (std::vector<std::string>{"Core", "Tech", "Core"}));
  EXPECT_EQ(load_market_assets(false)[0]["id"], "m1");  // order and ids kept

  sync_holding_category("MANUAL:a2", "Other");
  EXPECT_EQ(categories(load_manual_assets(false)), (std::vector<std::string>{"Property", ""}));

  const auto manual_top = top_row("manual_assets");
  const auto market_top = top_row("market_assets");
  sync_holding_category("MANUAL:zz", "Tech");
  sync_holding_category("TSLA", "Tech");
  sync_holding_category("a1", "Tech");  // a manual id is no market symbol
  EXPECT_EQ(top_row("manual_assets"), manual_top);
  EXPECT_EQ(top_row("market_assets"), market_top);
}

TEST_F(AssetCategories, SyncLeavesOtherAssetsStoredCategoryAlone) {
  // The owner's choice on the holdings view overrides the stored category when assets are shown;
  // writing one asset's category must not copy those choices into the other rows.
  save_market_assets({market("m1", "VWCE", "Stored"), market("m2", "AAPL")});
  app::store::save_settings(Json{{"holdingCategories", {{"VWCE", "Chosen"}}}});
  sync_holding_category("AAPL", "Tech");
  EXPECT_EQ(categories(load_market_assets(false)), (std::vector<std::string>{"Stored", "Tech"}));
  EXPECT_EQ(categories(load_market_assets()), (std::vector<std::string>{"Chosen", "Tech"}));
}

TEST_F(AssetCategories, PublishUnderTheOwnersLockOnTheSameThread) {
  save_manual_assets({manual("a1", "Property")});
  save_market_assets({market("m1", "VWCE"), market("m2", "VWCE", "Old")});
  app::store::save_settings(Json{{"holdingCategories", {{"MANUAL:a1", "Property"}, {"AAPL", "Tech"}}}});

  // The routes publish while they already hold the owner's write lock: it is re-entrant.
  app::store::sources_write_lock hold;
  Json a1 = load_manual_assets(false)[0];
  a1["category"] = "";
  save_manual_assets({a1});
  publish_category(a1, "manual");
  Json m1 = load_market_assets(false)[0];
  m1["category"] = "Core";
  publish_category(m1, "market");

  const Json map = app::store::load_settings()["holdingCategories"];
  EXPECT_EQ(map, (Json{{"MANUAL:a1", "Other"}, {"AAPL", "Tech"}, {"VWCE", "Core"}}));
  EXPECT_EQ(categories(load_manual_assets(false)), (std::vector<std::string>{""}));
  EXPECT_EQ(categories(load_market_assets(false)), (std::vector<std::string>{"Core", "Core"}));
}

TEST_F(AssetCategories, ValidateAsksHoldingClassificationWithTheAssetsOwnRow) {
  save_market_assets({market("m1", "VWCE", "Core"), market("m2", "AAPL", "Tech")});
  std::vector<Json> seen_rows;
  std::string seen_category;
  HoldingClassification hc;
  hc.assignment_error = [&](const std::vector<Json>& rows, const std::string& key, const std::string& category,
                            const Json& cats) -> std::optional<std::string> {
    seen_rows = rows;
    seen_category = category;
    EXPECT_EQ(cats, (Json{{"VWCE", "Core"}, {"AAPL", "Tech"}}));
    if (category == "Other") return std::nullopt;
    return "“" + category + "” already belongs to Technology.";
  };
  set_holding_classification(hc);

  Json asset = market("m1", "VWCE", "Tech");
  try {
    validate_category(asset, "market");
    ADD_FAILURE() << "accepted";
  } catch (const app::web::HttpError& e) {
    EXPECT_EQ(e.status, 422);
    EXPECT_EQ(e.detail, "“Tech” already belongs to Technology.");
  }
  // The stored row of the same key gives way to the asset being checked, which comes last.
  ASSERT_EQ(seen_rows.size(), 2u);
  EXPECT_EQ(seen_rows[0], (Json{{"key", "AAPL"}, {"symbol", "AAPL"}, {"name", "AAPL"}}));
  EXPECT_EQ(seen_rows[1], (Json{{"key", "VWCE"}, {"symbol", "VWCE"}, {"name", "VWCE"}, {"manual", false}}));

  asset["category"] = "";
  EXPECT_NO_THROW(validate_category(asset, "market"));
  EXPECT_EQ(seen_category, "Other");

  Json m = manual("n1", "Tech");
  EXPECT_THROW(validate_category(m, "manual"), app::web::HttpError);
  EXPECT_EQ(seen_rows.back(),
            (Json{{"key", "MANUAL:n1"}, {"symbol", nullptr}, {"name", "Asset n1"}, {"manual", true}}));
}

TEST_F(AssetCategories, WithoutHoldingClassificationEveryCategoryPasses) {
  save_market_assets({market("m1", "AAPL", "Tech")});
  EXPECT_NO_THROW(validate_category(market("m2", "MSFT", "Tech"), "market"));
  EXPECT_NO_THROW(validate_category(manual("a1", "Tech"), "manual"));
}

}  // namespace
}  // namespace assetstest
