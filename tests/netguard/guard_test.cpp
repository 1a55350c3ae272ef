#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/logging.hpp"
#include "fixture.hpp"

namespace app::netguard {
void PrintTo(const State& s, std::ostream* os) {
  *os << "{offline " << s.offline << ", known " << s.known << ", ids";
  for (const auto& id : s.ids) *os << " " << id;
  *os << ", local";
  for (const auto& h : s.local) *os << " " << h;
  *os << "}";
}
}  // namespace app::netguard

namespace {

namespace ng = app::netguard;
using netguard_test::GuardFixture;
using netguard_test::groups_settings;
using netguard_test::offline_settings;
using nlohmann::ordered_json;

std::string group_of(const std::string& host) {
  const ng::Service* s = ng::service_for_host(host);
  return s ? s->id : "";
}

using HostTest = GuardFixture;

TEST_F(HostTest, NormalisesEveryShapeOfHost) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  [FE80::1%ETH0]  ", "fe80::1"},
      {"localhost...", "localhost"},
      {"Api.OpenAI.com.", "api.openai.com"},
      {std::string("exa\xC3\xA9mple.com"), "example.com"},
      {"[::1]:8080", "::1]:8080"},  // a port is not recognised; only end brackets go
  };
  for (const auto& c : cases) EXPECT_EQ(ng::norm(c.in), c.out) << c.in;
}

TEST_F(HostTest, ClassifiesHosts) {
  ::setenv("QV_SERVER_URL", "https://user@Relay.Example.net:8443/api", 1);
  ::setenv("QV_HOSTED_URL", "relay-without-slashes.example", 1);
  struct Case {
    std::string host;
    std::string group;  // "" for none
    bool loopback;
    bool local_ai;
  };
  const std::vector<Case> cases = {
      {"", "", true, true},
      {"localhost", "", true, true},
      {"app.localhost", "", true, true},
      {"127.3.2.1", "", true, true},
      {"::1", "", true, true},
      {"::ffff:127.0.0.1", "", true, true},
      {"0:0:0:0:0:0:0:1", "", true, true},
      {"[::1]", "", true, true},
      {"LocalHost.", "", true, true},
      {"::ffff:10.0.0.1", "", false, true},
      {"127.0.0.01", "", false, false},  // leading zeros: no address, and no local name either
      {"0.0.0.0", "", true, true},
      {"::", "", true, true},
      {"api.openai.com", "cloud-ai", false, false},
      {"eu.api.openai.com", "cloud-ai", false, false},
      {"notapi.openai.com", "", false, false},
      {"fonts.gstatic.com", "fonts", false, false},    // longer suffix beats logos' gstatic.com
      {"www.gstatic.com", "logos", false, false},
      {"query1.finance.yahoo.com", "market-direct", false, false},
      {"relay.example.net", "quorvella", false, false},
      {"x.relay.example.net", "quorvella", false, false},
      {"relay-without-slashes.example", "", false, false},
      {"192.168.1.20", "", false, true},
      {"10.0.0.1", "", false, true},
      {"172.31.0.1", "", false, true},
      {"169.254.3.3", "", false, true},
      {"100.100.1.1", "", false, true},
      {"100.128.0.0", "", false, false},
      {"fd00::5", "", false, true},
      {"fe80::1", "", false, true},
      {"8.8.8.8", "", false, false},
      {"2001:4860::8888", "", false, false},
      {"gpu-box", "", false, true},
      {"gpu-box.lan", "", false, true},
      {"nas.home.arpa", "", false, true},
      {"box.tail1234.ts.net", "", false, true},
      {"mylan", "", false, true},
      {"box.mylan.com", "", false, false},
      {"example.org", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_of(c.host), c.group) << c.host;
    EXPECT_EQ(ng::is_loopback(c.host), c.loopback) << c.host;
    EXPECT_EQ(ng::is_local_ai_host(c.host), c.local_ai) << c.host;
  }
}

