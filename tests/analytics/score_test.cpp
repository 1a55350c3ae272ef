// Segments, the diversification score and the asset-class mix over literal buckets.
#include <gtest/gtest.h>

#include "app/analytics/analytics.hpp"
#include <cmath>

#include "app/store/owner.hpp"
#include "app/store/snapshot.hpp"

namespace {

using app::analytics::Json;
namespace an = app::analytics;

std::vector<std::string> labels_of(const Json& segs) {
  std::vector<std::string> out;
  for (const Json& s : segs) out.push_back(s["label"]);
  return out;
}

TEST(Segments, FoldOrderAndSmallBuckets) {
  // Seven buckets at limit 6: five named, "Other" last with the two smallest.
  const Json seven{{"A", 10.0}, {"B", 70.0}, {"C", 60.0}, {"D", 50.0}, {"E", 40.0}, {"F", 30.0}, {"G", 20.0}};
  Json segs = an::_segments(seven, 280.0);
  EXPECT_EQ(labels_of(segs), (std::vector<std::string>{"B", "C", "D", "E", "F", "Other"}));
  EXPECT_EQ(segs[5]["valueEur"], 30.0);
  EXPECT_EQ(segs[0]["weight"], 0.25);
  // "Other" stays last even when larger than a named one; six buckets give no "Other".
  const Json big_tail{{"A", 100.0}, {"B", 90.0}, {"C", 80.0}, {"D", 70.0}, {"E", 60.0}, {"F", 50.0}, {"G", 50.0}};
  EXPECT_EQ(labels_of(an::_segments(big_tail, 500.0)).back(), "Other");
  EXPECT_EQ(an::_segments(big_tail, 500.0).back()["valueEur"], 100.0);
  const Json six{{"A", 1.0}, {"B", 2.0}, {"C", 3.0}, {"D", 4.0}, {"E", 5.0}, {"F", 6.0}};
  EXPECT_EQ(an::_segments(six, 21.0).size(), 6u);
  // 0.004 and 0.005 are dropped in the head; in the tail they still count in "Other".
  EXPECT_EQ(labels_of(an::_segments(Json{{"A", 5.0}, {"B", 0.004}, {"C", 0.005}}, 5.0)), std::vector<std::string>{"A"});
  Json folded = an::_segments(Json{{"A", 5.0}, {"B", 0.004}, {"C", 0.004}}, 5.0, nullptr, 2);
  EXPECT_EQ(labels_of(folded), (std::vector<std::string>{"A", "Other"}));
  EXPECT_EQ(folded[1]["valueEur"], 0.01);
  // Limit 1 folds everything; total 0 gives the integer weight 0; empty gives nothing.
  Json one = an::_segments(Json{{"A", 5.0}, {"B", 3.0}}, 0.0, nullptr, 1);
  EXPECT_EQ(labels_of(one), std::vector<std::string>{"Other"});
  EXPECT_TRUE(one[0]["weight"].is_number_integer());
  EXPECT_TRUE(an::_segments(Json::object(), 0.0).empty());
}

TEST(Segments, DayChangesBasesAndConstituents) {
  const Json values{{"A", 101.0}, {"B", 50.0}};
  const Json changes{{"A", 1.0}};
  // No bases: reconstructed from the value (A: 100, B: 50 with no change).
  Json segs = an::_segments(values, 151.0, nullptr, 6, &changes);
  EXPECT_EQ(segs[0]["dayChangePct"], 0.01);
  EXPECT_EQ(segs[1]["dayChangePct"], 0.0);
  // Given bases: exactly 1.00 is null, 1.01 a number; an empty mapping makes every pct null.
  const Json bases{{"A", 1.00}, {"B", 1.01}};
  segs = an::_segments(values, 151.0, nullptr, 6, &changes, &bases);
  EXPECT_TRUE(segs[0]["dayChangePct"].is_null());
  EXPECT_EQ(segs[1]["dayChangePct"], 0.0);
  const Json none = Json::object();
  segs = an::_segments(values, 151.0, nullptr, 6, &changes, &none);
  EXPECT_TRUE(segs[0]["dayChangePct"].is_null() && segs[1]["dayChangePct"].is_null());
  // Constituents sorted by weight, ties in listed order; "Other" joins the tail's lists.
  const Json cons{{"A", Json::array({{{"symbol", "x"}, {"weight", 0.1}}, {{"symbol", "y"}, {"weight", 0.3}},
                                     {{"symbol", "z"}, {"weight", 0.1}}})},
                  {"B", Json::array({{{"symbol", "x"}, {"weight", 0.2}}})}};
  segs = an::_segments(values, 151.0, &cons, 1);
  EXPECT_EQ(segs[0]["constituents"].dump(),
            R"([{"symbol":"y","weight":0.3},{"symbol":"x","weight":0.2},{"symbol":"x","weight":0.1},{"symbol":"z","weight":0.1}])");
  EXPECT_EQ(segs[0].dump().find("\"label\":\"Other\",\"valueEur\":151.0,\"weight\":1.0,\"dayChangeEur\":0.0"), 1u);
}

Json one_holding() { return Json::array({{{"valueEur", 1000.0}, {"name", "Example Corp"}, {"symbol", "EXC"}}}); }

TEST(Diversification, OneHoldingGivesSixChecks) {
  const Json d = an::_diversification(one_holding(), Json{{"North America", 1000.0}}, Json{{"Technology", 1000.0}},
                                      Json{{"Mega cap (≥$200B)", 1000.0}}, Json{{"USD", 1000.0}},
                                      Json{{"Individual stocks", 1000.0}});
  EXPECT_EQ(d["score"], 0);
  EXPECT_EQ(d["grade"], "Highly concentrated");
  EXPECT_EQ(d["effectiveHoldings"], 1.0);
  EXPECT_EQ(d["subScores"].dump(), R"({"holdings":0,"sectors":0,"regions":0,"caps":0,"currencies":0,"types":0})");
  struct Row {
    const char* id;
    const char* tone;
    const char* headline;
    const char* tail;
  };
  const std::vector<Row> rows{{"topPosition", "bad", "100%", "in Example Corp"},
                              {"sector", "bad", "100%", "in Technology"},
                              {"region", "warn", "100%", "in North America"},
                              {"cap", "info", "100%", "mega cap (≥$200b)"},
                              {"currency", "info", "100%", "USD"},
                              {"positions", "warn", "~1", "effective positions"}};
  ASSERT_EQ(d["checks"].size(), rows.size());
  ASSERT_EQ(d["notes"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& c = d["checks"][i];
    EXPECT_EQ(c["id"], rows[i].id);
    EXPECT_EQ(c["tone"], rows[i].tone);
    EXPECT_EQ(c["headline"], rows[i].headline);
    EXPECT_EQ(c["tail"], rows[i].tail);
    EXPECT_EQ(c["value"], 1.0);
    EXPECT_EQ(c["text"], d["notes"][i]);
  }
  EXPECT_EQ(d["notes"][5], "You hold the equivalent of ~1 equally-sized positions across 1.0 effective sectors");
  EXPECT_EQ(d["notes"][0], "Your largest position (Example Corp) is 100% of the portfolio");
  // As a broad fund the largest position is only "info".
  const Json f = an::_diversification(one_holding(), Json::object(), Json::object(), Json::object(), Json::object(),
                                      Json::object(), {"EXC"});
  EXPECT_EQ(f["checks"][0]["tone"], "info");
  EXPECT_EQ(f["notes"][0], "Your largest position (Example Corp) is 100% of the portfolio — though it is itself a broad "
                           "fund spread over many companies");
}

TEST(Diversification, TenHoldingsScoreFiftyFive) {
  Json holdings = Json::array();
  for (int i = 0; i < 10; ++i) holdings.push_back({{"valueEur", 1000.0}, {"name", "H" + std::to_string(i)}});
  const Json d = an::_diversification(holdings, Json{{"North America", 6000.0}, {"Europe", 4000.0}},
                                      Json{{"S1", 2000.0}, {"S2", 2000.0}, {"S3", 2000.0}, {"S4", 2000.0}, {"S5", 2000.0}},
                                      Json{{"Large cap ($10–200B)", 5000.0}, {"Mega cap (≥$200B)", 5000.0}},
                                      Json{{"USD", 6000.0}, {"EUR", 4000.0}}, Json{{"Individual stocks", 10000.0}});
  EXPECT_EQ(d["score"], 55);
  EXPECT_EQ(d["grade"], "Concentrated");
  EXPECT_EQ(d["effectiveHoldings"], 10.0);
  EXPECT_EQ(d["subScores"].dump(), R"({"holdings":64,"sectors":80,"regions":46,"caps":50,"currencies":62,"types":0})");
  ASSERT_EQ(d["checks"].size(), 3u);
  EXPECT_EQ(d["checks"][0]["id"], "cap");
  EXPECT_EQ(d["checks"][0]["tail"], "large cap ($10–200b)");
  EXPECT_EQ(d["checks"][1]["headline"], "60%");
  EXPECT_EQ(d["checks"][2]["headline"], "~10");
  EXPECT_EQ(d["checks"][2]["tone"], "info");
  EXPECT_EQ(d["notes"].dump(), R"(["You hold the equivalent of ~10 equally-sized positions across 5.0 effective sectors"])");
}

TEST(Diversification, StrictThresholdsAndEmptyForm) {
  // Largest position exactly 15 %, sector 40 %, region 70 %, cap 60 %, currency 70 %, funds 25 %.
  Json holdings = Json::array({{{"valueEur", 15.0}, {"name", "Top"}}});
  for (int i = 0; i < 17; ++i) holdings.push_back({{"valueEur", 5.0}, {"name", "h"}});
  const Json d = an::_diversification(holdings, Json{{"R1", 70.0}, {"R2", 30.0}}, Json{{"S1", 40.0}, {"S2", 60.0 / 2}, {"S3", 30.0}},
                                      Json{{"Large cap ($10–200B)", 60.0}, {"Small cap (<$2B)", 40.0}},
                                      Json{{"USD", 70.0}, {"EUR", 30.0}}, Json{{"ETF funds", 25.0}, {"Individual stocks", 75.0}});
  std::vector<std::string> ids;
  for (const Json& c : d["checks"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"cap", "currency", "positions"}));
  EXPECT_EQ(d["notes"].size(), 1u);
  // Effective holdings of exactly 3.0 warn; a "Funds" cap bucket gives no cap row.
  const Json three = Json::array({{{"valueEur", 1.0}, {"name", "a"}}, {{"valueEur", 1.0}, {"name", "b"}}, {{"valueEur", 1.0}, {"name", "c"}}});
  const Json t = an::_diversification(three, Json::object(), Json::object(), Json{{"Funds (ETF)", 3.0}}, Json::object(), Json::object());
  EXPECT_EQ(t["checks"].back()["tone"], "warn");
  for (const Json& c : t["checks"]) EXPECT_NE(c["id"], "cap");
  // Nothing invested: the empty form, without "subScores".
  EXPECT_EQ(an::_diversification(Json::array(), Json::object(), Json::object(), Json::object(), Json::object(), Json::object()).dump(),
            R"({"score":0,"grade":"No holdings","notes":[],"checks":[],"effectiveHoldings":0})");
  // A bucket that sums to 0 or less gives no row for its largest label.
  const Json z = an::_diversification(one_holding(), Json::object(), Json{{"S", 0.0}}, Json::object(), Json{{"USD", -1.0}}, Json::object());
  for (const Json& c : z["checks"]) EXPECT_TRUE(c["id"] == "topPosition" || c["id"] == "positions") << c.dump();
}

TEST(Diversification, GradeFromUnroundedScoreAndHelpers) {
  // Every dimension full but regions, whose sub-score 0.184 makes 75 + 4.6 = 79.6: two regions
  // of weights p and 1 - p have the effective number 1.368 at p = 0.5 + sqrt(1 / 1.368 / 2 - 0.25).
  const double p = 0.5 + std::sqrt(1.0 / 1.368 / 2 - 0.25);
  const Json regions{{"A", p}, {"B", 1 - p}};
  const Json six{{"a", 1.0}, {"b", 1.0}, {"c", 1.0}, {"d", 1.0}, {"e", 1.0}, {"f", 1.0}};
  const Json even3{{"a", 1.0}, {"b", 1.0}, {"c", 1.0}};
  const Json d = an::_diversification(one_holding(), regions, six, even3, even3, Json{{"x", 1.0}, {"y", 1.0}});
  EXPECT_EQ(d["score"], 80);
  EXPECT_EQ(d["grade"], "Moderately diversified");

  EXPECT_EQ(an::_effective_n({}), 0.0);
  EXPECT_EQ(an::_effective_n({0.5, 0.5}), 2.0);
  EXPECT_EQ(an::_effective_n({1.0}), 1.0);
  const std::string n28(28, 'a');
  EXPECT_EQ(an::_short(n28), n28);
  EXPECT_EQ(an::_short(std::string(26, 'a') + " bc"), std::string(26, 'a') + "…");
  EXPECT_EQ(an::_short("Ünïcödé names", 5), "Ünïc…");
  EXPECT_EQ(an::_check("id", "good", "h", "t", "x", "assets", Json{{"value", 1.0}}).dump(),
            R"({"id":"id","tone":"good","headline":"h","tail":"t","text":"x","target":"assets","value":1.0})");
}

// The owner's settings document served from a read snapshot instead of the database.
class ClassMix : public ::testing::Test {
 protected:
  void settings(const Json& doc) { scope_ = std::make_unique<app::store::settings_snapshot>(), seed(doc); }
  void seed(const Json& doc) { app::store::_settings_read_scope()->values[app::store::_owner_sid()] = doc; }
  std::unique_ptr<app::store::settings_snapshot> scope_;
};

TEST_F(ClassMix, DefaultTargetsAndSavedTargets) {
  settings(Json::object());
  const Json classes{{"Equities", 6000.0}, {"Bonds", 2000.0}, {"Cash", 2000.0}};
  auto [note, checks] = an::_class_mix(classes);
  EXPECT_EQ(note, "Asset classes: 60% equities, 20% bonds, 20% cash — 0% gold & commodities vs a 10% target");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0]["headline"], "60% equities");
  EXPECT_EQ(checks[0]["tail"], "20% bonds · 20% cash");
  EXPECT_EQ(checks[0]["segments"].dump(),
            R"([{"label":"Equities","weight":0.6,"target":0.6},{"label":"Bonds","weight":0.2,"target":0.25},)"
            R"({"label":"Cash","weight":0.2,"target":0.05},{"label":"Gold & commodities","weight":0.0,"target":0.1}])");
  EXPECT_EQ(checks[1].dump(),
            R"({"id":"classGap:Gold & commodities","tone":"bad","headline":"0%","tail":"gold & commodities · target 10%",)"
            R"("text":"0% gold & commodities vs a 10% target","target":"classes","value":10.0})");

  seed(Json{{"tradeTargets", {{"classes", {{"Equities", 70}, {"Bonds", 30}}}}}});
  std::tie(note, checks) = an::_class_mix(classes);
  EXPECT_EQ(note, "Asset classes: 60% equities, 20% bonds, 20% cash");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1]["headline"], "2/2");
  EXPECT_EQ(checks[1]["text"], "All 2 asset-class targets are within range (no class under half its target)");
}

