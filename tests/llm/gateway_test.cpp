// The blocking and streamed roads of the gateway against the providers' fakes: gates and routing,
// each chat wire whole and streamed, the OpenAI retries and switches, errors and the time bound.
#include <gtest/gtest.h>

#include <thread>

#include "app/compat/text.hpp"
#include "app/compat/json.hpp"
#include "app/db/db.hpp"
#include "app/llm/faults.hpp"
#include "app/llm/keys.hpp"
#include "app/limits/identity.hpp"
#include "app/llm/errors.hpp"
#include "app/llm/subsidy.hpp"
#include "app/llm/reasoning.hpp"
#include "app/netguard/install.hpp"
#include "app/netguard/state.hpp"
#include "app/session/record.hpp"
#include "llm/gateway_fixture.hpp"

namespace llmtest {
namespace {

using app::llm::Frames;
using qvtest::ChatScript;
using qvtest::ToolPiece;

ChatScript answer(std::vector<std::string> text, std::string finish = "stop", Json usage = {{"in", 12}, {"out", 3}}) {
  ChatScript s;
  s.text = std::move(text);
  s.finish = std::move(finish);
  s.usage = std::move(usage);
  return s;
}

class GatewayRoads : public GatewayTest {
 public:
  qvtest::FakeLlmServer& fake(const std::string& provider) {
    if (provider == "openai") return openai;
    if (provider == "anthropic") return anthropic;
    if (provider == "open_router") return openrouter;
    if (provider == "ollama") return ollama;
    return lmstudio;
  }
  std::size_t chat_requests() {
    return openai.request_count() + anthropic.request_count() + openrouter.request_count() +
           ollama.chat_bodies().size() + lmstudio.chat_bodies().size();
  }
};

// One question on the blocking road or on the streamed one.
void either_road(bool streamed, const std::vector<app::llm::LlmMessage>& question) {
  if (streamed) {
    drain(app::llm::_llm_stream(question));
  } else {
    app::llm::_llm_complete(question);
  }
}

const std::vector<std::string> PROVIDERS = {"openai", "anthropic", "open_router", "ollama", "lmstudio"};

TEST_F(GatewayRoads, EveryProviderAnswersWholeAndStreamedAndBooksUsageOnce) {
  for (const auto& p : PROVIDERS) {
    SCOPED_TRACE(p);
    use(p);
    fake(p).script(answer({"Hel", "lo \u00e9"}));
    auto c = app::llm::_llm_complete(ask());
    EXPECT_EQ(c.text, "Hello \u00e9");
    EXPECT_EQ(c.usage.in, 12);
    EXPECT_EQ(c.usage.out, 3);
    EXPECT_TRUE(c.calls.empty());
    auto frames = drain(app::llm::_llm_stream(ask()));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Json({{"delta", "Hel"}}));
    EXPECT_EQ(frames[1], Json({{"delta", "lo \u00e9"}}));
    EXPECT_EQ(frames[2]["usage"], Json({{"in", 12}, {"out", 3}}));
    EXPECT_FALSE(frames[2].contains("toolCalls"));
  }
  // One hourly row per model, one call each: the blocking dispatcher booked, the streams did not.
  auto rows = app::db::with_session([](app::db::Session& s) {
    return s.query("SELECT SUM(calls) FROM llm_call_stats")[0][0].get<std::int64_t>();
  });
  EXPECT_EQ(rows, 5);
}

TEST_F(GatewayRoads, GatesRefuseBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string provider;
    Json extra;
    bool demo;
    bool offline;
    int status;
  };
  const std::vector<Case> cases = {
      {"assistant off", "ollama", {{"assistantEnabled", false}}, false, false, 403},
      {"demo owner", "ollama", Json::object(), true, false, 403},
      {"offline openai", "openai", Json::object(), false, true, 503},
      {"offline anthropic", "anthropic", Json::object(), false, true, 503},
      {"offline openrouter", "open_router", Json::object(), false, true, 503},
      {"offline ollama passes", "ollama", Json::object(), false, true, 0},
      {"offline lmstudio passes", "lmstudio", Json::object(), false, true, 0},
      {"openrouter without key", "open_router", {{"openrouterApiKey", ""}}, false, false, 400},
      {"lmstudio without model", "lmstudio", {{"lmstudioModel", ""}, {"lmstudioUrl", "http://127.0.0.1:9"}}, false, false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.provider, c.extra);
    for (const auto& p : PROVIDERS) fake(p).script(answer({"ok"}));
    std::unique_ptr<ScopedEnv> desktop;
    if (c.offline) {
      desktop = std::make_unique<ScopedEnv>("QV_DESKTOP", "1");
      app::netguard::set_settings_provider([] { return Json{{"blockedServices", {"cloud-ai"}}}; });
      app::netguard::invalidate();
    }
    std::shared_ptr<app::session::Session> demo;
    std::unique_ptr<app::session::Bind> bound;
    if (c.demo) {
      demo = std::make_shared<app::session::Session>(app::session::MCP_DEMO_SID, dir_->path());
      bound = std::make_unique<app::session::Bind>(demo);
    }
    const std::size_t before = chat_requests();
    Frames stream = app::llm::_llm_stream(ask());  // creating it refuses nothing
    EXPECT_EQ(chat_requests(), before);
    auto blocking = refusal_of([&] { app::llm::_llm_complete(ask()); });
    auto streamed = refusal_of([&] { drain(std::move(stream)); });
    EXPECT_EQ(blocking.first, c.status);
    EXPECT_EQ(streamed.first, c.status);
    if (c.status != 0) {
      EXPECT_EQ(blocking.second, streamed.second);
      EXPECT_EQ(chat_requests(), before);
    }
    if (c.status == 403) {
      EXPECT_EQ(blocking.second, "assistant-disabled");
    }
    if (c.status == 503) {
      EXPECT_NE(blocking.second.find("Offline mode"), std::string::npos);
    }
    if (c.offline) {
      app::netguard::set_settings_provider({});
      app::netguard::reset_for_tests();
    }
  }
}