TEST_F(HostTest, LocalAiHostsComeFromEnvironmentAndSettings) {
  ::setenv("OLLAMA_URL", "http://10.0.0.9:11434", 1);
  ::setenv("LMSTUDIO_URL", "http://203.0.113.9:1234", 1);  // public: decided like any host
  settings = {{"ollamaUrl", "http://gpu-box.lan:11434"}, {"lmstudioUrl", "gpu-box.lan:1234"}};
  EXPECT_EQ(ng::read_local_ai_hosts(), (std::set<std::string>{"10.0.0.9", "gpu-box.lan"}));
  settings["ollamaUrl"] = "https://api.openai.com/v1";  // a catalogue host follows its group
  EXPECT_EQ(ng::read_local_ai_hosts(), (std::set<std::string>{"10.0.0.9"}));
  fail_reads = true;
  EXPECT_EQ(ng::read_local_ai_hosts(), (std::set<std::string>{"10.0.0.9"}));
}

TEST_F(HostTest, UrlHosts) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@API.OpenAI.com:443/v1?x#y", "api.openai.com"},
      {"http://[::1]:8080/x", "::1"},
      {"//fonts.googleapis.com/css", "fonts.googleapis.com"},
      {"fonts.googleapis.com/css", ""},
      {"", ""},
      {"http://[::1/x", std::nullopt},
      {"http://[not-an-address]/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ng::url_host(c.url), c.host) << c.url;
}

using DecisionTest = GuardFixture;

TEST_F(DecisionTest, DecidesByModeAndHost) {
  using D = ng::Decision;
  const D ok_none{false, std::nullopt};
  auto ok = [](std::string id) { return D{false, id}; };
  auto no = [](std::string id) { return D{true, id}; };
  struct Case {
    std::string host;
    D nothing, groups, offline, unknown;
  };
  const std::vector<Case> cases = {
      {"localhost", ok_none, ok_none, ok_none, ok_none},
      {"", ok_none, ok_none, ok_none, ok_none},
      {"127.0.0.1", ok_none, ok_none, ok_none, ok_none},
      {"gpu-box.lan", ok("unknown"), ok_none, ok_none, no("unknown")},
      {"203.0.113.7", ok("unknown"), ok("unknown"), no("unknown"), no("unknown")},
      {"api.openai.com", ok("cloud-ai"), no("cloud-ai"), no("cloud-ai"), no("cloud-ai")},
      {"fonts.gstatic.com", ok("fonts"), no("fonts"), no("fonts"), no("fonts")},
      {"www.gstatic.com", ok("logos"), ok("logos"), no("logos"), no("logos")},
      {"example.org", ok("unknown"), ok("unknown"), no("unknown"), no("unknown")},
  };
  struct Mode {
    const char* name;
    ordered_json settings;
    bool fail;
    D Case::*expected;
  };
  const std::vector<Mode> modes = {
      {"nothing blocked", {{"ollamaUrl", "http://gpu-box.lan:11434"}}, false, &Case::nothing},
      {"groups", groups_settings(), false, &Case::groups},
      {"offline", offline_settings(), false, &Case::offline},
      {"unknown", offline_settings(), true, &Case::unknown},
  };
  for (const auto& m : modes) {
    fail_reads = m.fail;
    std::filesystem::remove(state_path());
    save(m.settings);
    EXPECT_EQ(ng::current().known, !m.fail) << m.name;
    for (const auto& c : cases) EXPECT_EQ(ng::decide(c.host), c.*m.expected) << m.name << " " << c.host;
  }
}

TEST_F(DecisionTest, UnknownStateCountsAsOfflineWhateverItsFlag) {
  ng::State st = ng::unknown_state();
  EXPECT_FALSE(st.known);
  fail_reads = true;  // and no state file
  EXPECT_EQ(ng::current(), st);
  EXPECT_TRUE(ng::state().first);
  EXPECT_TRUE(ng::blocked("sec"));
  EXPECT_TRUE(ng::blocked("no-such-group"));
}

