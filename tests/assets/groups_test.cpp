// Asset groups: names, default groups, labels, order, the group of a new asset and the layout
// operation (renames, reassignments, order, refusals that change nothing).
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/instruments/asset_groups.hpp"

namespace {

using namespace app::asset_groups;

Json asset(const std::string& id, const Json& group = Json()) {
  Json a = Json{{"id", id}, {"name", "n" + id}};
  if (!group.is_null()) a["group"] = group;
  return a;
}

std::vector<std::string> ids(const std::vector<Json>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a["id"].get<std::string>() + "@" + a["group"].get<std::string>());
  return out;
}

TEST(AssetGroups, GroupOfAndStoredForm) {
  EXPECT_EQ(default_name("manual"), "Other assets 1");
  EXPECT_EQ(default_name("market"), "Market-priced 1");
  EXPECT_THROW(default_name("broker"), std::out_of_range);

  const std::string seventy(70, 'x');
  const std::string space_at_60 = std::string(59, 'y') + " tail";
  struct Case {
    Json group;
    std::string kind;
    std::string want;
    std::optional<std::string> stored;
  } cases[] = {
      {Json(), "manual", "Other assets 1", std::nullopt},
      {"", "manual", "Other assets 1", std::nullopt},
      {" \t\x01\x7f ", "market", "Market-priced 1", std::nullopt},
      {"Other assets 1", "manual", "Other assets 1", std::nullopt},
      {"Other assets", "manual", "Other assets", "Other assets"},
      {"  Bonds \t ladder  ", "manual", "Bonds ladder", "Bonds ladder"},
      {"Bonds\nladder", "manual", "Bonds ladder", "Bonds ladder"},
      {"Crypto\u00a0\u00a0fund", "market", "Crypto fund", "Crypto fund"},
      {seventy, "manual", std::string(60, 'x'), std::string(60, 'x')},
      {space_at_60, "manual", std::string(59, 'y'), std::string(59, 'y')},
      {2024, "market", "2024", "2024"},
      {Json::array({"A"}), "manual", "Other assets 1", std::nullopt},
  };
  for (const auto& c : cases) {
    Json a = asset("a1", c.group);
    EXPECT_EQ(group_of(a, c.kind), c.want) << c.group;
    EXPECT_EQ(stored(a, c.kind), c.stored) << c.group;
  }
  EXPECT_EQ(group_of(Json{{"id", "a"}}, "manual"), "Other assets 1");
  EXPECT_EQ(clean_name(Json()), std::nullopt);
  EXPECT_EQ(clean_name("   "), std::nullopt);
  EXPECT_EQ(clean_name(" Savings "), "Savings");
}

TEST(AssetGroups, Labels) {
  EXPECT_EQ(label_for("Crypto"), "group:Crypto");
  EXPECT_EQ(label_for(default_name("manual")), "group:Other assets 1");
  EXPECT_EQ(name_of_label(label_for("Crypto")), "Crypto");
  EXPECT_EQ(name_of_label("group:"), "");
  EXPECT_EQ(name_of_label("Group:Crypto"), std::nullopt);
  EXPECT_EQ(name_of_label("degiro_2024"), std::nullopt);
  EXPECT_EQ(name_of_label(""), std::nullopt);
}

TEST(AssetGroups, OrderByGroupAndNewAssets) {
  EXPECT_TRUE(ordered({}, "manual").empty());
  EXPECT_TRUE(by_group({}, "manual").empty());

  const std::vector<Json> assets = {asset("a", "Crypto"), asset("b"), asset("c", " Crypto"), asset("d", "crypto")};
  EXPECT_EQ(ordered(assets, "manual"), (std::vector<std::string>{"Crypto", "Other assets 1", "crypto"}));
  auto groups = by_group(assets, "manual");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].first, "Crypto");
  ASSERT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[0].second[0]["id"], "a");
  EXPECT_EQ(groups[0].second[1], assets[2]);  // the record as given, its raw group untouched
  EXPECT_EQ(groups[1].second[0]["id"], "b");

  EXPECT_EQ(for_new_asset(Json(), {}, "manual"), "Other assets 1");
  EXPECT_EQ(for_new_asset("  ", {}, "market"), "Market-priced 1");
  EXPECT_EQ(for_new_asset(Json(), assets, "manual"), "Crypto");
  EXPECT_EQ(for_new_asset(" Savings ", assets, "manual"), "Savings");
  EXPECT_EQ(for_new_asset(" Savings ", {}, "manual"), "Savings");
}

