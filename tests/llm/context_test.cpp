// Context fitting, refusals, the token estimates and the OpenAI short-context band.
#include <gtest/gtest.h>

#include "app/llm/context_fit.hpp"
#include "app/llm/context_refusal.hpp"
#include "app/llm/faults.hpp"
#include "app/llm/tok_est.hpp"
#include "llm/llm_fixture.hpp"

namespace llmtest {
namespace {

using namespace app::llm;

// A conversation written as role letters: S system, U user, A assistant, T tool, R an action
// result (a user message), P a pinned user message.
std::vector<LlmMessage> conv(const std::string& pattern, std::size_t size = 1) {
  std::vector<LlmMessage> out;
  for (char c : pattern) {
    std::string body(size, 'x');
    switch (c) {
      case 'S': out.push_back(msg("system", body)); break;
      case 'U': out.push_back(msg("user", body)); break;
      case 'A': out.push_back(msg("assistant", body)); break;
      case 'T': out.push_back(msg("tool", body)); break;
      case 'R': out.push_back(msg("user", "[action-result] " + body)); break;
      case 'P': out.push_back(msg("user", body, true)); break;
    }
  }
  return out;
}

TEST(TokenEstimate, Table) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const std::vector<Case> cases = {{"", 0},          {"abcd", 1},          {"abcdef", 2} /* 1.5 -> 2 */,
                                   {"ab", 0} /* 0.5 -> 0 */, {"1234", 2},  {"{\"a\": 1}", 4} /* 3.5 -> 4 */,
                                   {"ééééé", 1},     {std::string(4000, 'a'), 1000}};
  for (const auto& c : cases) EXPECT_EQ(_tok_est(c.text), c.want) << c.text.substr(0, 20);
}

TEST(DroppableGroups, Table) {
  struct Case {
    std::string pattern;
    std::vector<std::vector<std::size_t>> groups;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"SS", {}},
      {"SUAUAU", {{1, 2}, {3, 4}}},
      {"UAPUAU", {{0, 1}, {3, 4}}},
      {"AAUAU", {{0, 1}, {2, 3}}},
      {"UAUATATA", {{0, 1}, {3, 4}, {5, 6}}},  // tail rounds [3 4] [5 6] [7]: the latest never goes
      {"UATATA", {{1, 2}, {3, 4}}},        // question 0: rounds [1 2] [3 4] [5]
      {"UTA", {{1}}},                      // a tool right after the question starts its own round
      {"UTATA", {{1}, {2, 3}}},
      {"UAUARAR", {{0, 1}}},               // [U1 A1] [U2 A2] [R1 A3] before an action result
      {"AA", {{0}}},                        // no user message: the last non-system one is the question
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(_droppable_groups(conv(c.pattern)), c.groups);
  }
}

TEST(Fitting, MeasuresOnceAndDropsOldestGroupsFirst) {
  // Each message: 4 + 100 tokens (400 plain characters).
  auto messages = conv("SUAUAUAU", 400);
  const std::int64_t each = 104;
  EXPECT_EQ(_window_tokens(messages), 8 * each);
  struct Case {
    std::int64_t budget;
    std::int64_t dropped;
    std::int64_t need;
    std::size_t kept;
  };
  for (const auto& c : std::vector<Case>{{8 * each, 0, 8 * each, 8},
                                         {8 * each - 1, 2, 6 * each, 6},
                                         {5 * each, 4, 4 * each, 4},
                                         {2 * each, 6, 2 * each, 2},
                                         {each, 6, 2 * each, 2}}) {
    SCOPED_TRACE(c.budget);
    FitResult r = _fit_messages(messages, c.budget, WINDOW_MEASURE());
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(r.need, c.need);
    ASSERT_EQ(r.kept.size(), c.kept);
    EXPECT_EQ(r.kept.front().role, "system");
    EXPECT_EQ(_window_tokens(r.kept), r.need);
  }
  // Images and tool calls count; a pinned message is never left out.
  LlmMessage pics = msg("user", "");
  pics.images = {"a", "b"};
  EXPECT_EQ(_window_tokens({pics}), 4 + 3200);
  LlmMessage call = msg("assistant", "");
  call.toolCalls = {{"c", "quote", {{"s", "AAPL"}}}};
  EXPECT_EQ(_window_tokens({call}), 4 + _tok_est("quote{\"s\": \"AAPL\"}"));
  auto pinned = conv("PUAU", 400);
  FitResult r = _fit_messages(pinned, 0, WINDOW_MEASURE());
  EXPECT_EQ(r.kept.size(), 2u);
  EXPECT_TRUE(r.kept[0].pin);
}