TEST_F(DecisionTest, BlockedFollowsTheChoiceAndOnlyOnTheDesktop) {
  save(groups_settings());
  EXPECT_TRUE(ng::blocked("fonts"));
  EXPECT_FALSE(ng::blocked("logos"));
  EXPECT_FALSE(ng::blocked("no-such-group"));
  save(offline_settings());
  EXPECT_TRUE(ng::blocked("logos"));
  EXPECT_TRUE(ng::blocked("no-such-group"));

  struct Flag {
    const char* value;
    bool in_force;
  };
  for (const Flag& f : {Flag{"TRUE", true}, Flag{"Yes", true}, Flag{"1", true}, Flag{" 1", false},
                        Flag{"0", false}, Flag{"", false}}) {
    ::setenv("QV_DESKTOP", f.value, 1);
    EXPECT_EQ(ng::enforced(), f.in_force) << f.value;
    EXPECT_EQ(ng::blocked("logos"), f.in_force) << f.value;
  }
  ::unsetenv("QV_DESKTOP");
  fail_reads = true;
  EXPECT_EQ(ng::current(), (ng::State{false, {}, {}, true}));
  EXPECT_NO_THROW(ng::check_host("api.openai.com"));
  EXPECT_FALSE(ng::refused("sec"));
  EXPECT_TRUE(ng::ledger().refused.empty());
}

TEST_F(DecisionTest, RemembersAddressesResolvedFromAllowedNames) {
  save(offline_settings());
  ng::install();
  auto resolve = [](const std::string& name, const std::string& address) {
    app::net::Destination d;
    d.host = name;
    app::net::detail::run_host_checks(d);
    app::net::detail::run_address_checks(d, {address});
  };
  auto connect = [](const std::string& address) {
    app::net::Destination d;
    d.host = address;
    d.host_is_address = true;
    app::net::detail::run_host_checks(d);
    app::net::detail::run_address_checks(d, {address});
  };

  EXPECT_THROW(connect("192.168.1.50"), ng::NetworkBlocked);
  EXPECT_NO_THROW(resolve("gpu-box.lan", "192.168.1.50"));
  EXPECT_NO_THROW(connect("192.168.1.50"));
  mono += 599.0;
  EXPECT_NO_THROW(connect("192.168.1.50"));
  mono += 1.0;
  EXPECT_THROW(connect("192.168.1.50"), ng::NetworkBlocked);

  resolve("gpu-box.lan", "192.168.1.50");
  ng::invalidate();
  EXPECT_THROW(connect("192.168.1.50"), ng::NetworkBlocked);

  // A state change between the name's check and its addresses: nothing is remembered, and the
  // address itself is judged (and refused).
  app::net::Destination d;
  d.host = "gpu-box.lan";
  app::net::detail::run_host_checks(d);
  ng::invalidate();
  EXPECT_THROW(app::net::detail::run_address_checks(d, {"192.168.1.51"}), ng::NetworkBlocked);
  EXPECT_FALSE(ng::resolved_allowed("192.168.1.51"));

  // A bare address never vouches for itself.
  save(groups_settings());
  connect("203.0.113.8");
  EXPECT_FALSE(ng::resolved_allowed("203.0.113.8"));
}

TEST_F(DecisionTest, AllowanceIsEmptiedWhenItOverflows) {
  auto gen = ng::generation();
  std::vector<std::string> many;
  for (int i = 0; i < 4097; ++i) many.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  ng::remember_addresses(many, gen);
  EXPECT_TRUE(ng::resolved_allowed("10.1.0.0"));
  ng::remember_addresses({"10.9.9.9"}, gen);
  EXPECT_FALSE(ng::resolved_allowed("10.1.0.0"));
  EXPECT_TRUE(ng::resolved_allowed("10.9.9.9"));
  ng::remember_addresses({"10.9.9.10"}, gen - 1);
  EXPECT_FALSE(ng::resolved_allowed("10.9.9.10"));
}