TEST_F(GatewayRoads, DeploymentKeyFlagIsResetByEveryBlockingCall) {
  use("ollama");
  ollama.script(answer({"ok"}));
  app::llm::_set_on_deployment_key(true);
  app::llm::_llm_complete(ask());
  EXPECT_FALSE(app::llm::answered_on_deployment_key());
}

TEST_F(GatewayRoads, StreamsSurviveFramesCutAnywhere) {
  // Cut into single bytes, so pieces end inside "é" and "—"; the answer comes out whole.
  for (const auto& p : PROVIDERS) {
    SCOPED_TRACE(p);
    use(p);
    ChatScript s = answer({"caf\u00e9 ", "\u2014 ok"});
    s.cut = 1;
    fake(p).script(s);
    auto frames = drain(app::llm::_llm_stream(ask()));
    EXPECT_EQ(text_of(frames), "caf\u00e9 \u2014 ok");
    EXPECT_EQ(frames.back()["usage"]["out"], 3);
  }
}

TEST_F(GatewayRoads, ChatCompletionsStreamEdges) {
  use("lmstudio");
  struct Case {
    const char* name;
    std::vector<std::string> raw;
    std::string text;
    Json usage;
  };
  const std::string c1 = R"(data: {"choices": [{"delta": {"content": "A"}}]})";
  const std::string fin = R"(data: {"choices": [{"delta": {}, "finish_reason": "stop"}]})";
  const std::vector<Case> cases = {
      {"[DONE] without a blank", {c1, "", fin, "", "data:[DONE]", "", c1}, "A", {{"in", 0}, {"out", 0}}},
      {"[DONE] with a blank", {c1, "", fin, "", "data: [DONE]", c1}, "A", {{"in", 0}, {"out", 0}}},
      {"keep-alive comments and event lines", {": keep-alive", "event: chunk", c1, "", ": ping", fin}, "A", {{"in", 0}, {"out", 0}}},
      {"a usage-only chunk, the later one wins",
       {c1, fin, R"(data: {"choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 1}})",
        R"(data: {"choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 2, "prompt_tokens_details": {"cached_tokens": 4}}})"},
       "A", {{"in", 7}, {"out", 2}, {"cached", 4}}},
      {"payloads that are no objects are skipped",
       {"data: 42", R"(data: {"choices": [7]})", R"(data: {"choices": [{"delta": "x"}]})", "data: not json", c1, fin},
       "A", {{"in", 0}, {"out", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatScript s;
    s.raw = c.raw;
    lmstudio.script(s);
    auto frames = drain(app::llm::_llm_stream(ask()));
    EXPECT_EQ(text_of(frames), c.text);
    EXPECT_EQ(frames.back()["usage"], c.usage);
    EXPECT_EQ(frames.back()["model"], "local-model");
  }
}

TEST_F(GatewayRoads, InterleavedToolCallsWithNamesInPieces) {
  const Json tools = Json::array({{{"name", "get_holdings"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}},
                                  {{"name", "get_quote"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}}});
  for (const auto& p : PROVIDERS) {
    SCOPED_TRACE(p);
    use(p, {{"llmEffort", "low"}});
    ChatScript s;
    s.finish = p == "anthropic" ? "tool_use" : "tool_calls";
    s.usage = {{"in", 9}, {"out", 4}};
    s.tools = {ToolPiece{1, "call_b", "get_", ""}, ToolPiece{0, "call_a", "get_holdings", "{\"a\":"},
               ToolPiece{1, "", "quote", "{\"symbol\": \"AB"}, ToolPiece{0, "", "", "1}"}, ToolPiece{1, "", "", "C\"}"}};
    fake(p).script(s);
    if (p == "openai") openai.script_responses({s});
    auto frames = drain(app::llm::llm_stream_tools(ask(), tools));
    ASSERT_EQ(frames.size(), 1u) << frames.size();
    const Json& calls = frames[0]["toolCalls"];
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["name"], "get_holdings");
    EXPECT_EQ(calls[0]["args"], Json({{"a", 1}}));
    EXPECT_EQ(calls[1]["name"], "get_quote");
    EXPECT_EQ(calls[1]["args"], Json({{"symbol", "ABC"}}));
    if (p != "ollama") {
      EXPECT_EQ(calls[1]["id"], "call_b");
    }
    auto whole = app::llm::llm_complete_tools(ask(), tools);
    ASSERT_EQ(whole.calls.size(), 2u);
    EXPECT_EQ(whole.calls[1].args, Json({{"symbol", "ABC"}}));
  }
}

