// Model settings: probes and their cache, listings, readiness and model choice, name matching,
// windows, efforts, reasoning parameters, tool/thinking/vision support, keys and hosted mode.
#include <gtest/gtest.h>

#include <thread>

#include "app/core/ctx.hpp"
#include "app/limits/identity.hpp"
#include "app/llm/efforts.hpp"
#include "app/llm/keys.hpp"
#include "app/llm/listings.hpp"
#include "app/llm/models.hpp"
#include "app/llm/name_match.hpp"
#include "app/llm/probe.hpp"
#include "app/llm/reasoning.hpp"
#include "app/llm/thinking_support.hpp"
#include "app/llm/tools_support.hpp"
#include "app/llm/windows.hpp"
#include "app/security/urlguard.hpp"
#include "app/web/http.hpp"
#include "fakes/fake_llm_servers.hpp"
#include "llm/llm_fixture.hpp"

namespace llmtest {
namespace {

using namespace app::llm;
using Strings = std::vector<std::string>;

ProbeOptions probe_opts(std::optional<double> timeout, double ttl = 15.0, std::optional<double> fail_ttl = std::nullopt,
                        bool cached_only = false) {
  ProbeOptions o;
  o.timeout = timeout;
  o.ttl = ttl;
  o.fail_ttl = fail_ttl;
  o.cached_only = cached_only;
  return o;
}

// ---- Probes -------------------------------------------------------------------------------------

class ProbeTest : public LlmTest {};

TEST_F(ProbeTest, FreshnessEdgesOnTheProbeClock) {
  auto answer = std::make_shared<const Json>(Json{{"ok", 1}});
  auto empty = std::make_shared<const Json>(Json::array());
  ProbeEntry good{now(), answer}, failed{now(), nullptr}, blank{now(), empty};
  struct Case {
    const char* name;
    ProbeEntry entry;
    double age, ttl;
    std::optional<double> fail_ttl;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"young answer", good, 14.9, 15, std::nullopt, true},   {"answer at ttl", good, 15, 15, std::nullopt, false},
      {"failure, no fail_ttl", failed, 59, 60, std::nullopt, true}, {"failure under fail_ttl", failed, 9.9, 60, 10.0, true},
      {"failure at fail_ttl", failed, 10, 60, 10.0, false},   {"empty list at fail_ttl", blank, 10, 60, 10.0, false},
      {"answer ignores fail_ttl", good, 30, 60, 10.0, true},   {"fail_ttl above ttl", failed, 15, 15, 60.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = 1'000'000.0 + c.age;
    ProbeEntry e = c.entry;
    e.stamp = 1'000'000.0;
    EXPECT_EQ(_probe_fresh(e, c.ttl, c.fail_ttl), c.fresh);
  }
  EXPECT_FALSE(_probe_fresh(std::nullopt, 15));
}

TEST_F(ProbeTest, JsonProbeCachesAnswersAndFailures) {
  qvtest::FakeOllama ollama;
  ollama.set_models({"qwen3:8b"});
  const std::string url = ollama.base_url() + "/api/tags";
  ASSERT_TRUE(_probe_json(url));
  advance(14.9);
  ASSERT_TRUE(_probe_json(url));
  EXPECT_EQ(ollama.count("/api/tags"), 1u);
  advance(0.1);  // exactly 15 s old: stale
  ASSERT_TRUE(_probe_json(url));
  EXPECT_EQ(ollama.count("/api/tags"), 2u);

  ollama.fail_with(404);
  advance(15);
  EXPECT_FALSE(_probe_json(url));
  EXPECT_FALSE(_probe_json(url));  // the failure is remembered
  EXPECT_EQ(ollama.count("/api/tags"), 3u);
  ollama.heal();
  advance(1);
  EXPECT_FALSE(_probe_json(url, probe_opts(std::nullopt, 15, 2.0)));
  advance(1);
  EXPECT_TRUE(_probe_json(url, probe_opts(std::nullopt, 15, 2.0)));

  // Cached-only: a stale entry is still served, and nothing is sent without one.
  advance(100);
  const std::size_t before = ollama.request_count();
  EXPECT_TRUE(_probe_json(url, probe_opts(std::nullopt, 15, std::nullopt, true)));
  EXPECT_FALSE(_probe_json(ollama.base_url() + "/other", probe_opts(std::nullopt, 15, std::nullopt, true)));
  EXPECT_EQ(ollama.request_count(), before);

  // A body that is no JSON, a closed connection and a slow server are no answer.
  ollama.server().route("GET", "/text", qvtest::Reply::text("hello"));
  EXPECT_FALSE(_probe_json(ollama.base_url() + "/text"));
  ollama.close_connections();
  EXPECT_FALSE(_probe_json(ollama.base_url() + "/api/tags2"));
  ollama.heal();
  ollama.slow(std::chrono::milliseconds(1500));
  EXPECT_FALSE(_probe_json(url + "?slow", probe_opts(0.3)));
}

TEST_F(ProbeTest, TimeoutsAndServerUrls) {
  EXPECT_EQ(_probe_timeout("http://localhost:11434/api/tags"), 0.4);
  EXPECT_EQ(_probe_timeout("http://127.0.0.1:1234"), 0.4);
  EXPECT_EQ(_probe_timeout("http://[::1]:1234"), 0.4);
  EXPECT_EQ(_probe_timeout("http://host.docker.internal:1234"), 0.4);
  EXPECT_EQ(_probe_timeout("http://127.0.0.2:1234"), 2.5);
  EXPECT_EQ(_probe_timeout("http://192.168.1.5:1234"), 2.5);
  EXPECT_EQ(_probe_timeout("not a url"), 2.5);
  settings({{"ollamaUrl", "http://box:11434///"}});
  EXPECT_EQ(_ollama_url(), "http://box:11434");
  settings({{"ollamaUrl", ""}});
  EXPECT_EQ(_ollama_url(), "http://127.0.0.1:9");
}

TEST_F(ProbeTest, ProcessWideMapsAreCapped) {
  for (int i = 0; i < 4100; ++i) {
    probe_store("k" + std::to_string(i), nullptr);
    advance(0.001);
  }
  EXPECT_EQ(probe_size(), STATE_CAP);
  EXPECT_FALSE(probe_lookup("k0"));  // the oldest stamps went first
  EXPECT_FALSE(probe_lookup("k3"));
  EXPECT_TRUE(probe_lookup("k4"));
  EXPECT_TRUE(probe_lookup("k4099"));
  // Re-storing a key moves it to the young end.
  probe_store("k4", nullptr);
  advance(0.001);
  probe_store("new", nullptr);
  EXPECT_TRUE(probe_lookup("k4"));
  EXPECT_FALSE(probe_lookup("k5"));

  for (int i = 0; i < 4100; ++i) _flip_effort_floor("m" + std::to_string(i), "minimal");
  EXPECT_EQ(detail::effort_floor_count(), STATE_CAP);
  EXPECT_EQ(_openai_effort_floor("m4099"), "none");
  EXPECT_EQ(_openai_effort_floor("m0"), "minimal");  // forgotten: back to the family default
  for (int i = 0; i < 4100; ++i) _remember_tools_need_responses("r" + std::to_string(i));
  EXPECT_EQ(detail::tools_need_responses_count(), STATE_CAP);
  EXPECT_FALSE(_openai_tools_need_responses("r0", std::nullopt));
  EXPECT_TRUE(_openai_tools_need_responses("r4099", std::nullopt));
}

TEST_F(ProbeTest, LmStudioWindowsAreCapped) {
  qvtest::FakeLmStudio lm;
  Json data = Json::array();
  for (int i = 0; i < 4100; ++i) data.push_back({{"id", "m" + std::to_string(i)}, {"max_context_length", 8192}});
  lm.set_v0_models(data);
  settings({{"lmstudioUrl", lm.base_url()}});
  for (int i = 0; i < 4100; ++i) _context_window_for("lmstudio", "m" + std::to_string(i));
  EXPECT_EQ(detail::lmstudio_window_count(), STATE_CAP);
}

// ---- Listings, readiness and model choice -------------------------------------------------------

class ModelsTest : public LlmTest {
 protected:
  qvtest::FakeOllama ollama_;
  qvtest::FakeLmStudio lm_;
};

TEST_F(ModelsTest, ListingOutcomes) {
  settings({{"ollamaUrl", ollama_.base_url()}, {"lmstudioUrl", lm_.base_url()}});
  struct OllamaCase {
    const char* name;
    std::function<void()> script;
    std::optional<Strings> want;
  };
  const std::vector<OllamaCase> ollama_cases = {
      {"empty list", [&] { ollama_.set_models({}); }, Strings{}},
      {"no models member", [&] { ollama_.set_tags_reply(Json::object()); }, Strings{}},
      {"sorted, nameless skipped",
       [&] { ollama_.set_tags_reply({{"models", {{{"name", "qwen3:8b"}}, {{"name", "qwen3:14b"}}, {{"size", 1}}}}}); },
       Strings{"qwen3:14b", "qwen3:8b"}},
      {"404", [&] { ollama_.fail_with(404); }, std::nullopt},
      {"500", [&] { ollama_.fail_with(500); }, std::nullopt},
      {"a bare list", [&] { ollama_.set_tags_reply(Json::array()); }, std::nullopt},
  };
  for (const auto& c : ollama_cases) {
    SCOPED_TRACE(c.name);
    ollama_.heal();
    c.script();
    advance(20);
    EXPECT_EQ(_ollama_models(), c.want);
  }

  struct LmCase {
    const char* name;
    std::function<void()> script;
    std::optional<Strings> want;
    std::size_t v1_requests;
  };
  const std::vector<LmCase> lm_cases = {
      {"loaded only",
       [&] {
         lm_.set_v0_models({{{"id", "b"}, {"state", "loaded"}, {"type", "llm"}}, {{"id", "a"}, {"state", "not-loaded"}},
                            {{"id", "v"}, {"state", "loaded"}, {"type", "vlm"}}, {{"id", "n"}, {"state", "loaded"}}});
       },
       Strings{"b", "n", "v"}, 0},
      {"only an embedding model loaded",
       [&] { lm_.set_v0_models({{{"id", "e"}, {"state", "loaded"}, {"type", "embeddings"}}}); }, Strings{}, 0},
      {"no native listing",
       [&] {
         lm_.drop_v0();
         lm_.set_v1_models({"z", "y"});
       },
       Strings{"y", "z"}, 1},
      {"down", [&] { lm_.fail_with(500); }, std::nullopt, 1},
  };
  for (const auto& c : lm_cases) {
    SCOPED_TRACE(c.name);
    lm_.heal();
    lm_.clear_requests();
    c.script();
    advance(20);
    EXPECT_EQ(_lmstudio_models(), c.want);
    EXPECT_EQ(lm_.count("/v1/models"), c.v1_requests);
  }
}

TEST_F(ModelsTest, ReadinessAndModelChoice) {
  // Ollama reachable without models, then down, then with models.
  settings({{"llmProvider", "ollama"}, {"ollamaUrl", ollama_.base_url()}});
  EXPECT_FALSE(_llm_ready_own());
  EXPECT_FALSE(local_provider_down());
  EXPECT_EQ(_llm_model(), "");
  ollama_.fail_with(500);
  advance(20);
  EXPECT_EQ(local_provider_down(), "ollama");
  EXPECT_TRUE(_selectable_models().empty());
  ollama_.heal();
  ollama_.set_models({"qwen3:8b", "qwen3:14b"});
  advance(20);
  EXPECT_TRUE(_llm_ready());
  EXPECT_EQ(_llm_model(), "qwen3:14b");
  EXPECT_EQ(_llm_model("", true), "qwen3:14b");
  settings({{"llmProvider", "ollama"}, {"ollamaUrl", ollama_.base_url()}, {"ollamaModel", "gone:1b"}});
  EXPECT_EQ(_llm_model(), "gone:1b");

  settings({{"llmProvider", "anthropic"}});
  EXPECT_EQ(_llm_model(), "claude-opus-5");
  EXPECT_EQ(_llm_model("", true), "claude-haiku-4-5-20251001");
  EXPECT_EQ(_selectable_models("anthropic", true), (Strings{"claude-haiku-4-5-20251001", "claude-sonnet-5"}));
  settings({{"openaiModel", ""}, {"openaiFastModel", ""}});
  EXPECT_EQ(_llm_model("openai"), "gpt-5.6-luna");
  EXPECT_EQ(_llm_model("openai", true), "gpt-5.6-luna");
  settings({{"openrouterModel", "x/y"}});
  EXPECT_EQ(_llm_model("open_router", true), "x/y");
  settings(Json::object());
  EXPECT_EQ(_llm_model("open_router"), "openai/gpt-5.2");
  EXPECT_TRUE(_selectable_models("open_router").empty());
}

TEST_F(ModelsTest, DeploymentKeyReadiness) {
  app::limits::identity::set_ephemeral_for_tests(true);
  ScopedEnv key("OPENAI_API_KEY_SUBSIDY", "sk-operator-0123456789");
  settings({{"llmProvider", "openai"}});
  EXPECT_TRUE(_llm_ready());
  EXPECT_FALSE(_llm_ready_own());
  // The budget check runs before the deployment key is handed out: a day's cap of 0 pauses it.
  EXPECT_EQ(_resolve_openai_key(), (std::pair<std::string, bool>{"sk-operator-0123456789", true}));
  {
    ScopedEnv cap("SUBSIDY_GLOBAL_USD_PER_DAY", "0");
    try {
      _resolve_openai_key();
      FAIL();
    } catch (const app::web::HttpError& e) {
      EXPECT_EQ(e.status, 402);
      EXPECT_EQ(e.detail, "free-budget-paused");
    }
  }
  settings({{"llmProvider", "anthropic"}});
  EXPECT_FALSE(_llm_ready());
  settings({{"llmProvider", "openai"}, {"openaiApiKey", "sk-own-0123456789"}});
  EXPECT_EQ(_resolve_openai_key(), (std::pair<std::string, bool>{"sk-own-0123456789", false}));
}

TEST(NameMatching, Table) {
  const Strings openai = {"gpt-5.6-luna", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.5"};
  const Strings anthropic = {"claude-opus-5", "claude-fable-5-1", "claude-fable-5", "claude-sonnet-5"};
  const Strings local = {"llama3.1:8b", "qwen3:14b", "qwen3:8b"};
  struct Case {
    const Strings* available;
    std::optional<std::string> typed;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {&openai, "GPT-5.6-Luna", "gpt-5.6-luna"}, {&openai, "  GPT-5.6-Luna ", "gpt-5.6-luna"},
      {&openai, "gpt 5.6 sol", "gpt-5.6-sol"},   {&openai, "terra", "gpt-5.6-terra"},
      {&openai, "5.5", "gpt-5.5"},               {&openai, "gpt 5", std::nullopt},
      {&openai, "   ", std::nullopt},            {&openai, std::nullopt, std::nullopt},
      {&openai, "---", std::nullopt},            {&anthropic, "opus", "claude-opus-5"},
      {&anthropic, "Claude Opus 5", "claude-opus-5"}, {&anthropic, "fable", "claude-fable-5-1"},
      {&anthropic, "fable 5", "claude-fable-5"}, {&anthropic, "claude", std::nullopt},
      {&anthropic, "5", std::nullopt},           {&local, "qwen3 8b", "qwen3:8b"},
      {&local, "QWEN3:14B", "qwen3:14b"},        {&local, "qwen3", std::nullopt},
      {&local, "8b", std::nullopt},              {&local, "llama", "llama3.1:8b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed.value_or("<absent>"));
    EXPECT_EQ(_resolve_model_name(c.typed, *c.available), c.want);
  }
  EXPECT_FALSE(_resolve_model_name("luna", {}));
}

// ---- Windows --------------------------------------------------------------------------------------

class WindowsTest : public LlmTest {
 protected:
  qvtest::FakeOllama ollama_;
  qvtest::FakeLmStudio lm_;
  qvtest::FakeOpenRouter router_;
};

TEST_F(WindowsTest, FixedRules) {
  struct Case {
    std::string provider, model;
    std::optional<std::int64_t> want;
  };
  for (const auto& c : std::vector<Case>{{"openai", "GPT-5.5", 272000},        {"openai", "gpt-4.1-mini", 272000},
                                         {"openai", "gpt-4o-mini", 128000},    {"openai", "o1-mini", 128000},
                                         {"openai", "o1", 200000},             {"openai", "o3-mini", 200000},
                                         {"openai", "gpt-4", 128000},          {"openai", "chatgpt-4o-latest", 128000},
                                         {"somewhere", "o3", 200000},          {"anthropic", "Claude-Sonnet-4-6", 1000000},
                                         {"anthropic", "claude-sonnet-4-5", 200000},
                                         {"anthropic", "claude-haiku-4-5-20251001", 200000},
                                         {"ollama", "", std::nullopt},         {"openai", "", std::nullopt}}) {
    SCOPED_TRACE(c.provider + " " + c.model);
    EXPECT_EQ(_context_window_for(c.provider, c.model), c.want);
  }
}

TEST_F(WindowsTest, OllamaAndOpenRouter) {
  settings({{"ollamaUrl", ollama_.base_url()}});
  ScopedEnv base("QV_OPENROUTER_BASE_URL", router_.base_url().c_str());
  struct OllamaCase {
    Json value;
    std::int64_t want;
  };
  int n = 0;
  for (const auto& c : std::vector<OllamaCase>{{131072, 32768}, {8192, 8192}, {"4096", 4096}, {"lots", 32768}}) {
    const std::string model = "m" + std::to_string(n++);
    ollama_.set_show(model, {{"model_info", {{"general.architecture", "llama"}, {"llama.context_length", c.value}}}});
    EXPECT_EQ(_context_window_for("ollama", model), c.want) << c.value;
  }
  ollama_.fail_with(500);
  EXPECT_EQ(_context_window_for("ollama", "down"), 32768);
  ollama_.clear_requests();
  advance(299);
  EXPECT_EQ(_context_window_for("ollama", "down"), 32768);
  EXPECT_EQ(ollama_.request_count(), 0u);
  _ollama_show("down", true);
  EXPECT_EQ(ollama_.request_count(), 1u);

  EXPECT_EQ(_context_window_for("open_router", "a/b", false), 128000);  // nothing stored: nothing sent
  EXPECT_EQ(router_.request_count(), 0u);
  router_.set_models({{{"id", "a/b"}, {"context_length", 200000}, {"top_provider", {{"context_length", 64000}}}},
                      {{"id", "c/d"}, {"context_length", 0}, {"top_provider", {{"context_length", 32768}}}},
                      {{"id", "e/f"}, {"context_length", true}},
                      {{"id", "g/h"}, {"context_length", "4096"}}});
  EXPECT_EQ(_context_window_for("open_router", "a/b"), 64000);
  EXPECT_EQ(_context_window_for("open_router", "c/d"), 32768);
  EXPECT_EQ(_context_window_for("open_router", "e/f"), 128000);
  EXPECT_EQ(_context_window_for("open_router", "g/h"), 128000);
  EXPECT_EQ(_context_window_for("open_router", "x/y"), 128000);
  EXPECT_EQ(router_.request_count(), 1u);
}

TEST_F(WindowsTest, LmStudioRemembersAndWarnsOncePerRun) {
  settings({{"lmstudioUrl", lm_.base_url()}});
  lm_.set_v0_models({{{"id", "m"}, {"loaded_context_length", 8192}, {"max_context_length", 32768}},
                     {{"id", "cold"}, {"max_context_length", 32768}},
                     {{"id", "odd"}, {"loaded_context_length", "8192"}, {"max_context_length", -5}}});
  EXPECT_EQ(_context_window_for("lmstudio", "m"), 8192);
  EXPECT_EQ(_context_window_for("lmstudio", "cold"), 32768);
  EXPECT_EQ(_context_window_for("lmstudio", "odd"), std::nullopt);
  EXPECT_EQ(_context_window_for("lmstudio", "unlisted"), std::nullopt);
  lm_.fail_with(500);
  advance(16);
  EXPECT_EQ(_context_window_for("lmstudio", "m"), 8192);
  advance(16);
  EXPECT_EQ(_context_window_for("lmstudio", "m"), 8192);
  const std::string warning = "[llm] LM Studio did not answer its model list; fitting m to the last window it reported (8192)";
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto p = log_text().find(s); p != std::string::npos; p = log_text().find(s, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(warning), 1u);
  lm_.heal();
  advance(16);
  EXPECT_EQ(_context_window_for("lmstudio", "m"), 8192);
  lm_.fail_with(500);
  advance(16);
  EXPECT_EQ(_context_window_for("lmstudio", "m"), 8192);
  EXPECT_EQ(count(warning), 2u);
  EXPECT_EQ(_context_window_for("lmstudio", "never"), std::nullopt);
  EXPECT_EQ(count("no window known for never \u2014 sent unfitted"), 1u);
}

// ---- Efforts, reasoning and support ---------------------------------------------------------------

class EffortTest : public LlmTest {
 protected:
  qvtest::FakeOpenAI openai_;
  qvtest::FakeOllama ollama_;
  qvtest::FakeOpenRouter router_;
};

TEST_F(EffortTest, SettingsAndMetadataWalk) {
  struct Case {
    Json doc;
    std::string main, fast;
    bool thinking;
  };
  for (const auto& c : std::vector<Case>{{Json::object(), "high", "low", true},
                                         {{{"llmEffort", "minimal"}, {"llmThinking", 0}}, "high", "low", true},
                                         {{{"llmEffort", "High"}, {"llmThinking", nullptr}}, "high", "low", true},
                                         {{{"llmFastEffort", "max"}, {"llmThinking", false}}, "high", "max", false}}) {
    SCOPED_TRACE(json_text(c.doc));
    settings(c.doc);
    EXPECT_EQ(_llm_effort(), c.main);
    EXPECT_EQ(_llm_effort(true), c.fast);
    EXPECT_EQ(_llm_thinking(), c.thinking);
    EXPECT_FALSE(_llm_thinking(true));
  }
  EXPECT_EQ(_known_efforts_from(Json::parse(R"({"a": ["low", 5], "b": {"c": ["medium", "high"]}})")), (Strings{"medium", "high"}));
  EXPECT_EQ(_known_efforts_from(Json::parse(R"(["high"])")), std::nullopt);
  EXPECT_EQ(_known_efforts_from(Json::parse(R"({"x": ["low", "turbo"], "y": ["high", "low"]})")), (Strings{"low", "high"}));
  EXPECT_EQ(_known_efforts_from(Json::parse(R"(["High", "low", "low"])")), (Strings{"low", "high"}));
  EXPECT_EQ(_known_efforts_from(Json::parse(R"(["low", "LOW"])")), (Strings{"low"}));
}

TEST_F(EffortTest, EffortTiesAndLevels) {
  struct Case {
    std::string wanted, provider, model;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"ultra", "anthropic", "claude-x", "xhigh"},
                                         {"max", "anthropic", "claude-x", "xhigh"},
                                         {"ultra", "openai", "gpt-5.5", "high"},
                                         {"ultra", "openai", "gpt-5.6-sol", "ultra"},
                                         {"low", "openai", "gpt-5.6-sol", "low"},
                                         {"ultra", "openai", "gpt-4o", "ultra"},
                                         {"ultra", "lmstudio", "m", "ultra"},
                                         {"xhigh", "ollama", "gpt-oss:20b", "high"}}) {
    SCOPED_TRACE(c.provider + " " + c.model + " " + c.wanted);
    settings({{"llmEffort", c.wanted}});
    EXPECT_EQ(_effort_for(c.provider, c.model), c.want);
  }
  EXPECT_EQ(_effort_levels("openai", "gpt-5.5"), (Strings{"minimal", "low", "medium", "high"}));
  EXPECT_EQ(_selectable_efforts("openai", "gpt-5.6-sol"), (Strings{"low", "medium", "high", "xhigh", "max", "ultra"}));
  EXPECT_EQ(_effort_levels("openai", "O3-mini"), (Strings{"minimal", "low", "medium", "high"}));
  EXPECT_TRUE(_effort_levels("openai", "gpt-4o").empty());
  EXPECT_TRUE(_effort_levels("ollama", "qwen3:8b").empty());
  // Ties go to the weaker level: "medium" between "low" and "high".
  ScopedEnv base("QV_OPENROUTER_BASE_URL", router_.base_url().c_str());
  router_.set_models({{{"id", "x/qwen3-think"}, {"reasoning", {{"efforts", {"low", "high"}}}}}});
  settings({{"llmEffort", "medium"}});
  EXPECT_EQ(_effort_for("open_router", "x/qwen3-think"), "low");
  EXPECT_EQ(_effort_levels("open_router", "x/qwen3-other"), (Strings{"low", "medium", "high"}));
  EXPECT_TRUE(_effort_levels("open_router", "meta-llama/llama-3.1-8b-instruct").empty());
  settings({{"ollamaUrl", ollama_.base_url()}});
  ollama_.fail_with(500);
  EXPECT_EQ(_effort_levels("ollama", "gpt-oss:20b"), (Strings{"low", "medium", "high"}));
}

TEST_F(EffortTest, OpenAiMetadataSendsTheModelAsOneSegment) {
  ScopedEnv base("QV_OPENAI_BASE_URL", openai_.base_url().c_str());
  // Without any credential nothing is sent, and the miss is remembered for an hour.
  EXPECT_FALSE(_openai_model_efforts("gpt-5.5"));
  EXPECT_EQ(openai_.request_count(), 0u);
  settings({{"openaiApiKey", "sk-own-0123456789"}});
  EXPECT_FALSE(_openai_model_efforts("gpt-5.5"));
  EXPECT_EQ(openai_.request_count(), 0u);
  advance(3600);
  openai_.set_model("gpt-5.5", {{"id", "gpt-5.5"}, {"reasoning", {{"supported_efforts", {"none", "low", "high"}}}}});
  EXPECT_EQ(_openai_model_efforts("gpt-5.5"), (Strings{"none", "low", "high"}));
  auto r = openai_.requests().back();
  EXPECT_EQ(r.target, "/v1/models/gpt-5.5");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-own-0123456789");

  // A hostile id stays one segment: it can reach no other path under the key.
  for (const std::string id : {"o1/../../v1/files", "..", "o3?x=1#f"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(_openai_model_efforts(id));
    const std::string target = openai_.requests().back().target;
    EXPECT_EQ(target.rfind("/v1/models/", 0), 0u) << target;
    EXPECT_EQ(target.substr(11).find_first_of("/?#"), std::string::npos) << target;
  }
  EXPECT_EQ(openai_.requests().back().target, "/v1/models/o3%3Fx%3D1%23f");
  openai_.set_model("o1/../x", {{"efforts", {"low", "medium"}}});
  EXPECT_EQ(_openai_model_efforts("o1/../x"), (Strings{"low", "medium"}));
}

TEST_F(EffortTest, FloorFlipsAndReasoningParameters) {
  settings({{"llmThinking", false}});
  EXPECT_EQ(_openai_reasoning_effort("gpt-5.5"), "minimal");
  EXPECT_TRUE(_is_unsupported_effort("Unsupported value: 'reasoning_effort' does not support 'minimal'"));
  EXPECT_FALSE(_is_unsupported_effort("unsupported value"));
  EXPECT_EQ(_flip_effort_floor("gpt-5.5", "minimal"), "none");
  EXPECT_EQ(_openai_reasoning_effort("gpt-5.5"), "none");
  EXPECT_EQ(_openai_effort_floor("GPT-5.5"), "minimal");  // keyed by the exact id
  EXPECT_EQ(_flip_effort_floor("gpt-5.5", "none"), "minimal");
  EXPECT_EQ(_openai_effort_floor("gpt-5.6-luna"), "none");
  EXPECT_EQ(_openai_reasoning_effort("gpt-5-mini"), "minimal");  // no thinking support, still a floor
  EXPECT_EQ(_openai_reasoning_effort("gpt-4o"), std::nullopt);
  EXPECT_TRUE(_is_tools_effort_conflict("Function calling with reasoning is only supported in /v1/responses"));
  EXPECT_FALSE(_is_tools_effort_conflict("function tool not allowed"));
  EXPECT_FALSE(_openai_tools_need_responses("gpt-5.5", std::nullopt));
  EXPECT_TRUE(_openai_tools_need_responses("gpt-5.5", "none"));
  EXPECT_TRUE(_openai_tools_need_responses("gpt-6-x", std::nullopt));

  // Anthropic: the table of thinking parameters.
  struct Case {
    Json doc;
    std::string model;
    std::optional<std::string> thinking, output;
    std::int64_t max_tokens;
  };
  for (const auto& c : std::vector<Case>{
           {{{"llmThinking", false}}, "claude-haiku-4-5-20251001", std::nullopt, std::nullopt, 8192},
           {{{"llmThinking", false}}, "claude-opus-5", std::nullopt, R"({"effort": "low"})", 8192},
           {{{"llmEffort", "max"}}, "Claude-Opus-4-7-x", R"({"type": "adaptive"})", R"({"effort": "xhigh"})", 8192},
           {{{"llmEffort", "medium"}}, "claude-haiku-4-5-20251001", R"({"type": "enabled", "budget_tokens": 8192})",
            std::nullopt, 12288},
           {{{"llmEffort", "ultra"}}, "claude-haiku-4-5-20251001", R"({"type": "enabled", "budget_tokens": 32768})",
            std::nullopt, 36864}}) {
    SCOPED_TRACE(c.model + json_text(c.doc));
    settings(c.doc);
    auto t = _anthropic_thinking(c.model);
    EXPECT_EQ(t.thinking ? std::optional(json_text(*t.thinking)) : std::nullopt, c.thinking);
    EXPECT_EQ(t.output_config ? std::optional(json_text(*t.output_config)) : std::nullopt, c.output);
    EXPECT_EQ(t.max_tokens, c.max_tokens);
  }
  // Fast slot: Ollama false to a thinking model, nothing to others; OpenRouter {"enabled": false}.
  settings(Json::object());
  EXPECT_EQ(std::get<bool>(_ollama_think("qwen3:8b", true)), false);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(_ollama_think("llama3.1:8b", true)));
  EXPECT_EQ(std::get<bool>(_ollama_think("qwen3:8b")), true);
  EXPECT_EQ(json_text(*_openrouter_reasoning("anthropic/claude-x", true)), R"({"enabled": false})");
  EXPECT_FALSE(_openrouter_reasoning("meta-llama/llama-3.1-8b-instruct"));
  EXPECT_EQ(_openai_reasoning_effort("gpt-5.6-sol", true), "none");
}

TEST_F(EffortTest, ThinkingAndVisionSupport) {
  ScopedEnv base("QV_OPENROUTER_BASE_URL", router_.base_url().c_str());
  router_.set_models({{{"id", "g/img"}, {"architecture", {{"input_modalities", {"text", "image"}}}}},
                      {{"id", "google/gemini-text"}, {"architecture", {{"input_modalities", {"text"}}}}},
                      {{"id", "m/mod"}, {"architecture", {{"modality", "text+image->text"}}}}});
  struct Case {
    std::string provider, model;
    bool thinking, effort, vision;
  };
  for (const auto& c : std::vector<Case>{{"openai", "gpt-5.5", true, true, true},
                                         {"openai", "o3-mini", true, true, true},
                                         {"openai", "o1-mini", true, true, false},
                                         {"openai", "gpt-4o", false, false, true},
                                         {"openai", "gpt-5-nano", false, false, true},
                                         {"anthropic", "", true, true, true},
                                         {"open_router", "anthropic/claude-3.5-sonnet", true, true, true},
                                         {"open_router", "meta-llama/llama-3.1-8b-instruct", false, false, false},
                                         {"open_router", "g/img", false, false, true},
                                         {"open_router", "google/gemini-text", true, true, false},
                                         {"open_router", "m/mod", false, false, true},
                                         {"open_router", "x/gpt-4o-mini", false, false, true},
                                         {"ollama", "gpt-oss:20b", true, true, false},
                                         {"ollama", "qwen3:8b", true, false, false},
                                         {"ollama", "llama3.1:8b", false, false, false},
                                         {"ollama", "gemma3:4b", false, false, true},
                                         {"lmstudio", "qwen2-vl-7b", false, false, true},
                                         {"elsewhere", "gpt-5.5", false, false, false}}) {
    SCOPED_TRACE(c.provider + " " + c.model);
    Json s = thinking_support(c.provider, c.model);
    EXPECT_EQ(s["thinking"], c.thinking);
    EXPECT_EQ(s["effort"], c.effort);
    EXPECT_EQ(s["vision"], c.vision);
    if (!c.effort) {
      EXPECT_EQ(s["efforts"], Json::array());
    }
  }
  EXPECT_EQ(thinking_support("anthropic", "")["efforts"], Json({"low", "medium", "high", "xhigh"}));
  EXPECT_EQ(router_.request_count(), 1u);
}

class ToolsTest : public LlmTest {
 protected:
  qvtest::FakeOllama ollama_;
  qvtest::FakeLmStudio lm_;
  qvtest::FakeOpenRouter router_;
};

TEST_F(ToolsTest, OverrideRulesAndServers) {
  {
    ScopedEnv on("QV_LLM_TOOLS", "1");
    EXPECT_EQ(json_text(tools_support_detail("ollama", "tiny")), R"({"supported": true, "source": "env"})");
    tools_support_detail("ollama", "tiny");
    ScopedEnv off("QV_LLM_TOOLS", "0");
    EXPECT_EQ(json_text(tools_support_detail("openai", "x")), R"({"supported": false, "source": "env"})");
  }
  const std::string text = log_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_NE(text.find("QV_LLM_TOOLS=1 overrides every provider's tool-calling capability report: tools are forced ON"),
            std::string::npos);
  EXPECT_NE(text.find("tools are forced OFF"), std::string::npos);
  {
    ScopedEnv odd("QV_LLM_TOOLS", " 1");
    EXPECT_EQ(tools_support_detail("elsewhere", "x")["source"], "heuristic");
  }

  struct Name {
    std::string model;
    bool want;
  };
  for (const auto& c : std::vector<Name>{{"llama3.1:8b", true}, {"llama3:8b", false}, {"llama3.2-vision", true},
                                         {"meta-llama/llama-3.1-8b-instruct", true}, {"qwen2.5-coder:7b", true},
                                         {"qwen3:8b", true}, {"qwen2-vl", false}, {"gemma3:4b", true}, {"gemma2:9b", false},
                                         {"mistral-nemo", true}, {"phi4", false}, {"deepseek-r1:8b", true}, {"llama3.10", true}})
    EXPECT_EQ(_local_tools_support(lower(c.model)), c.want) << c.model;
  EXPECT_EQ(_name_version("llama3.10", "llama"), 3.1);

  ScopedEnv base("QV_OPENROUTER_BASE_URL", router_.base_url().c_str());
  EXPECT_EQ(json_text(tools_support_detail("open_router", "mistralai/x", false)), R"({"supported": true, "source": "heuristic"})");
  EXPECT_EQ(router_.request_count(), 0u);
  router_.set_models({{{"id", "a/t"}, {"supported_parameters", {"tools", "temperature"}}},
                      {{"id", "a/n"}, {"supported_parameters", {"temperature"}}},
                      {{"id", "a/e"}, {"supported_parameters", Json::array()}},
                      {{"id", "a/e"}, {"supported_parameters", {"tools"}}}});
  EXPECT_EQ(json_text(tools_support_detail("open_router", "a/t")), R"({"supported": true, "source": "capabilities"})");
  EXPECT_EQ(json_text(tools_support_detail("open_router", "a/n")), R"({"supported": false, "source": "capabilities"})");
  EXPECT_EQ(json_text(tools_support_detail("open_router", "a/e")), R"({"supported": false, "source": "heuristic"})");
  EXPECT_TRUE(tools_support("openai", "anything"));
  EXPECT_FALSE(tools_support("elsewhere", "gpt-5.5"));

  // Ollama: the probe stores the server's answer for an hour; cache-only calls read it.
  settings({{"ollamaUrl", ollama_.base_url()}, {"lmstudioUrl", lm_.base_url()}});
  ollama_.set_show("tiny", {{"capabilities", {"completion"}}});
  ollama_.set_show("toolish", {{"capabilities", {"completion", "Tools "}}});
  ollama_.set_show("plain", {{"details", {}}});
  EXPECT_EQ(json_text(tools_support_detail("ollama", "tiny")), R"({"supported": false, "source": "capabilities"})");
  EXPECT_EQ(json_text(tools_support_detail("ollama", "toolish")), R"({"supported": true, "source": "capabilities"})");
  EXPECT_EQ(json_text(tools_support_detail("ollama", "plain")), R"({"supported": false, "source": "heuristic"})");
  advance(3599);
  EXPECT_FALSE(tools_support("ollama", "tiny"));
  advance(1);
  EXPECT_FALSE(tools_support("ollama", "tiny"));  // the name rules now: "tiny" names no tool family
  ollama_.set_show("qwen3:8b", {{"capabilities", {"completion"}}});
  tools_support_detail("ollama", "qwen3:8b");
  EXPECT_FALSE(tools_support("ollama", "qwen3:8b"));
  advance(3600);
  EXPECT_TRUE(tools_support("ollama", "qwen3:8b"));

  lm_.set_v0_models({{{"id", "emb"}, {"type", "embeddings"}}, {{"id", "chat"}, {"type", "llm"}},
                     {{"id", "caps"}, {"type", "llm"}, {"capabilities", {"tool_use"}}}});
  EXPECT_EQ(json_text(tools_support_detail("lmstudio", "emb")), R"({"supported": false, "source": "capabilities"})");
  EXPECT_EQ(tools_support_detail("lmstudio", "chat")["source"], "heuristic");
  EXPECT_EQ(json_text(tools_support_detail("lmstudio", "caps")), R"({"supported": true, "source": "capabilities"})");
  // A failed probe is remembered 60 seconds for cache-only calls.
  lm_.fail_with(500);
  tools_support_detail("lmstudio", "caps");
  EXPECT_EQ(tools_support_detail("lmstudio", "caps", false)["source"], "heuristic");
}

// ---- Keys -----------------------------------------------------------------------------------------

class KeysTest : public LlmTest {};

TEST_F(KeysTest, ProviderChoiceAndOwnKeys) {
  EXPECT_EQ(_llm_provider(), "openai");
  {
    ScopedEnv desktop("QV_DESKTOP", "0");
    EXPECT_EQ(_llm_provider(), "ollama");
    settings({{"llmProvider", "OpenAI"}});
    EXPECT_EQ(_llm_provider(), "ollama");
    settings({{"llmProvider", " ollama"}});
    EXPECT_EQ(_llm_provider(), "ollama");
    settings({{"llmProvider", "lmstudio"}});
    EXPECT_EQ(_llm_provider(), "lmstudio");
  }
  ScopedEnv env_key("OPENAI_API_KEY", "sk-env-0123456789");
  settings({{"openaiApiKey", "sk-settings-0123456789"}});
  EXPECT_EQ(_openai_key(), "sk-settings-0123456789");
  settings(Json::object());
  // Hosted (not the owner's machine): environment keys only when the operator allows them.
  EXPECT_EQ(_openai_key(), std::nullopt);
  for (const char* v : {"1", "TRUE", "Yes"}) {
    ScopedEnv allow("ALLOW_ENV_LLM_KEY", v);
    EXPECT_EQ(_openai_key(), "sk-env-0123456789") << v;
  }
  ScopedEnv blank("ALLOW_ENV_LLM_KEY", " 1");
  EXPECT_EQ(_openai_key(), std::nullopt);
  ScopedEnv desktop("QV_DESKTOP", "1");
  EXPECT_EQ(_openai_key(), "sk-env-0123456789");
  try {
    ScopedEnv none("OPENAI_API_KEY", nullptr);
    _resolve_openai_key();
    FAIL();
  } catch (const app::web::HttpError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.detail, "No OpenAI API key configured \u2014 add one under Settings.");
  }
}

TEST_F(KeysTest, DotEnvLines) {
  ScopedEnv desktop("QV_DESKTOP", "1");
  struct Case {
    std::string file;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"OPENAI_API_KEY = \"sk-quoted\"\n", "sk-quoted"},
           {"OPENAI_API_KEY='a=b=c'\r\n", "a=b=c"},
           {"OPENAI_API_KEY_SUBSIDY=x\nOPENAI_API_KEY=mine\n", "mine"},
           {"OPENAI_API_KEY=\nOPENAI_API_KEY=second\n", std::nullopt},
           {"# OPENAI_API_KEY=commented\nexport OPENAI_API_KEY=exported\n", std::nullopt},
           {"OPENAI_API_KEY=\" inner \"\n", " inner "},
           {"\xff\xfe broken", std::nullopt},
       }) {
    SCOPED_TRACE(c.file);
    qvtest::write_file(test_root() / ".env", c.file);
    EXPECT_EQ(_dotenv_var("OPENAI_API_KEY"), c.want);
  }
  std::filesystem::remove(test_root() / ".env");
  EXPECT_EQ(_dotenv_var("OPENAI_API_KEY"), std::nullopt);
  // An empty environment value falls through to the file.
  ScopedEnv empty("OPENAI_API_KEY", "");
  qvtest::write_file(test_root() / ".env", "OPENAI_API_KEY=from-file\n");
  EXPECT_EQ(_openai_key(), "from-file");
}