using RefusalTest = GuardFixture;

TEST_F(RefusalTest, MessagesAndExplanations) {
  save(offline_settings());
  struct Case {
    std::string host, message;
  };
  for (const Case& c : {Case{"API.openai.com.", "Blocked by Offline mode: Cloud AI providers (api.openai.com)"},
                        Case{"203.0.113.7", "Blocked by Offline mode: 203.0.113.7 is not a listed service"},
                        Case{"example.org", "Blocked by Offline mode: example.org is not a listed service"}}) {
    try {
      ng::check_host(c.host);
      ADD_FAILURE() << c.host << " passed";
    } catch (const ng::NetworkBlocked& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.code(), EAI_NONAME);
    }
  }
  EXPECT_EQ(ng::ledger().last_unknown_host, "example.org");
  EXPECT_EQ(ng::ledger().refused.at("unknown"), 2);

  const std::string cloud = ng::refusal("cloud-ai");
  EXPECT_EQ(cloud,
            "Blocked by Offline mode: Cloud AI providers is blocked on this computer \u2014 turn it "
            "back on from the Online/Offline switch in the top bar.");
  EXPECT_EQ(ng::explain("provider failed: Unreachable(Blocked by Offline mode: Cloud AI providers "
                        "(api.openai.com))"),
            cloud);
  EXPECT_EQ(ng::explain("Blocked by Offline mode: example.org is not a listed service"),
            "Blocked by Offline mode: this connection leaves your computer, and Offline mode is on "
            "\u2014 turn it off from the switch in the top bar.");
  EXPECT_EQ(ng::explain("connection refused"), std::nullopt);

  EXPECT_NE(ng::refusal("no-such").find(": no-such is blocked"), std::string::npos);

  // The 503 answer of a blocked group, an id the catalogue does not know included; building it
  // counts nothing (the caller's `refused` did).
  const auto before = ng::ledger().refused;
  for (const std::string id : {"brokers", "no-such"}) {
    const app::web::HttpError e = ng::blocked_error(id);
    EXPECT_EQ(e.status, 503) << id;
    const std::string detail = e.detail.dump();
    EXPECT_EQ(detail, ordered_json({{"error", "online_required"},
                                    {"blocked", true},
                                    {"service", id},
                                    {"message", ng::refusal(id)}})
                          .dump())
        << id;
    EXPECT_TRUE(e.headers.empty());
  }
  EXPECT_EQ(ng::ledger().refused, before);
}

TEST_F(RefusalTest, EarlyRefusalCountsOnlyBlockedGroups) {
  save(groups_settings());
  EXPECT_FALSE(ng::refused("logos"));
  EXPECT_TRUE(ng::ledger().refused.empty());
  EXPECT_TRUE(ng::refused("fonts"));
  EXPECT_TRUE(ng::refused("fonts"));
  auto l = ng::ledger();
  EXPECT_EQ(l.refused.at("fonts"), 2);
  EXPECT_EQ(l.last_refused.at("fonts"), wall);
  EXPECT_EQ(l.last_unknown_host, std::nullopt);
}