TEST(ShortContextBand, Estimates) {
  EXPECT_EQ(_est_tokens({}), 0);
  EXPECT_EQ(_est_tokens({msg("user", "ab")}), 0);
  EXPECT_EQ(_est_tokens({msg("user", "abc")}), 1);
  EXPECT_EQ(_est_tokens({msg("user", std::string(3000, 'a'))}), 1000);
  EXPECT_EQ(_est_tokens({msg("user", "é€漢")}), 1);
  LlmMessage pics = msg("user", "");
  pics.images = {"a", "b"};
  EXPECT_EQ(_est_tokens({pics}), 3200);
  // Characters are summed before the division: two messages of 2 characters make 1 token.
  EXPECT_EQ(_est_tokens({msg("user", "ab"), msg("user", "cd")}), 1);
}

class ContextTest : public LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    install_fault_recorder([this](const Json& f) { records_.push_back(f); });
  }
  std::vector<Json> records_;
};

TEST_F(ContextTest, BandEdges260000And260001) {
  // 260000 estimated tokens: sent unchanged, nothing logged.
  std::vector<LlmMessage> exact = {msg("system", std::string(30000, 's')), msg("user", std::string(300000, 'a')),
                                   msg("assistant", std::string(300000, 'b')), msg("user", std::string(150000, 'q'))};
  ASSERT_EQ(_est_tokens(exact), 260000);
  EXPECT_EQ(_enforce_short_context(exact, "gpt-5.5").size(), 4u);
  EXPECT_EQ(log_text().find("short-context band"), std::string::npos);
  // One character more (3 more: 260001): the oldest turn goes, and one warning names both messages.
  exact[3].content += "qqq";
  auto trimmed = _enforce_short_context(exact, "gpt-5.5");
  ASSERT_EQ(trimmed.size(), 2u);
  EXPECT_NE(log_text().find("[llm] gpt-5.5: prompt over the 272000 token short-context band \u2014 dropped 2 oldest "
                            "conversation message(s)"),
            std::string::npos);
  // Nothing droppable at 260001: refused against the band's plan.
  std::vector<LlmMessage> lone = {msg("user", std::string(780003, 'q'))};
  try {
    _enforce_short_context(lone, "gpt-5.5");
    FAIL();
  } catch (const ContextTooLarge& e) {
    EXPECT_EQ(e.tokens, 260001);
    EXPECT_EQ(e.window, 272000);
    EXPECT_EQ(e.budget, 260000);
    EXPECT_EQ(records_.back()["usage"], "in=260001 window=272000 reserve=12000 tools=0");
  }
}