TEST_F(KeysTest, MaskedKeysAndTheDeploymentFlag) {
  EXPECT_EQ(_masked_key(std::nullopt), std::nullopt);
  EXPECT_EQ(_masked_key(""), std::nullopt);
  EXPECT_EQ(_masked_key("123456789012"), "\u2022\u2022\u2022");
  EXPECT_EQ(_masked_key("sk-abcdefgh1234"), "sk-ab\u2026" "1234");
  EXPECT_EQ(_masked_key("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "\u2022\u2022\u2022");

  app::ctx::Bind request(app::ctx::current());
  EXPECT_FALSE(answered_on_deployment_key());
  _set_on_deployment_key(true);
  EXPECT_TRUE(answered_on_deployment_key());
  {
    app::ctx::Bind fresh(app::ctx::Context{});
    EXPECT_FALSE(answered_on_deployment_key());
  }
  bool other_thread = true;
  std::thread([&] { other_thread = answered_on_deployment_key(); }).join();
  EXPECT_FALSE(other_thread);
  EXPECT_TRUE(answered_on_deployment_key());
}

// ---- Hosted mode ----------------------------------------------------------------------------------

class HostedTest : public LlmTest {};

TEST_F(HostedTest, PrivateOwnerUrlFallsBackToTheDefault) {
  app::limits::identity::set_ephemeral_for_tests(true);
  qvtest::FakeOllama owner_set;
  settings({{"ollamaUrl", owner_set.base_url() + "/"}});
  EXPECT_EQ(_ollama_url(), "http://127.0.0.1:9");
  {
    ScopedEnv allow("ALLOW_LLM_URL_OVERRIDE", "yes");
    EXPECT_EQ(_ollama_url(), owner_set.base_url());
  }
  // A guarded request to another origin is refused in the guard's words, as a transport error.
  try {
    _provider_request("GET", owner_set.base_url() + "/api/tags", {});
    FAIL();
  } catch (const app::net::Unreachable& e) {
    EXPECT_STREQ(e.what(), "Provider URL blocked by outbound policy");
    EXPECT_TRUE(e.refused());
  }
  EXPECT_EQ(owner_set.request_count(), 0u);
  EXPECT_FALSE(_probe_json(owner_set.base_url() + "/api/tags"));
}

TEST_F(HostedTest, OperatorOriginGoesDirectAndRedirectsAreNotFollowed) {
  app::limits::identity::set_ephemeral_for_tests(true);
  qvtest::FakeOllama operator_server;
  qvtest::FakeOllama elsewhere;
  detail::set_server_defaults(operator_server.base_url(), std::nullopt);
  operator_server.set_models({"qwen3:8b"});
  operator_server.server().route("GET", "/moved", qvtest::Reply::redirect(elsewhere.base_url() + "/api/tags"));
  EXPECT_EQ(_ollama_models(), (Strings{"qwen3:8b"}));
  auto r = _provider_request("GET", operator_server.base_url() + "/moved", {});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // Origins are compared as written: the same server under another spelling is not the operator's.
  const std::string spelled = "http://localhost:" + std::to_string(operator_server.server().port());
  EXPECT_THROW(_provider_request("GET", spelled + "/api/tags", {}), app::net::Unreachable);
}

TEST_F(ProbeTest, HitsFromManyThreads) {
  qvtest::FakeOpenRouter router;
  router.set_models({{{"id", "a/b"}, {"context_length", 1000}}});
  const std::string url = router.base_url() + "/models";
  ASSERT_TRUE(_probe_json(url, probe_opts(std::nullopt, 3600)));
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) hits += _probe_json(url, probe_opts(std::nullopt, 3600)) != nullptr;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 16000);
  EXPECT_EQ(router.request_count(), 1u);
}

}  // namespace
}  // namespace llmtest
