// Settings views read from the stored document: the simple getters, account names and platforms,
// the strategy, notes, tutorial progress and assistant memories.
#include "app/compat/text.hpp"
#include "store/store_fixture.hpp"

namespace storetest {
namespace {

using namespace app::store;

class Views : public StoreTest {
 protected:
  void store(const char* json) { save_settings(Json::parse(json)); }
};

TEST_F(Views, SimpleGetters) {
  struct Case {
    const char* doc;
    std::string base;
    std::vector<std::string> blocked;
    bool offline, first_run, assistant;
    int months;
  };
  const Case cases[] = {
      {"{}", "USD", {}, false, false, true, 3},
      {R"({"baseCurrency":"eur","blockedServices":["news",1,null,"news"],"offlineMode":1,"firstRunDone":true,)"
       R"("assistantEnabled":null,"contextTradeMonths":3.9})",
       "EUR", {"news", "news"}, true, true, false, 3},
      {R"({"baseCurrency":" EUR","blockedServices":"news","offlineMode":null,"firstRunDone":"true",)"
       R"("contextTradeMonths":-2})",
       "USD", {}, false, false, true, 0},
      {R"({"baseCurrency":"XYZ","firstRunDone":1,"contextTradeMonths":30})", "USD", {}, false, false, true, 24},
      {R"({"baseCurrency":"","contextTradeMonths":"12"})", "USD", {}, false, false, true, 12},
      {R"({"contextTradeMonths":"12.5"})", "USD", {}, false, false, true, 3},
      {R"({"contextTradeMonths":true})", "USD", {}, false, false, true, 1},
      {R"({"contextTradeMonths":null})", "USD", {}, false, false, true, 3},
  };
  for (const auto& c : cases) {
    store(c.doc);
    EXPECT_EQ(_saved_base(), c.base) << c.doc;
    EXPECT_EQ(blocked_services(), c.blocked) << c.doc;
    EXPECT_EQ(offline_mode(), c.offline) << c.doc;
    EXPECT_EQ(first_run_done(), c.first_run) << c.doc;
    EXPECT_EQ(_assistant_enabled(), c.assistant) << c.doc;
    EXPECT_EQ(_context_trade_months(), c.months) << c.doc;
  }
  AsOwner demo("mcp-demo");
  store(R"({"assistantEnabled":true})");
  EXPECT_FALSE(_assistant_enabled());
}

TEST_F(Views, AccountNameCleaning) {
  const std::pair<const char*, const char*> ok[] = {
      {"  two\twords  ", "two words"},
      {"a\x01" "b\nc\x7f" "d", "a b c d"},
      {"no\u00a0break", "no break"},
  };
  for (const auto& [raw, want] : ok) EXPECT_EQ(clean_account_name(raw), want) << raw;
  EXPECT_EQ(clean_account_name(std::string(70, 'x')).size(), 60u);
  EXPECT_EQ(clean_account_name(std::string(59, 'x') + " yz"), std::string(59, 'x'));
  EXPECT_EQ(clean_account_name("\u00e9" + std::string(65, 'e')), "\u00e9" + std::string(59, 'e'))
      << "characters, not bytes";
  for (Json bad : {Json(""), Json("   "), Json("\x01\x02"), Json()}) {
    try {
      clean_account_name(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "An account name can't be empty.");
    }
  }
}

TEST_F(Views, AccountNamesKeepOrderAndFollowAssetGroups) {
  EXPECT_EQ(account_names(), Json::object());
  store(R"({"accountNames":{"b":"B name","blank":"   ","group:Pension":"stale","spaced":" S ","n":5}})");
  save_manual_assets({Json{{"name", "x"}, {"date", "d"}, {"price", 1}, {"group", "Pension"}},
                      Json{{"name", "y"}, {"date", "d"}, {"price", 1}}});
  save_market_assets({Json{{"symbol", "X"}, {"quantity", 1}, {"date", "d"}, {"price", 1}}});
  EXPECT_EQ(account_names().dump(),
            R"({"b":"B name","group:Pension":"Pension","spaced":" S ","group:Other assets 1":"Other assets 1",)"
            R"("group:Market-priced 1":"Market-priced 1"})");

  // Renaming keeps the place; removing and naming again moves to the end; the last name removes the key.
  set_account_names(Json{{"b", "  New  "}, {"a", "A"}});
  set_account_names(Json{{"spaced", nullptr}});
  set_account_names(Json{{"spaced", "S"}});
  EXPECT_EQ(_load_settings("local")["accountNames"].dump(),
            R"({"b":"New","blank":"   ","group:Pension":"stale","a":"A","spaced":"S"})");
  EXPECT_THROW(set_account_names(Json{{"a", "changed"}, {"c", ""}}), std::invalid_argument);
  EXPECT_EQ(_load_settings("local")["accountNames"]["a"], "A");

  forget_account_names({"zzz"});
  forget_account_names({"b", "blank", "group:Pension", "a", "spaced"});
  EXPECT_FALSE(_load_settings("local").contains("accountNames"));
}

TEST_F(Views, NamedSourcesLabelsAndPlatforms) {
  set_ephemeral_hook([] { return true; });
  add_sources({Json{{"label", "degiro"}, {"kind", "degiro"}, {"content", "x"}},
               Json{{"label", "binance_api_2"}, {"kind", "connector"}, {"content", "x"}, {"enabled", false}},
               Json{{"label", "snaptrade_mybank_1"}, {"kind", "snaptrade"}, {"content", "x"}}});
  save_manual_assets({Json{{"name", "x"}, {"date", "d"}, {"price", 1}}});
  set_account_names(Json{{"degiro", "Main"}, {"gone", "Old"}});
  auto named = named_sources();
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0]["name"], "Main");
  EXPECT_FALSE(named[1].contains("name"));