TEST_F(ContextTest, OllamaRefusalTextByteForByte) {
  install_assistant_context({[](const std::string&, const std::string&) { return std::string("full"); }, nullptr});
  ContextPlan plan{8192, 1024, 0, 7168};
  ContextTooLarge e = _context_refused("ollama", "qwen3", {msg("user", "short question")}, 9000, plan, 0);
  install_assistant_context({});
  const std::string nb = "\u00a0";
  const std::string want =
      "This message needs about 10" + nb + "024 tokens \u2014 9" + nb + "000 for the assistant's context and your question and 1" +
      nb + "024 of room for the answer \u2014 but qwen3 runs in Ollama with a 8" + nb +
      "192-token context window. Pick an Ollama model with a longer context (this app gives Ollama models up to 32" + nb +
      "768 tokens), or move the assistant to LM Studio (where you set the context length) or to a hosted provider under "
      "\u2699 Settings \u2192 Assistant \u2192 Assistant model. This model cannot call tools, so the whole portfolio "
      "snapshot travels with every message; a model that can call tools starts from a much smaller digest.";
  const std::string detail = e.detail.get<std::string>();
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(detail, want + " [ref " + records_[0]["ref"].get<std::string>() + "]");
  EXPECT_EQ(records_[0]["kind"], "context_too_large");
  EXPECT_EQ(records_[0]["api"], "api/chat");
  EXPECT_EQ(records_[0]["errorMessage"], "chat (request): 9000 tokens over a 7168-token budget after dropping 0 message(s)");
  EXPECT_NE(log_text().find("[llm] ollama qwen3: chat refused \u2014 9000 tokens over a 7168-token budget (8192 window) "
                            "even after dropping 0 message(s)"),
            std::string::npos);
}

TEST_F(ContextTest, RefusalTextVariants) {
  install_assistant_context({[](const std::string&, const std::string&) { return std::string("tools"); },
                             [](const std::string& s) { return s == "divuruvav"; }});
  const std::string nb = "\u00a0";
  struct Case {
    std::string provider;
    ContextPlan plan;
    std::string call_type;
    std::int64_t question;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"openai", {272000, 12000, 0, 260000}, "chat", 10,
       {"requests to m are capped at 272" + nb + "000 tokens", "Untick Full portfolio snapshot"},
       {"pick a model with a larger"}},
      {"openai", {128000, 12000, 500, 115500}, "chat", 10,
       {"m has a 128" + nb + "000-token context window.", "500 for the tool definitions",
        "Pick a model with a larger context window"},
       {}},
      {"ollama", {32768, 4096, 0, 28672}, "chat", 14336, {"Move the assistant"}, {"Pick an Ollama", "Your message alone"}},
      {"ollama", {32768, 4096, 0, 28672}, "chat", 14337, {"Your message alone is about 14" + nb + "337 tokens"}, {}},
      {"lmstudio", {8192, 1024, 0, 7168}, "report",  1,
       {"This request needs about", "the request itself",
        "Pick a model with a larger context window under \u2699 Settings \u2192 Assistant \u2192 Assistant model, or load "
        "this one in LM Studio with a longer context length."},
       {"untick", "cannot call tools"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::to_string(c.plan.window));
    std::string text = _too_large_text(c.provider, "m", 1000, c.plan, c.question, c.call_type);
    for (const auto& s : c.contains) EXPECT_NE(text.find(s), std::string::npos) << text;
    for (const auto& s : c.lacks) EXPECT_EQ(text.find(s), std::string::npos) << text;
  }
  // Two breakdown items without tools, three with.
  EXPECT_NE(_too_large_text("openai", "m", 5, {100, 10, 0, 90}, 0, "chat").find("5 for the assistant's context and your question and 10 of room"),
            std::string::npos);
  EXPECT_NE(_too_large_text("openai", "m", 5, {100, 10, 3, 87}, 0, "chat").find("question, 3 for the tool definitions and 10 of room"),
            std::string::npos);
  install_assistant_context({});
}