TEST_F(ClassMix, GapEdgesAndNoTargets) {
  settings(Json{{"tradeTargets", {{"classes", {{"Bonds", 20}, {"Gold & commodities", 10}, {"Crypto", 10}, {"Real estate", 0}}}}}});
  // Bonds exactly half its target is no gap; crypto not held: 10.0 short, "bad"; gold at 0.0001: "warn".
  const Json classes{{"Equities", 8999.0}, {"Bonds", 1000.0}, {"Gold & commodities", 1.0}};
  auto [note, checks] = an::_class_mix(classes);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[1]["id"], "classGap:Gold & commodities");
  EXPECT_EQ(checks[1]["tone"], "warn");
  EXPECT_EQ(checks[1]["value"], 9.99);
  EXPECT_EQ(checks[2]["id"], "classGap:Crypto");
  EXPECT_EQ(checks[2]["tone"], "bad");
  // Below 0.5 % is out of the note; a target of 0 has "target" null.
  EXPECT_EQ(note, "Asset classes: 90% equities, 10% bonds — 0% gold & commodities vs a 10% target; 0% crypto vs a 10% target");
  EXPECT_TRUE(checks[0]["segments"].back()["target"].is_null());
  // A saved empty member: only the mix row, no targets at all.
  seed(Json{{"tradeTargets", {{"classes", Json::object()}}}});
  std::tie(note, checks) = an::_class_mix(classes);
  EXPECT_EQ(checks.size(), 1u);
  // Nothing held: no note, no rows.
  EXPECT_TRUE(an::_class_mix(Json::object()).first.is_null());
  EXPECT_TRUE(an::_class_mix_note(Json{{"Cash", 0.0}}).is_null());
}

}  // namespace