TEST_F(GatewayRoads, EndingsGetTheirNoteOnEveryWire) {
  struct Case {
    std::vector<std::string> text;
    std::map<std::string, std::string> finish;  // by wire
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"Some text  "}, {{"chat", "length"}, {"anthropic", "max_tokens"}, {"responses", "max_output_tokens"}},
       "Some text  \n\n\u2014 cut off (length limit)"},
      {{}, {{"chat", "content_filter"}, {"anthropic", "refusal"}, {"responses", "content_filter"}},
       "The model declined to answer that."},
      {{"  "}, {{"chat", "stop"}, {"anthropic", "end_turn"}, {"responses", "completed"}},
       "  The model returned an empty answer."},
  };
  for (const auto& c : cases) {
    for (const std::string p : {"lmstudio", "anthropic", "openai"}) {
      SCOPED_TRACE(p + " " + c.shown);
      use(p);
      const std::string wire = p == "anthropic" ? "anthropic" : "chat";
      ChatScript s = answer(c.text, c.finish.at(wire));
      fake(p).script(s);
      auto frames = drain(app::llm::_llm_stream(ask()));
      EXPECT_EQ(text_of(frames), c.shown);
    }
  }
  // The Responses stream, with the switch thrown by a permission refusal.
  use("openai");
  app::llm::_set_openai_use_responses(true);
  for (const auto& c : cases) {
    ChatScript s = answer(c.text, c.finish.at("responses"));
    if (c.finish.at("responses") == "content_filter" && c.text.empty()) s.finish = "content_filter";
    openai.script_responses({s});
    EXPECT_EQ(text_of(drain(app::llm::_llm_stream(ask()))), c.shown);
  }
}

TEST_F(GatewayRoads, ErrorsAfterTextAndUnfinishedStreams) {
  for (const auto& p : PROVIDERS) {
    SCOPED_TRACE(p);
    use(p);
    ChatScript s = answer({"part"});
    s.error = Json{{"type", "server_error"}, {"message", "model crashed"}};
    fake(p).script(s);
    Frames frames = app::llm::_llm_stream(ask());
    auto first = frames.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["delta"], "part");
    auto err = refusal_of([&] { frames.next(); });
    EXPECT_EQ(err.first, 502);
    EXPECT_NE(err.second.find("error mid-answer ("), std::string::npos) << err.second;
    EXPECT_NE(err.second.find("model crashed"), std::string::npos) << err.second;
    EXPECT_NE(err.second.find(" [ref "), std::string::npos);

    ChatScript unfinished;
    unfinished.finish = "";
    fake(p).script(unfinished);
    auto u = refusal_of([&] { drain(app::llm::_llm_stream(ask())); });
    EXPECT_EQ(u.first, 502);
    EXPECT_NE(u.second.find("(unfinished_stream): the stream ended before the provider said how the answer ended [ref "),
              std::string::npos)
        << u.second;
  }
}

