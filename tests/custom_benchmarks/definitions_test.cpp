#include <gtest/gtest.h>

#include "app/custom_benchmarks/definitions.hpp"

namespace {

using namespace app::custom_benchmarks;

std::string refusal(const Json& body, const Json& others = Json::array()) {
  try {
    clean(body, others);
  } catch (const InvalidBenchmark& e) {
    return e.what();
  }
  return "";
}

Json body(const char* name, const char* comps, const char* rule = "\"none\"") {
  return Json::parse(std::string(R"({"name":)") + name + R"(,"components":)" + comps + R"(,"rebalance":)" + rule + "}");
}

const char* OK2 = R"([{"symbol":"VWCE.DE","weight":60},{"symbol":"IWDA.AS","weight":40}])";

TEST(CustomBenchmark, RefusalMessages) {
  struct Case {
    Json body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json::array(), "Send a name, components and a rebalancing rule."},
      {nullptr, "Send a name, components and a rebalancing rule."},
      {body("null", OK2), "Give the benchmark a name."},
      {body("0", OK2), "Give the benchmark a name."},
      {body("\" \\t \"", OK2), "Give the benchmark a name."},
      {body("\"s&p 500\"", OK2), "A benchmark called \u201cs&p 500\u201d already exists."},
      {body("\"BTC\"", OK2), "A benchmark called \u201cBTC\u201d already exists."},
      {body("\"btc\"", OK2), "A benchmark called \u201cbtc\u201d already exists."},
      {body("\"Mine\"", OK2), "A benchmark called \u201cMine\u201d already exists."},
      {body("\"ALL\"", OK2), "\u201cALL\u201d is reserved \u2014 choose another name."},
      {body("\"CB-ABCDEF01\"", OK2), "\u201cCB-ABCDEF01\u201d is reserved \u2014 choose another name."},
      {body("\"cb-abcdef0\"", OK2), ""},
      {body("\"X\"", OK2, "\"Monthly\""), "Rebalancing must be one of none, monthly, quarterly, yearly."},
      {body("\"X\"", OK2, "3"), "Rebalancing must be one of none, monthly, quarterly, yearly."},
      {body("\"X\"", "{}"), "Add at least one component."},
      {body("\"X\"", "null"), "Add at least one component."},
      {body("\"X\"", R"([1,2,3,4,5,6,7,8,9,10,11])"), "At most 10 components."},
      {body("\"X\"", R"(["VWCE.DE"])"), "Each component needs a symbol and a weight."},
      {body("\"X\"", R"([{"weight":100}])"), "\u201c?\u201d is not a ticker the app can price."},
      {body("\"X\"", R"([{"symbol":"A B","weight":100}])"), "\u201cA B\u201d is not a ticker the app can price."},
      {body("\"X\"", R"([{"symbol":"abc","weight":50},{"symbol":" ABC","weight":50}])"),
       "ABC is listed twice \u2014 use each component once."},
      {body("\"X\"", R"([{"symbol":"A","weight":"60%"}])"), "A needs a weight in %."},
      {body("\"X\"", R"([{"symbol":"A"}])"), "A needs a weight in %."},
      {body("\"X\"", R"([{"symbol":"A","weight":0}])"), "A's weight must be at least 0.0001 % and at most 100 %."},
      {body("\"X\"", R"([{"symbol":"A","weight":100.0001}])"), "A's weight must be at least 0.0001 % and at most 100 %."},
      {body("\"X\"", R"([{"symbol":"A","weight":"NaN"}])"), "A's weight must be at least 0.0001 % and at most 100 %."},
      {body("\"X\"", R"([{"symbol":"A","weight":"inf"}])"), "A's weight must be at least 0.0001 % and at most 100 %."},
      {body("\"X\"", R"([{"symbol":"A","weight":0.00004}])"), "A's weight must be at least 0.0001 % and at most 100 %."},
      {body("\"X\"", R"([{"symbol":"A","weight":50},{"symbol":"B","weight":49.9}])"),
       "The weights add up to 99.9 % \u2014 they must add up to 100 % (Normalise scales them for you)."},
      {body("\"X\"", R"([{"symbol":"A","weight":-1},{"symbol":"b c","weight":1}])"),
       "A's weight must be at least 0.0001 % and at most 100 %."},  // the first fault wins
      {body("\"\"", R"([])"), "Give the benchmark a name."},
      {body("\"X\"", R"([{"symbol":"a b","weight":1}])"), "\u201cA B\u201d is not a ticker the app can price."},
  };
  const Json others = Json::parse(R"([{"name":"mine"}])");
  for (const auto& c : cases) EXPECT_EQ(refusal(c.body, others), c.message) << c.body.dump();
}

TEST(CustomBenchmark, CleanedForm) {
  const Json b = clean(Json::parse(R"({"id":"ffffffff","name":"  My \t  world\nmix ","components":[
      {"symbol":" vwce.de ","weight":"33.33333"},{"symbol":"^SP500TR","weight":33.33},{"symbol":"X","weight":33.34}]})"),
                       Json::array());
  EXPECT_NE(b["id"], "ffffffff");
  EXPECT_EQ(b["id"].get<std::string>().size(), 8u);
  EXPECT_EQ(b["name"], "My world mix");
  EXPECT_EQ(b["rebalance"], "none");
  EXPECT_EQ(b["components"][0].dump(), R"({"symbol":"VWCE.DE","weight":33.3333})");
  EXPECT_EQ(describe(b), "33.3333% VWCE.DE + 33.33% ^SP500TR + 33.34% X");
  const Json p = public_form(b);
  EXPECT_EQ(p["key"], "cb-" + b["id"].get<std::string>());
  EXPECT_EQ(p["label"], "My world mix");
  EXPECT_EQ(p["symbol"], "blend:VWCE.DE*0.333322+^SP500TR*0.333289+X*0.333389@none");
  const Json kept = clean(body("\"n\"", OK2, "\"quarterly\""), Json::array(), std::string("0000abcd"));
  EXPECT_EQ(kept["id"], "0000abcd");
  EXPECT_EQ(describe(kept), "60% VWCE.DE + 40% IWDA.AS, quarterly");
  const std::string long_name(45, 'a');
  EXPECT_EQ(clean(Json{{"name", long_name}, {"components", Json::parse(OK2)}}, Json::array())["name"],
            std::string(40, 'a'));
}

TEST(CustomBenchmark, Coerce) {
  EXPECT_EQ(coerce(nullptr), Json::array());
  EXPECT_EQ(coerce(Json::object()), Json::array());
  Json stored = Json::array();
  auto def = [](const std::string& id, const std::string& name) {
    return Json{{"id", id}, {"name", name}, {"components", Json::parse(OK2)}, {"rebalance", "none"}};
  };
  stored.push_back(def("0000000a", "One"));
  stored.push_back(def("0000000a", "Same id"));
  stored.push_back(def("0000000B", "Capital id"));
  stored.push_back(def("000000b", "Short id"));
  stored.push_back(def("0000000c", "ONE"));
  stored.push_back(def("0000000d", "Gold"));
  Json api = public_form(def("0000000e", "Api form"));
  stored.push_back(api);
  for (int i = 0; i < 12; ++i) stored.push_back(def("1000000" + std::string(1, "0123456789ab"[i]), "B" + std::to_string(i)));
  const Json out = coerce(stored);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out[0]["name"], "One");
  EXPECT_EQ(out[1]["name"], "Api form");
  EXPECT_FALSE(out[1].contains("key"));
  EXPECT_FALSE(out[1].contains("describe"));
  EXPECT_EQ(out[2]["id"], "10000000");
}

}  // namespace