TEST_F(ContextTest, QuietRefusalsFramesAndFormatting) {
  ContextPlan plan{4096, 1024, 0, 3072};
  ContextTooLarge quiet = _context_refused("lmstudio", "m", {msg("user", "q")}, 5000, plan, 3, true, Json::array(), "chat_fast");
  EXPECT_TRUE(records_.empty());
  EXPECT_EQ(quiet.detail.get<std::string>().find("[ref"), std::string::npos);
  EXPECT_NE(log_text().find("chat_fast refused"), std::string::npos);

  EXPECT_EQ(json_text(_error_frame(quiet)),
            R"({"error": ")" + quiet.detail.get<std::string>() + R"(", "contextTokens": 5000, "contextWindow": 4096, "contextBudget": 3072})");
  ContextTooLarge reads("r", 10, 20, 15, "reads");
  EXPECT_EQ(_error_frame(reads)["contextStage"], "reads");
  EXPECT_EQ(json_text(_error_frame(app::web::HttpError(502, "down"))), R"({"error": "down"})");

  const std::string nb = "\u00a0";
  for (const auto& [n, s] : std::vector<std::pair<double, std::string>>{
           {0, "0"}, {950, "950"}, {999, "999"}, {1000, "1" + nb + "000"}, {8192, "8" + nb + "192"},
           {1000000, "1" + nb + "000" + nb + "000"}, {-1000, "-1" + nb + "000"}, {2.9, "2"}})
    EXPECT_EQ(_fmt_tokens(n), s) << n;
}

TEST_F(ContextTest, PlansReserveByProvider) {
  settings({{"llmThinking", true}, {"llmEffort", "medium"}});
  struct Case {
    std::string provider, model;
    std::int64_t window, reserve;
  };
  for (const auto& c : std::vector<Case>{{"openai", "gpt-4o", 128000, 12000},
                                         {"anthropic", "claude-haiku-4-5-20251001", 200000, 12288},
                                         {"anthropic", "claude-opus-5", 1000000, 8192}}) {
    SCOPED_TRACE(c.model);
    auto plan = context_budget(c.provider, c.model);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->window, c.window);
    EXPECT_EQ(plan->reserve, c.reserve);
    EXPECT_EQ(plan->budget, c.window - c.reserve);
  }
  EXPECT_EQ(_reply_reserve("ollama", "m", 4096, false), 1024);
  EXPECT_EQ(_reply_reserve("lmstudio", "m", 32768, false), 4096);
  EXPECT_EQ(_reply_reserve("open_router", "m", 128000, false), 8192);
  Json tools = Json::array({{{"name", "quote"}, {"description", "Latest quote"}, {"inputSchema", Json::object()}}});
  EXPECT_EQ(context_budget("openai", "gpt-4o", false, tools)->tools, _tok_est(json_text(tools)));
  EXPECT_FALSE(context_budget("openai", ""));
}

TEST_F(ContextTest, FitRequestLogsTrimsAndRefuses) {
  settings({{"openaiModel", "gpt-4o"}});
  // gpt-4o: 128000 window, 12000 reserve, 116000 budget. Five turns of 30 004 tokens each.
  auto messages = conv("UAUAU", 120000);
  auto [kept, dropped] = _fit_request(messages, "openai");
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_NE(log_text().find("[llm] openai gpt-4o: request over its 116000-token budget (128000 window) \u2014 left out 2 "
                            "oldest message(s)"),
            std::string::npos);
  auto [same, none] = _fit_request(conv("UAU", 10), "openai");
  EXPECT_EQ(none, 0);
  EXPECT_EQ(same.size(), 3u);
  try {
    _fit_request(conv("U", 500000), "openai");
    FAIL();
  } catch (const ContextTooLarge& e) {
    EXPECT_EQ(e.stage, "request");
    EXPECT_EQ(e.budget, 116000);
  }
  // No window known (LM Studio never answered): sent unfitted, and the preview says it fits.
  settings({{"lmstudioModel", "m"}});
  auto [unfitted, none_left] = _fit_request(conv("UAU", 500000), "lmstudio");
  EXPECT_EQ(unfitted.size(), 3u);
  EXPECT_EQ(none_left, 0);
  settings({{"openaiModel", "gpt-4o"}});
  auto [preview, fits] = fit_preview(conv("U", 500000));
  EXPECT_FALSE(fits);
  ContextTooLarge reads = refuse_reads(conv("U", 500000));
  EXPECT_EQ(reads.stage, "reads");
  EXPECT_EQ(records_.back()["usage"], "in=125004 window=128000 reserve=12000 tools=0");
}

}  // namespace
}  // namespace llmtest