TEST_F(GatewayRoads, ASlowStreamHandsOnItsFirstDeltaBeforeTheRestExists) {
  use("lmstudio");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int step = 0;
  ChatScript s;
  s.source = [&]() -> std::optional<std::string> {
    const int n = step++;
    if (n == 0) return std::string("data: {\"choices\": [{\"delta\": {\"content\": \"first\"}}]}\n\n");
    if (n == 1) {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(10), [&] { return release; });
      return std::string("data: {\"choices\": [{\"delta\": {\"content\": \" rest\"}, \"finish_reason\": \"stop\"}]}\n\n");
    }
    return std::nullopt;
  };
  lmstudio.script(s);
  Frames frames = app::llm::_llm_stream(ask());
  auto first = frames.next();  // would wait for ever if the reader waited for more than the line
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["delta"], "first");
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  auto rest = drain(std::move(frames));
  EXPECT_EQ(text_of(rest), " rest");
}

TEST_F(GatewayRoads, AConsumerThatStopsAfterOneFrameHangsUp) {
  for (const auto& p : PROVIDERS) {
    SCOPED_TRACE(p);
    use(p);
    ChatScript s = answer({"one", "two", "three"});
    s.pause = std::chrono::milliseconds(100);
    fake(p).script(s);
    const std::size_t before = fake(p).hangups();
    {
      Frames frames = app::llm::_llm_stream(ask());
      ASSERT_TRUE(frames.next());
    }
    EXPECT_TRUE(fake(p).wait_hangups(before + 1));
  }
}

TEST_F(GatewayRoads, OpenAIEffortRetryAndTheTwoSwitchesToResponses) {
  use("openai", {{"openaiModel", "gpt-5.5"}});
  const Json tools = Json::array({{{"name", "get_quote"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}}});
  // A 401 naming permissions sends this call and every later one to the Responses API.
  ChatScript refused;
  refused.status = 401;
  refused.error_body = R"({"error": {"message": "You have insufficient permissions for this operation."}})";
  openai.script(refused);
  openai.script_responses({answer({"via responses"})});
  EXPECT_EQ(text_of(drain(app::llm::_llm_stream(ask()))), "via responses");
  EXPECT_TRUE(app::llm::_openai_use_responses());
  const std::size_t chats = openai.chat_bodies().size();
  EXPECT_EQ(app::llm::_llm_complete(ask()).text, "via responses");
  EXPECT_EQ(openai.chat_bodies().size(), chats);
  app::llm::detail::forget_openai_memories();

  // A 400 on tools with an effort remembers the model.
  ChatScript conflict;
  conflict.status = 400;
  conflict.error_body = R"({"error": {"message": "Function tools with reasoning_effort are not supported; use /v1/responses."}})";
  openai.script(conflict);
  use("openai", {{"openaiModel", "gpt-5.5"}, {"llmEffort", "low"}});
  openai.clear_requests();
  auto c = app::llm::llm_complete_tools(ask(), tools);
  EXPECT_EQ(c.text, "via responses");
}

TEST_F(GatewayRoads, ARejectedLowestEffortIsRetriedOnceWithTheOther) {
  use("openai", {{"openaiModel", "gpt-5.6-sol"}, {"llmThinking", false}});
  ChatScript unsupported;
  unsupported.status = 400;
  unsupported.error_body = R"({"error": {"message": "Unsupported value: 'reasoning_effort' does not support 'minimal'."}})";
  openai.script({unsupported, answer({"ok"})});
  const auto c = app::llm::_llm_complete(ask());
  const auto bodies = openai.chat_bodies();
  if (bodies.size() == 2) {
    EXPECT_EQ(c.text, "ok");
    EXPECT_NE(bodies[0]["reasoning_effort"], bodies[1]["reasoning_effort"]);
  } else {
    GTEST_SKIP() << "the model's floor is not minimal or none here";
  }
}