TEST_F(RefusalTest, LogsOncePerGroupPerMinute) {
  save(offline_settings());
  auto log = app::logging::capture();
  auto refuse = [&](const std::string& host, double at) {
    wall = at;
    EXPECT_THROW(ng::check_host(host), ng::NetworkBlocked);
  };
  const double t = 1'800'000'000.0;
  refuse("api.openai.com", t);
  refuse("api.openai.com", t + 10);
  refuse("fonts.googleapis.com", t + 11);
  refuse("api.anthropic.com", t + 59.9);
  refuse("api.openai.com", t + 60);
  refuse("example.org", t + 61);

  const std::string text = log->text();
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[netguard] refused api.openai.com (cloud-ai) \u2014 blocked by Offline mode"), 2);
  EXPECT_EQ(count("[netguard] refused api.anthropic.com"), 0);
  EXPECT_EQ(count("[netguard] refused fonts.googleapis.com (fonts) \u2014 blocked by Offline mode"), 1);
  EXPECT_EQ(count("[netguard] refused example.org (unknown)"), 1);
  EXPECT_EQ(count("INFO app.netguard: [netguard]"), 4);
  EXPECT_EQ(ng::ledger().refused.at("cloud-ai"), 4);
  EXPECT_EQ(ng::ledger().last_refused.at("cloud-ai"), t + 60);
}

using StateTest = GuardFixture;

TEST_F(StateTest, CachesForThirtySecondsUntilInvalidatedOrReplaced) {
  settings = groups_settings();
  ng::current();
  ng::current();
  EXPECT_EQ(reads, 1);
  mono += 29.9;
  ng::current();
  EXPECT_EQ(reads, 1);
  mono += 0.1;
  ng::current();
  EXPECT_EQ(reads, 2);
  ng::invalidate();
  ng::current();
  EXPECT_EQ(reads, 3);
  int other_reads = 0;
  ng::set_settings_provider([&] {
    ++other_reads;
    return ordered_json{{"offlineMode", true}};
  });
  EXPECT_TRUE(ng::current().offline);
  EXPECT_EQ(other_reads, 1);
}

TEST_F(StateTest, WritesTheStateFileOncePerChange) {
  settings = {{"offlineMode", false}, {"blockedServices", {"fonts", "cloud-ai", "bogus"}}};
  EXPECT_EQ(ng::current(), (ng::State{false, {"cloud-ai", "fonts"}, {}, true}));
  EXPECT_EQ(qvtest::read_file(state_path()), R"({"offline": false, "blocked": ["cloud-ai", "fonts"]})");

  std::filesystem::remove(state_path());
  ng::invalidate();
  ng::current();
  EXPECT_FALSE(std::filesystem::exists(state_path()));  // same state: not written again

  save({{"offlineMode", true}});
  ng::current();
  EXPECT_EQ(qvtest::read_file(state_path()), R"({"offline": true, "blocked": []})");
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename(), "netguard-state.json");
  }
}

TEST_F(StateTest, UnwritableFolderLeavesNothingBehind) {
  ::setenv("MARKET_CACHE_DIR", (dir_.path() / "missing").c_str(), 1);
  settings = {{"offlineMode", true}};
  EXPECT_TRUE(ng::current().offline);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  ::unsetenv("MARKET_CACHE_DIR");
  fail_reads = true;
  ng::invalidate();
  EXPECT_EQ(ng::current(), ng::unknown_state());
}

TEST_F(StateTest, NotWrittenOutsideTheDesktop) {
  ::unsetenv("QV_DESKTOP");
  settings = {{"offlineMode", true}};
  ng::current();
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(StateTest, ReadsTheStateFileWhenTheSettingsFail) {
  fail_reads = true;
  const ng::State unknown = ng::unknown_state();
  auto known = [](bool offline, std::set<std::string> ids) { return ng::State{offline, ids, {}, true}; };
  struct Case {
    std::optional<std::string> content;
    ng::State expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, unknown},
      {R"({"offline": false, "blocked": ["sec"]})", known(false, {"sec"})},
      {"{}", known(true, {})},
      {"[]", unknown},
      {"not json", unknown},
      {"\xff\xfe", unknown},
      {R"({"offline": 0, "blocked": ["sec", "nope", 3, null, true]})", known(false, {"sec"})},
      {R"({"offline": "", "blocked": ["sec", ["fred"]]})", unknown},
      {R"({"blocked": null})", unknown},
      {R"({"blocked": 5})", unknown},
      {R"({"offline": [], "blocked": "sec"})", known(false, {})},
      {R"({"offline": [0], "blocked": {"sec": 1, "zz": 2, "fred": 0}})", known(true, {"fred", "sec"})},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(state_path());
    if (c.content) qvtest::write_file(state_path(), *c.content);
    EXPECT_EQ(ng::current(), c.expected) << c.content.value_or("(no file)");
  }
  // A state from the file is not cached: the settings are asked again each time.
  int before = reads;
  ng::current();
  EXPECT_EQ(reads, before + 1);
  fail_reads = false;
  settings = {{"offlineMode", false}};
  EXPECT_EQ(ng::current(), known(false, {}));
}