TEST(AssetGroups, Layouts) {
  const std::vector<Json> assets = {asset("a1", "A"), asset("b1", "B"), asset("a2", "A"), asset("c1", "C"),
                                    asset("n1")};
  struct Case {
    const char* what;
    Json renames, assign, order;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing to do: copies with explicit groups", Json(), Json(), Json(),
       {"a1@A", "a2@A", "b1@B", "c1@C", "n1@Other assets 1"}},
      {"empty arguments count as none", Json::object(), Json::object(), Json::array(),
       {"a1@A", "a2@A", "b1@B", "c1@C", "n1@Other assets 1"}},
      {"a repeated name counts at its last place", Json(), Json(), Json::array({"B", "A", "B"}),
       {"a1@A", "a2@A", "b1@B", "c1@C", "n1@Other assets 1"}},
      {"one named group goes first, the rest keep their order", Json(), Json(), Json::array({"C"}),
       {"c1@C", "a1@A", "a2@A", "b1@B", "n1@Other assets 1"}},
      {"names matching no group have no effect", Json(), Json(), Json::array({"Zed", " B "}),
       {"b1@B", "a1@A", "a2@A", "c1@C", "n1@Other assets 1"}},
      {"a rename and a reassignment to the old name", Json{{"A", "B"}}, Json{{"a1", "A"}}, Json(),
       {"a1@A", "b1@B", "a2@B", "c1@C", "n1@Other assets 1"}},
      {"renames do not chain", Json{{"A", "B"}, {"B", "C"}}, Json(), Json(),
       {"a1@B", "a2@B", "b1@C", "c1@C", "n1@Other assets 1"}},
      {"renaming the default group, names cleaned", Json{{" Other assets 1 ", " Cash  pile "}}, Json(), Json(),
       {"a1@A", "a2@A", "b1@B", "c1@C", "n1@Cash pile"}},
      {"an assigned name is used as given, renames aside", Json{{"C", "D"}}, Json{{"n1", "C"}},
       Json::array({"C", "D"}), {"n1@C", "c1@D", "a1@A", "a2@A", "b1@B"}},
  };
  for (const auto& c : cases) {
    auto out = apply_layout(assets, "manual", c.renames, c.assign, c.order);
    EXPECT_EQ(ids(out), c.want) << c.what;
  }
  // The inputs are never changed.
  EXPECT_FALSE(assets[4].contains("group"));
  EXPECT_EQ(assets[0]["group"], "A");
}

TEST(AssetGroups, LayoutNamesThatCleanToNothingFailTheWholeCall) {
  const std::vector<Json> assets = {asset("a1", "A"), asset("b1", "B")};
  const std::vector<Json> before = assets;
  struct Case {
    Json renames, assign, order;
  } cases[] = {
      {Json{{"", "B"}}, Json(), Json()},
      {Json{{"A", "\t"}}, Json(), Json()},
      {Json(), Json{{"a1", "   "}}, Json()},
      {Json(), Json{{"a1", nullptr}}, Json()},
      {Json(), Json(), Json::array({"A", ""})},
      {Json{{"A", "Z"}}, Json{{"b1", "Y"}}, Json::array({"Z", "\x01"})},
  };
  for (const auto& c : cases) {
    try {
      apply_layout(assets, "manual", c.renames, c.assign, c.order);
      ADD_FAILURE() << "accepted " << c.renames << c.assign << c.order;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "A group needs a name");
    }
  }
  EXPECT_EQ(assets, before);
}

}  // namespace