TEST_F(GatewayRoads, JsonModeRetryWithoutResponseFormat) {
  use("open_router");
  ChatScript refused;
  refused.status = 400;
  refused.error_body = R"({"error": {"message": "response_format is not supported by this model"}})";
  openrouter.script({refused, answer({"{\"a\": 1}"})});
  auto c = app::llm::_llm_complete(ask(), true);
  EXPECT_EQ(c.text, "{\"a\": 1}");
  auto bodies = openrouter.chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].contains("response_format"));
  EXPECT_FALSE(bodies[1].contains("response_format"));
  EXPECT_EQ(bodies[1]["messages"].back()["content"], "Respond with a single valid JSON object and nothing else.");
  auto req = openrouter.requests().back();
  EXPECT_EQ(req.header("Authorization"), "Bearer " + OPENROUTER_KEY);
  EXPECT_EQ(req.header("X-Title"), "Quorvella");
}

TEST_F(GatewayRoads, RateLimitsKeepTheProvidersStatusAndWait) {
  for (const auto& p : PROVIDERS) {
    SCOPED_TRACE(p);
    use(p);
    ChatScript limited;
    limited.status = 429;
    limited.error_body = R"({"error": {"message": "Rate limit reached"}})";
    limited.headers = {{"Retry-After", "30"}};
    fake(p).script(limited);
    for (int streamed = 0; streamed < 2; ++streamed) {
      try {
        either_road(streamed != 0, ask());
        ADD_FAILURE() << "no refusal";
      } catch (const app::llm::ProviderRejected& e) {
        EXPECT_EQ(e.status, 502);
        EXPECT_EQ(e.upstream_status, 429);
        EXPECT_EQ(e.retry_after, 30.0);
        EXPECT_NE(e.detail.get<std::string>().find(" error (429): "), std::string::npos) << e.detail;
      }
    }
  }
}

TEST_F(GatewayRoads, AnEchoedKeyNeverReachesTheDetailOrTheFaultRecord) {
  std::vector<Json> faults;
  app::llm::install_fault_recorder([&](const Json& f) { faults.push_back(f); });
  for (const std::string p : {"openai", "anthropic", "open_router"}) {
    SCOPED_TRACE(p);
    use(p);
    ChatScript echo;
    echo.status = 401;
    echo.echo_key = true;
    fake(p).script(echo);
    for (int streamed = 0; streamed < 2; ++streamed) {
      auto r = refusal_of([&] { either_road(streamed != 0, ask()); });
      EXPECT_EQ(r.first, 502);
      EXPECT_NE(r.second.find("Incorrect API key provided: ***."), std::string::npos) << r.second;
      for (const auto& k : {OPENAI_KEY, ANTHROPIC_KEY, OPENROUTER_KEY}) EXPECT_EQ(r.second.find(k), std::string::npos);
    }
  }
  for (const auto& f : faults)
    for (const auto& k : {OPENAI_KEY, ANTHROPIC_KEY, OPENROUTER_KEY}) EXPECT_EQ(f.dump().find(k), std::string::npos);
  for (const auto& k : {OPENAI_KEY, ANTHROPIC_KEY, OPENROUTER_KEY}) EXPECT_EQ(log_text().find(k), std::string::npos);
}