  EXPECT_EQ(unique_source_label("Degiro"), "Degiro");
  EXPECT_EQ(unique_source_label("degiro"), "degiro_2");
  add_sources({Json{{"label", "degiro_3"}, {"kind", "degiro"}, {"content", "y"}}});
  EXPECT_EQ(unique_source_label("degiro"), "degiro_2");
  EXPECT_EQ(unique_source_label("group:Other assets 1"), "group:Other assets 1_2");

  EXPECT_EQ(account_platforms().dump(),
            R"({"degiro":"degiro","binance_api_2":"binance","snaptrade_mybank_1":"mybank","degiro_3":"degiro"})");

  struct Case {
    const char* label;
    std::optional<std::string> kind;
    std::optional<std::string> platform;
  };
  const Case cases[] = {
      {"binance_api", "connector", "binance"},
      {"my_api_x", "connector", std::nullopt},
      {"snaptrade_robinhood_4f2a", "snaptrade", "robinhood"},
      {"snaptrade_x", "snaptrade", std::nullopt},
      {"robinhood_1", "snaptrade", std::nullopt},
      {"anything", "manual", std::nullopt},
      {"anything", "", std::nullopt},
      {"anything", std::nullopt, std::nullopt},
      {"x", "Interactive Brokers", "ibkr"},
      {"x", "myformat", "myformat"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform_of(c.label, c.kind), c.platform) << c.label;
  set_format_platform([](const std::string& kind) -> std::optional<std::string> {
    if (kind == "myformat") return "Trading 212";
    return std::nullopt;
  });
  EXPECT_EQ(platform_of("x", "myformat"), "trading212");
  set_format_platform({});
}

TEST_F(Views, DefaultConnectionNames) {
  EXPECT_EQ(default_api_account_name("Binance"), "Binance API 1");
  EXPECT_EQ(default_api_account_name("Binance", 2), "Binance API 3");
  EXPECT_EQ(default_api_account_name("Binance", 0, {"binance api 1"}), "Binance API 2");
  EXPECT_EQ(default_api_account_name("Binance", -5), "Binance API 1");
  EXPECT_EQ(default_api_account_name(std::nullopt), "Account API 1");
  EXPECT_EQ(default_api_account_name("   "), "Account API 1");
  EXPECT_EQ(default_api_account_name("  Interactive   Brokers "), "Interactive Brokers API 1");
}

TEST_F(Views, Strategy) {
  EXPECT_EQ(_active_strategy(), DEFAULT_STRATEGY());
  EXPECT_EQ(STRATEGY_PRESETS()["low"].get<std::string>().size(), 256u);
  store(R"({"strategy":{"risk":"high","text":"   ","horizonYears":0}})");
  EXPECT_EQ(_active_strategy()["text"], STRATEGY_PRESETS()["high"]);
  EXPECT_EQ(_active_strategy()["horizonYears"], 10);
  store(R"({"strategy":{"risk":"wild","text":"","horizonYears":80}})");
  EXPECT_EQ(_active_strategy()["text"], STRATEGY_PRESETS()["medium"]);
  EXPECT_EQ(_active_strategy()["risk"], "wild");
  EXPECT_EQ(_active_strategy()["horizonYears"], 80);
  store(R"({"strategy":{"text":"  my own  "}})");
  EXPECT_EQ(_active_strategy()["text"], "my own");

  const std::string low = STRATEGY_PRESETS()["low"];
  EXPECT_TRUE(thesis_follows_risk(std::nullopt));
  EXPECT_TRUE(thesis_follows_risk("   "));
  EXPECT_TRUE(thesis_follows_risk(low + " "));
  EXPECT_FALSE(thesis_follows_risk(app::compat::text::upper(low)));
  EXPECT_EQ(preset_text_for("High"), std::nullopt);
}

TEST_F(Views, NotesAndTutorialProgress) {
  EXPECT_EQ(_note_now().size(), 20u);
  EXPECT_TRUE(load_notes().empty());
  Json notes = Json::array();
  notes.push_back(Json{{"text", std::string(600, 'n')}, {"createdAt", "2025-01-01T00:00:00Z"}, {"extra", 1}});
  notes.push_back(Json{{"text", "  "}});
  notes.push_back(Json{{"text", 0}});
  notes.push_back("not a map");
  notes.push_back(Json{{"text", "fresh"}, {"id", ""}});
  for (int i = 0; i < 25; ++i)
    notes.push_back(Json{{"text", "n" + std::to_string(i)}, {"createdAt", "2024-01-" + std::to_string(10 + i)},
                         {"updatedAt", "2099"}});
  save_notes(notes);
  auto loaded = load_notes();
  ASSERT_EQ(loaded.size(), 20u);
  EXPECT_EQ(loaded[0]["text"], "fresh");
  EXPECT_EQ(loaded[0]["createdAt"], loaded[0]["updatedAt"]);
  EXPECT_EQ(loaded[0]["id"].get<std::string>().size(), 8u);
  EXPECT_EQ(loaded[1]["text"].get<std::string>().size(), 500u);
  EXPECT_FALSE(loaded[1].contains("extra"));
  EXPECT_EQ(loaded[19]["text"], "n7") << "the oldest notes by creation go first";

  Json progress = Json::object();
  progress["  tour  "] = Json{{"started", 0}, {"step", -3}, {"total", "4"}, {"finished", "   "}};
  progress["tour"] = Json{{"step", 2.9}, {"total", "4.5"}};
  progress[std::string(50, 'x')] = true;
  progress["   "] = Json::object();
  for (int i = 0; i < 20; ++i) progress["t" + std::to_string(i)] = Json{{"step", true}};
  save_settings(Json{{"tutorialProgress", progress}});
  Json tp = tutorial_progress();
  ASSERT_EQ(tp.size(), 16u);
  EXPECT_EQ(tp.begin().key(), "tour");
  EXPECT_EQ(tp["tour"].dump(), R"({"started":null,"step":2,"total":0,"finished":null})");
  EXPECT_EQ(tp[std::string(40, 'x')].dump(), R"({"started":null,"step":0,"total":0,"finished":null})");
  EXPECT_EQ(tp["t0"]["step"], 1);
  EXPECT_EQ(_clamped_tutorial_progress(Json{{"a", {{"started", 0}}}})["a"]["started"], "0");
}

TEST_F(Views, AssistantMemories) {
  EXPECT_TRUE(assistant_memory_enabled());
  Json items = Json::array();
  items.push_back(Json{{"text", "  likes ETFs  "}, {"accounts", {"", "A", " ", "B"}}, {"totalValue", 0.125},
                       {"currency", " usd "}, {"ts", "2025-01-02T00:00:00Z"}, {"color", "red"}});
  items.push_back(Json{{"text", std::string(400, 'm')}, {"accounts", "A"}, {"totalValue", " 7 "},
                       {"currency", "ABCDEFGHIJK"}, {"ts", "2025-01-01T00:00:00Z"}});
  items.push_back(Json{{"text", "letters first"}, {"ts", "zzz"}, {"totalValue", "abc"}, {"id", 0}});
  for (int i = 0; i < 60; ++i) items.push_back(Json{{"text", "m"}, {"ts", "2000-01-01T00:00:00Z"}, {"id", std::to_string(i)}});
  save_memories(items);
  auto loaded = load_memories();
  ASSERT_EQ(loaded.size(), 50u);
  EXPECT_EQ(loaded[0]["text"], "letters first");
  EXPECT_TRUE(loaded[0]["totalValue"].is_null());
  EXPECT_EQ(loaded[0]["id"].get<std::string>().size(), 8u);
  EXPECT_EQ(loaded[1].dump().find("color"), std::string::npos);
  EXPECT_EQ(loaded[1]["accounts"].dump(), R"(["A","B"])");
  EXPECT_EQ(loaded[1]["totalValue"], 0.12);
  EXPECT_EQ(loaded[1]["currency"], "usd");
  EXPECT_EQ(loaded[2]["text"].get<std::string>().size(), 300u);
  EXPECT_EQ(loaded[2]["accounts"], Json::array());
  EXPECT_EQ(loaded[2]["totalValue"], 7.0);
  EXPECT_EQ(loaded[2]["currency"], "ABCDEFGH");
  EXPECT_EQ(loaded[3]["id"], "0") << "equal stamps keep their input order";
  store(R"({"assistantMemoryEnabled":null})");
  EXPECT_FALSE(assistant_memory_enabled());
}

}  // namespace
}  // namespace storetest