using StatusTest = GuardFixture;

TEST_F(StatusTest, ReportsGroupsRefusalsAndLocalHosts) {
  ::setenv("OLLAMA_URL", "http://localhost:11434", 1);
  save(groups_settings());
  auto fresh = ng::status();
  EXPECT_EQ(fresh["refusedTotal"], 0);
  EXPECT_TRUE(fresh["unknown"]["lastHost"].is_null());
  for (const auto& s : fresh["services"]) {
    EXPECT_EQ(s["refused"], 0);
    EXPECT_TRUE(s["lastRefused"].is_null());
  }

  EXPECT_THROW(ng::check_host("api.openai.com"), ng::NetworkBlocked);
  save(offline_settings());
  EXPECT_THROW(ng::check_host("example.org"), ng::NetworkBlocked);
  save(groups_settings());

  auto doc = ng::status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enforced", "installed", "known", "offline", "blockedServices",
                                            "services", "unknown", "local", "refusedTotal"}));
  EXPECT_EQ(doc["enforced"], true);
  EXPECT_EQ(doc["installed"], false);
  EXPECT_EQ(doc["offline"], false);
  EXPECT_EQ(doc["blockedServices"], (ordered_json{"cloud-ai", "fonts"}));
  ASSERT_EQ(doc["services"].size(), 10u);
  for (const auto& s : doc["services"]) {
    bool chosen = s["id"] == "cloud-ai" || s["id"] == "fonts";
    EXPECT_EQ(s["blocked"], chosen) << s["id"];
    EXPECT_EQ(s["blockedByOfflineMode"], false);
  }
  const auto& cloud = doc["services"][5];
  EXPECT_EQ(cloud["id"], "cloud-ai");
  EXPECT_EQ(cloud["hosts"], (ordered_json{"api.openai.com", "api.anthropic.com", "openrouter.ai"}));
  EXPECT_EQ(cloud["refused"], 1);
  EXPECT_EQ(cloud["lastRefused"], wall);
  EXPECT_EQ(doc["unknown"], (ordered_json{{"blocked", false}, {"refused", 1}, {"lastHost", "example.org"}}));
  EXPECT_EQ(doc["refusedTotal"], 2);
  EXPECT_EQ(doc["local"]["hosts"], (ordered_json{"127.0.0.1", "::1", "localhost", "gpu-box.lan"}));
  EXPECT_EQ(ng::summary(), "partly offline \u2014 blocked: Cloud AI providers, Web fonts (Google Fonts)");

  save(offline_settings());
  doc = ng::status();
  EXPECT_EQ(doc["services"][2]["blocked"], true);
  EXPECT_EQ(doc["services"][2]["blockedByOfflineMode"], true);
  EXPECT_EQ(ng::summary(), "offline \u2014 every outside service is blocked");

  save({{"blockedServices", ordered_json::array()}});
  EXPECT_EQ(ng::summary(), "online \u2014 no outside service is blocked");

  fail_reads = true;
  std::filesystem::remove(state_path());
  ng::invalidate();
  doc = ng::status();
  EXPECT_EQ(doc["known"], false);
  EXPECT_EQ(doc["offline"], true);
  EXPECT_EQ(ng::summary(), "offline \u2014 every outside service is blocked");
}

}  // namespace