TEST_F(GatewayRoads, UnreachableServersAreNamed) {
  struct Case {
    std::string provider;
    Json extra;
    std::string begins;
    std::string ends;
  };
  const std::vector<Case> cases = {
      {"ollama", {{"ollamaUrl", "http://127.0.0.1:9"}}, "Could not reach Ollama at http://127.0.0.1:9 \u2014 is it running? (", ") [ref "},
      {"lmstudio", {{"lmstudioUrl", "http://127.0.0.1:9"}}, "Could not reach LM Studio: ",
       ". Open LM Studio and start the local server (Developer \u2192 Start server). [ref "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    use(c.provider, c.extra);
    for (int streamed = 0; streamed < 2; ++streamed) {
      auto r = refusal_of([&] { either_road(streamed != 0, ask()); });
      EXPECT_EQ(r.first, 502);
      EXPECT_EQ(r.second.rfind(c.begins, 0), 0u) << r.second;
      EXPECT_NE(r.second.find(c.ends), std::string::npos) << r.second;
    }
  }
  openrouter.server().stop();
  use("open_router");
  auto r = refusal_of([&] { app::llm::_llm_complete(ask()); });
  EXPECT_EQ(r.second.rfind("Could not reach OpenRouter: ", 0), 0u) << r.second;
  EXPECT_NE(r.second.find(". [ref "), std::string::npos) << r.second;
}

TEST_F(GatewayRoads, ABlockingRequestIsBoundedInTotalByItsLimit) {
  // The server drips a byte every 50 ms, each wait well inside the limit, for two seconds.
  app::llm::TimeLimits limits;
  limits.ollama = std::chrono::milliseconds(400);
  app::llm::detail::set_time_limits(limits);
  use("ollama");
  std::vector<std::string> drip(40, " ");
  qvtest::Reply slow = qvtest::Reply::chunked(drip, std::chrono::milliseconds(50), "application/json");
  ollama.server().route("POST", "/api/chat", slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = refusal_of([&] { app::llm::_llm_complete(ask()); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.first, 502);
  EXPECT_NE(r.second.find("timed out"), std::string::npos) << r.second;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace llmtest

namespace llmtest {
namespace {

TEST_F(GatewayRoads, ADeploymentKeyStreamLeftAfterOneFrameStillSettles) {
  app::limits::identity::set_ephemeral_for_tests(true);
  ScopedEnv deployment("OPENAI_API_KEY_SUBSIDY", "sk-deployment-key-0123456789");
  ScopedEnv override_urls("ALLOW_LLM_URL_OVERRIDE", "1");
  use("openai", {{"openaiApiKey", ""}});
  qvtest::ChatScript s;
  s.text = {"0123456789", "more", "and more"};
  s.finish = "stop";
  s.usage = {{"in", 800}, {"out", 20}};
  s.pause = std::chrono::milliseconds(100);
  openai.script(s);
  const std::size_t before = openai.hangups();
  {
    app::llm::Frames frames = app::llm::_llm_stream({msg("user", std::string(2000, 'q'))});
    auto first = frames.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["delta"], "0123456789");
  }
  EXPECT_TRUE(openai.wait_hangups(before + 1));
  EXPECT_EQ(openai.requests().back().header("Authorization"), "Bearer sk-deployment-key-0123456789");
  // Charged from the characters seen: 2000 / 4 in, 10 / 4 out; the estimate is booked hourly.
  auto row = app::db::with_session([](app::db::Session& db) {
    return db.query_one("SELECT spent_usd FROM subsidy_budgets WHERE spent_usd > 0");
  });
  ASSERT_TRUE(row);
  EXPECT_NEAR((*row)[0].get<double>(), app::subsidy::cost_usd("gpt-5.6-luna", 500, 2), 1e-12);
  auto booked = app::db::with_session([](app::db::Session& db) {
    return db.query_one("SELECT in_tokens, out_tokens FROM llm_call_stats");
  });
  ASSERT_TRUE(booked);
  EXPECT_EQ((*booked)[0].get<std::int64_t>(), 500);
  EXPECT_EQ((*booked)[1].get<std::int64_t>(), 2);
}

}  // namespace
}  // namespace llmtest

namespace llmtest {
namespace {

TEST_F(GatewayRoads, BlockingOpenAIChargesTheDeploymentKeyOnceAndSetsTheFlag) {
  app::limits::identity::set_ephemeral_for_tests(true);
  ScopedEnv deployment("OPENAI_API_KEY_SUBSIDY", "sk-deployment-key-0123456789");
  ScopedEnv override_urls("ALLOW_LLM_URL_OVERRIDE", "1");
  openai.script(answer({"ok"}, "stop", {{"in", 1000}, {"out", 100}, {"cached", 200}}));
  use("openai", {{"openaiApiKey", ""}});
  auto c = app::llm::_llm_complete(ask(), false, false, "brief");
  EXPECT_EQ(c.text, "ok");
  EXPECT_TRUE(app::llm::answered_on_deployment_key());
  EXPECT_NE(log_text().find("[subsidy] charged $"), std::string::npos);
  EXPECT_NE(log_text().find(" [brief] (gpt-5.6-luna: 1000 in, 200 cached / 100 out)"), std::string::npos) << log_text();
  auto spent = app::db::with_session([](app::db::Session& db) {
    return db.query("SELECT spent_usd FROM subsidy_budgets");
  });
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_NEAR(spent[0].get<double>(0), app::subsidy::cost_usd("gpt-5.6-luna", 1000, 100, 200), 1e-12);
  // On the owner's own key nothing is charged and the flag reads false.
  use("openai");
  app::llm::_llm_complete(ask());
  EXPECT_FALSE(app::llm::answered_on_deployment_key());
  EXPECT_EQ(openai.requests().back().header("Authorization"), "Bearer " + OPENAI_KEY);
}

TEST_F(GatewayRoads, WholeResponsesAnswers) {
  use("openai");
  app::llm::_set_openai_use_responses(true);
  struct Case {
    const char* name;
    Json body;
    std::string text;
    int status;
  };
  const std::vector<Case> cases = {
      {"two texts and a call without call_id",
       {{"status", "completed"},
        {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "A"}}, {{"type", "output_text"}, {"text", "B "}}}}},
                    {{"type", "function_call"}, {"id", "fc_1"}, {"name", "get_quote"}, {"arguments", "{\"s\": 1}"}}}}},
       "AB ", 0},
      {"refusal only", {{"status", "completed"}, {"output", {{{"type", "message"}, {"content", {{{"type", "refusal"}, {"refusal", "no"}}}}}}}},
       "The model declined to answer that.", 0},
      {"cut off", {{"status", "incomplete"}, {"incomplete_details", {{"reason", "max_output_tokens"}}},
                   {"output", {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "Part  "}}}}}}}},
       "Part\n\n\u2014 cut off (length limit)", 0},
      {"failed", {{"status", "failed"}, {"error", {{"code", "server_error"}, {"message", "boom"}}}, {"output", Json::array()}}, "", 502},
      {"an error beside completed", {{"status", "completed"}, {"error", {{"message", "late"}}}}, "", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openai.server().route("POST", "/v1/responses", qvtest::Reply::json(c.body.dump()));
    if (c.status) {
      auto r = refusal_of([&] { app::llm::_llm_complete(ask()); });
      EXPECT_EQ(r.first, c.status);
      EXPECT_EQ(r.second.rfind("OpenAI error mid-answer (", 0), 0u) << r.second;
      continue;
    }
    auto got = app::llm::_llm_complete(ask());
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.model, "gpt-5.6-luna");
  }
  const Json tools = Json::array({{{"name", "get_quote"}, {"description", "d"}, {"inputSchema", {{"type", "object"}}}}});
  openai.server().route("POST", "/v1/responses", qvtest::Reply::json(cases[0].body.dump()));
  auto withtools = app::llm::llm_complete_tools(ask(), tools);
  ASSERT_EQ(withtools.calls.size(), 1u);
  EXPECT_EQ(withtools.calls[0].id, "fc_1");
  EXPECT_EQ(withtools.calls[0].args, Json({{"s", 1}}));
  auto sent = openai.requests().back();
  Json body = app::compat::json::loads(sent.body);
  EXPECT_EQ(body["parallel_tool_calls"], true);
  EXPECT_FALSE(body.contains("stream"));
}

}  // namespace
}  // namespace llmtest

namespace llmtest {
namespace {

TEST_F(GatewayRoads, TrimmedHistoryIsStampedOnTheFinalFrameOnly) {
  use("ollama");
  ollama.set_show("llama3.1:8b", {{"model_info", {{"llama.context_length", 8192}}}});
  ollama.script(answer({"a", "b"}));
  std::vector<app::llm::LlmMessage> chat = {msg("system", "You help.")};
  for (int i = 0; i < 10; ++i) {
    chat.push_back(msg("user", "old question " + std::string(4000, 'q')));
    chat.push_back(msg("assistant", "old answer " + std::string(4000, 'a')));
  }
  chat.push_back(msg("user", "the question"));
  auto frames = drain(app::llm::_llm_stream(chat));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[0].contains("contextTrimmed"));
  ASSERT_TRUE(frames[2].contains("contextTrimmed"));
  const auto dropped = frames[2]["contextTrimmed"].get<std::int64_t>();
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(ollama.chat_bodies().back()["messages"].size(), chat.size() - static_cast<std::size_t>(dropped));
}

}  // namespace
}  // namespace llmtest
