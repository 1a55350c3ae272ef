// Provider wire formats: Anthropic Messages, the three other message wires, tool-call assembly,
// tool specifications with strict schemas, usage records, the prompt cache key and payload dumps.
#include <gtest/gtest.h>

#include <sys/stat.h>


#include "app/compat/json.hpp"
#include "app/core/ctx.hpp"
#include "app/llm/anthropic_format.hpp"
#include "app/llm/faults.hpp"
#include "app/llm/messages.hpp"
#include "app/llm/tool_calls.hpp"
#include "app/llm/tool_definitions.hpp"
#include "app/llm/usage.hpp"
#include "app/session/record.hpp"
#include "app/compat/regex.hpp"
#include "llm/llm_fixture.hpp"

namespace llmtest {
namespace {

using namespace app::llm;

std::string dump(const Json& j) { return json_text(j); }

// Which block of which turn carries the cache mark ("t.b"), in order.
std::vector<std::string> marks(const Json& turns) {
  std::vector<std::string> out;
  for (std::size_t t = 0; t < turns.size(); ++t)
    for (std::size_t b = 0; b < turns[t]["content"].size(); ++b)
      if (turns[t]["content"][b].contains("cache_control")) out.push_back(std::to_string(t) + "." + std::to_string(b));
  return out;
}

TEST(Records, JsonInTheirKeyOrders) {
  LlmMessage m = msg("assistant", "hi", true);
  m.images = {"data:image/png;base64,AA"};
  m.toolCalls = {{"c1", "quote", {{"symbol", "AAPL"}}}};
  m.toolCallId = "t";
  m.name = "n";
  const std::string text = dump(to_json(m));
  EXPECT_EQ(text, R"({"role": "assistant", "content": "hi", "images": ["data:image/png;base64,AA"], "toolCalls": )"
                  R"([{"id": "c1", "name": "quote", "args": {"symbol": "AAPL"}}], "toolCallId": "t", "name": "n", "pin": true})");
  EXPECT_EQ(dump(to_json(message_from_json(app::compat::json::loads(text)))), text);
  EXPECT_EQ(dump(to_json(msg("user", ""))), R"({"role": "user", "content": ""})");
  EXPECT_EQ(dump(to_json(LlmUsage{1200, 50, 300, 0})), R"({"in": 1200, "out": 50, "cached": 300})");
  EXPECT_THROW(message_from_json(Json{{"content", "x"}}), std::invalid_argument);
  EXPECT_THROW(message_from_json(Json{{"role", "user"}}), std::invalid_argument);
  EXPECT_EQ(message_from_json(Json{{"role", "tool"}, {"toolCallId", "c"}}).content, "");
  EXPECT_EQ(message_from_json(Json{{"role", "user"}, {"content", 41.5}}).content, "41.5");
}

TEST(AnthropicWire, CacheMarksTable) {
  struct Case {
    std::string name;
    std::vector<LlmMessage> messages;
    bool json_only;
    std::size_t system_blocks;
    std::vector<std::string> turn_marks;
    std::vector<std::string> roles;
  };
  const std::vector<Case> cases = {
      {"user, assistant, user", {msg("user", "a"), msg("assistant", "b"), msg("user", "c")}, false, 0, {"1.0"},
       {"user", "assistant", "user"}},
      {"first pinned", {msg("user", "P", true), msg("assistant", "b"), msg("user", "c")}, false, 0, {},
       {"user", "assistant", "user"}},
      {"only user first", {msg("user", "q"), msg("assistant", "b")}, false, 0, {}, {"user", "assistant"}},
      {"no user, none pinned", {msg("assistant", "a"), msg("tool", "r")}, false, 0, {"2.0"},
       {"user", "assistant", "user"}},
      {"A, pinned P, B", {msg("user", "A"), msg("user", "P", true), msg("assistant", "B")}, false, 0, {"0.1"},
       {"user", "assistant"}},
      {"system and json", {msg("system", "s1"), msg("system", ""), msg("system", "s2"), msg("user", "q")}, true, 3, {},
       {"user"}},
      {"json without system", {msg("user", "q")}, true, 1, {}, {"user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [system, turns] = _anthropic_wire(c.messages, c.json_only);
    ASSERT_EQ(system.size(), c.system_blocks);
    for (std::size_t i = 0; i < system.size(); ++i) EXPECT_EQ(system[i].contains("cache_control"), i + 1 == system.size());
    if (c.json_only) {
      EXPECT_EQ(system.back()["text"], std::string(_JSON_ONLY_NOTE));
    }
    EXPECT_EQ(marks(turns), c.turn_marks) << dump(turns);
    std::vector<std::string> roles;
    for (const auto& t : turns) roles.push_back(t["role"]);
    EXPECT_EQ(roles, c.roles);
  }
}

TEST(AnthropicWire, ToolTurnsImagesAndContinuation) {
  LlmMessage a = msg("assistant", "");
  a.toolCalls = {{"", "quote", {{"symbol", "AAPL"}}}, {"", "news", Json::object()}};
  LlmMessage t1 = msg("tool", "41.2");
  t1.toolCallId = "call_0";
  LlmMessage t2 = msg("tool", "");
  LlmMessage u = msg("user", "and?");
  u.images = {"data:image/png;base64,AAAA", "https://example.com/x.png", "data:image/png;base64,",
              "data:application/pdf;base64,JVBE", "data:image/jpeg,rawdata"};
  auto [system, turns] = _anthropic_wire({a, t1, t2, u});
  EXPECT_TRUE(system.empty());
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0]["content"][0]["text"], "(continue)");
  EXPECT_EQ(dump(turns[1]["content"]),
            R"([{"type": "tool_use", "id": "call_0", "name": "quote", "input": {"symbol": "AAPL"}}, )"
            R"({"type": "tool_use", "id": "call_1", "name": "news", "input": {}}])");
  const Json& user = turns[2]["content"];
  ASSERT_EQ(user.size(), 5u);
  EXPECT_EQ(user[0]["tool_use_id"], "call_0");
  EXPECT_EQ(user[1]["tool_use_id"], "");
  EXPECT_EQ(user[1]["content"], "");
  EXPECT_EQ(user[2]["type"], "text");
  EXPECT_EQ(dump(user[3]["source"]), R"({"type": "base64", "media_type": "image/png", "data": "AAAA"})");
  EXPECT_EQ(user[4]["source"]["media_type"], "image/jpeg");
  EXPECT_EQ(user[4]["source"]["data"], "rawdata");
  // A tool result after a user turn holding text goes before that text.
  auto [s2, merged] = _anthropic_wire({msg("user", "hi"), t1});
  EXPECT_EQ(merged[0]["content"][0]["type"], "tool_result");
  EXPECT_EQ(merged[0]["content"][1]["type"], "text");
}

TEST(AnthropicWire, UsageAndRefusal) {
  EXPECT_EQ(_anthropic_usage({{"input_tokens", 10}, {"cache_read_input_tokens", 100}, {"output_tokens", 5}}),
            (LlmUsage{110, 5, 100, 0}));
  EXPECT_EQ(_anthropic_usage({{"input_tokens", 100}, {"cache_read_input_tokens", 900}, {"cache_creation_input_tokens", 200}}),
            (LlmUsage{1200, 0, 900, 200}));
  EXPECT_EQ(dump(to_json(_anthropic_usage(Json::object()))), R"({"in": 0, "out": 0})");
  auto h = _anthropic_headers("k");
  ASSERT_EQ(h.items().size(), 2u);
  EXPECT_EQ(h.items()[0].first, "x-api-key");
  EXPECT_EQ(h.get("anthropic-version"), "2023-06-01");

  struct Case {
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})", "Anthropic error (529): Overloaded"},
      {R"({"error": "plain"})", R"(Anthropic error (529): {"error": "plain"})"},
      {"<html>bad gateway</html>", "Anthropic error (529): <html>bad gateway</html>"},
      {std::string(1000, 'x'), "Anthropic error (529): " + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    app::net::Response r;
    r.status = 529;
    r.body = c.body;
    try {
      _anthropic_fail(r, Json{{"provider", "Anthropic"}});
      FAIL() << "no error";
    } catch (const ProviderRejected& e) {
      std::string d = e.detail.get<std::string>();
      EXPECT_EQ(d.substr(0, d.rfind(" [ref ")), c.message);
      EXPECT_EQ(e.upstream_status, 529);
    }
  }
}

class AnthropicPayload : public LlmTest {};

TEST_F(AnthropicPayload, BodyMembersInOrder) {
  settings({{"llmThinking", false}});
  Json tools = Json::array({{{"name", "quote"}, {"description", "A quote"}, {"inputSchema", Json::object()}}});
  Json body = _anthropic_payload("claude-haiku-4-5-20251001", {msg("system", "sys"), msg("user", "q")}, false, false, true, tools);
  std::vector<std::string> members;
  for (auto it = body.begin(); it != body.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"model", "max_tokens", "messages", "tools", "system", "stream"}));
  EXPECT_EQ(body["max_tokens"], 8192);
  EXPECT_EQ(dump(body["tools"][0]["input_schema"]), R"({"type": "object", "properties": {}})");
  Json plain = _anthropic_payload("claude-opus-5", {msg("user", "q")}, false, false);
  EXPECT_FALSE(plain.contains("stream"));
  EXPECT_FALSE(plain.contains("system"));
  EXPECT_EQ(dump(plain["output_config"]), R"({"effort": "low"})");
  EXPECT_THROW(_resolve_anthropic_key(), app::web::HttpError);
}

TEST(ToolCalls, InterleavedDeltasAndCompleteLists) {
  ToolAccumulator acc;
  _merge_tool_deltas(acc, Json::parse(R"([{"index": 1, "id": "b", "function": {"name": "news", "arguments": "{\"sym"}}])"));
  _merge_tool_deltas(acc, Json::parse(R"([{"index": 0, "function": {"name": "quo", "arguments": "{\"a\":"}}])"));
  _merge_tool_deltas(acc, Json::parse(R"([{"index": "1", "function": {"name": "news", "arguments": "bol\": \"X\"}"}},
                                          {"index": 0.7, "function": {"name": "te", "arguments": " 1}"}}])"));
  _merge_tool_deltas(acc, Json::parse(R"([{"index": 3, "function": {"name": "whole", "arguments": {"k": [1]}}},
                                          {"index": "x", "function": {"name": "quote"}},
                                          {"index": 5, "function": {"arguments": "{}"}}])"));
  auto calls = _tool_calls_from_acc(acc);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(dump(to_json(calls[0])), R"({"id": "call_0", "name": "quote", "args": {"a": 1}})");
  EXPECT_EQ(dump(to_json(calls[1])), R"({"id": "b", "name": "news", "args": {"symbol": "X"}})");
  EXPECT_EQ(dump(to_json(calls[2])), R"({"id": "call_3", "name": "whole", "args": {"k": [1]}})");
  EXPECT_TRUE(_tool_calls_from_acc({}).empty());

  auto list = _tool_calls_openai(Json::parse(R"([{"function": {"arguments": "{}"}},
      {"type": "function", "function": {"name": "quote", "arguments": "[1]"}},
      {"function": {"name": "ol", "arguments": {"x": "é"}}}, {"name": "flat"}])"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "call_1");
  EXPECT_TRUE(list[0].args.empty());
  EXPECT_EQ(list[1].args, Json::parse(R"({"x": "é"})"));
  EXPECT_EQ(list[2].name, "flat");
  EXPECT_THROW(_tool_calls_openai(Json::parse(R"([1])")), std::invalid_argument);

  for (const char* raw : {"", "{bad", "[1]", "null", "\"text\""}) EXPECT_TRUE(_tool_args(Json(raw)).empty()) << raw;
  EXPECT_TRUE(_tool_args(Json(5)).empty());
}

TEST(MessageWires, TheThreeWiresExample) {
  LlmMessage a = msg("assistant", "");
  a.toolCalls = {{"c1", "quote", {{"symbol", "AAPL"}}}};
  LlmMessage t = msg("tool", "41.2");
  t.toolCallId = "c1";
  t.name = "quote";
  const std::vector<LlmMessage> conv = {a, t};
  EXPECT_EQ(dump(_chatml_messages(conv)),
            R"([{"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "type": "function", "function": )"
            R"({"name": "quote", "arguments": "{\"symbol\": \"AAPL\"}"}}]}, {"role": "tool", "tool_call_id": "c1", "content": "41.2"}])");
  EXPECT_EQ(dump(_responses_input(conv)),
            R"([{"type": "function_call", "call_id": "c1", "name": "quote", "arguments": "{\"symbol\": \"AAPL\"}"}, )"
            R"({"type": "function_call_output", "call_id": "c1", "output": "41.2"}])");
  EXPECT_EQ(dump(_ollama_messages(conv)),
            R"([{"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "quote", "arguments": )"
            R"({"symbol": "AAPL"}}}]}, {"role": "tool", "content": "41.2", "tool_name": "quote"}])");
}

TEST(MessageWires, ImagesPinsAndStrayFields) {
  LlmMessage u = msg("user", "");
  u.images = {"data:image/png;base64,AAA", "BBBB"};
  u.toolCalls = {{"x", "quote", Json::object()}};
  u.pin = true;
  EXPECT_EQ(dump(_chatml_messages({u})),
            R"([{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AAA"}}, )"
            R"({"type": "image_url", "image_url": {"url": "BBBB"}}]}])");
  EXPECT_EQ(dump(_responses_input({u})),
            R"([{"role": "user", "content": [{"type": "input_image", "image_url": "data:image/png;base64,AAA"}, )"
            R"({"type": "input_image", "image_url": "BBBB"}]}])");
  EXPECT_EQ(dump(_ollama_messages({u})), R"([{"role": "user", "content": "", "images": ["AAA"]}])");
  LlmMessage both = msg("assistant", "Let me look.");
  both.toolCalls = {{"a", "x", Json::object()}, {"b", "y", Json::object()}, {"", "z", Json::object()}};
  Json items = _responses_input({both});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["content"], "Let me look.");
  EXPECT_EQ(items[3]["call_id"], "call_2");
  EXPECT_EQ(dump(_ollama_messages({msg("system", "")})), R"([{"role": "system", "content": ""}])");
  EXPECT_EQ(_chatml_messages({}).size(), 0u);
}

TEST(ToolSpecs, StrictSchemasTable) {
  struct Case {
    std::string name;
    std::string schema;
    std::string cleaned;  // "" when not checked
    bool strict;
  };
  const std::vector<Case> cases = {
      {"dashboardId stripped",
       R"({"type": "object", "properties": {"symbol": {"type": "string"}, "dashboardId": {"type": "string", "maxLength": 64}}, "required": ["symbol", "dashboardId"], "additionalProperties": false})",
       R"({"type": "object", "properties": {"symbol": {"type": "string"}}, "required": ["symbol"], "additionalProperties": false})",
       true},
      {"bare object", R"({"type": "object"})",
       R"({"type": "object", "additionalProperties": false, "properties": {}, "required": []})", true},
      {"properties only", R"({"properties": {"a": {"type": "string"}}})",
       R"({"properties": {"a": {"type": "string"}}, "additionalProperties": false, "required": []})", false},
      {"oneOf becomes anyOf", R"({"oneOf": [{"type": "object"}, {"type": "null"}]})",
       R"({"anyOf": [{"type": "object", "additionalProperties": false, "properties": {}, "required": []}, {"type": "null"}]})",
       true},
      {"later of anyOf/oneOf wins", R"({"anyOf": [{"type": "string"}], "oneOf": [{"type": "null"}]})",
       R"({"anyOf": [{"type": "null"}]})", true},
      {"additionalProperties true replaced", R"({"type": "object", "additionalProperties": true})",
       R"({"type": "object", "additionalProperties": false, "properties": {}, "required": []})", true},
      {"minLength", R"({"type": "object", "properties": {"s": {"type": "string", "minLength": 1}}, "required": ["s"]})", "", false},
      {"default", R"({"type": "object", "properties": {"s": {"type": "string", "default": "x"}}, "required": ["s"]})", "", false},
      {"optional property", R"({"type": "object", "properties": {"s": {"type": "string"}}})", "", false},
      {"required names no property", R"({"type": "object", "properties": {}, "required": ["ghost"]})", "", false},
      {"items as a list", R"({"type": "object", "properties": {"a": {"type": "array", "items": [{"type": "string"}]}}, "required": ["a"]})",
       "", false},
      {"boolean property", R"({"type": "object", "properties": {"a": true}, "required": ["a"]})", "", false},
      {"wire extras stripped",
       R"({"type": "object", "properties": {"idempotencyKey": {"type": "string", "minLength": 1}, "expectedRevision": {"type": "integer"}}, "required": ["expectedRevision"]})",
       R"({"type": "object", "properties": {}, "required": [], "additionalProperties": false})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json cleaned = _tool_schema(app::compat::json::loads(c.schema));
    if (!c.cleaned.empty()) {
      EXPECT_EQ(dump(cleaned), c.cleaned);
    }
    EXPECT_EQ(_strict_ok(cleaned), c.strict) << dump(cleaned);
  }
  EXPECT_EQ(TOOL_SCHEMA_STRIP(), (std::vector<std::string>{"dashboardId", "expectedRevision", "idempotencyKey"}));
}

TEST(ToolSpecs, RegistryAndTheThreeForms) {
  install_capability_registry([](const std::string& name) -> std::optional<Json> {
    if (name == "quote") return Json{{"description", "Latest quote"}, {"inputSchema", {{"type", "object"}, {"properties", {{"symbol", {{"type", "string"}}}}}, {"required", {"symbol"}}}}};
    if (name == "status") return Json{{"description", ""}};
    return std::nullopt;
  });
  Json specs = tool_specs_from_registry({"quote", "ghost", "quote", "status"});
  install_capability_registry({});
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[1]["inputSchema"], Json::object());
  EXPECT_EQ(dump(_tools_openai(specs)[1]),
            R"({"type": "function", "function": {"name": "status", "description": "", "parameters": {}, "strict": true}})");
  EXPECT_EQ(_tools_openai(specs)[0]["function"]["strict"], true);
  EXPECT_EQ(dump(_tools_responses(specs)[1]),
            R"({"type": "function", "name": "status", "description": "", "parameters": {}, "strict": true})");
  EXPECT_EQ(dump(_tools_anthropic(specs)[1]),
            R"({"name": "status", "description": "", "input_schema": {"type": "object", "properties": {}}})");
  Json loose = Json::array({{{"name", "x"}, {"inputSchema", {{"type", "string"}, {"minLength", 1}}}}});
  EXPECT_FALSE(_tools_openai(loose)[0]["function"].contains("strict"));
  EXPECT_EQ(_tools_responses(loose)[0]["strict"], false);
  EXPECT_TRUE(tool_specs_from_registry({}).empty());
}

class UsageTest : public LlmTest {};

TEST_F(UsageTest, UsageCacheKeyAndDumps) {
  EXPECT_EQ(dump(to_json(_usage_from(Json::parse(R"({"prompt_tokens": 1200, "completion_tokens": 80, "prompt_tokens_details": {"cached_tokens": 1024}})"),
                                     "prompt_tokens", "completion_tokens", "prompt_tokens_details"))),
            R"({"in": 1200, "out": 80, "cached": 1024})");
  EXPECT_EQ(dump(to_json(_usage_from(Json::parse(R"({"prompt_tokens": null, "prompt_tokens_details": {"cached_tokens": 0, "cache_write_tokens": 512}})"),
                                     "prompt_tokens", "completion_tokens", "prompt_tokens_details"))),
            R"({"in": 0, "out": 0, "cache_write": 512})");
  EXPECT_EQ(_usage_from(Json::parse(R"({"prompt_tokens": 9, "input_tokens": "7", "output_tokens": 2.9})"), "input_tokens",
                        "output_tokens", "input_tokens_details"),
            (LlmUsage{7, 2, 0, 0}));

  const std::string local = _prompt_cache_key();
  EXPECT_EQ(local.size(), 19u);
  EXPECT_EQ(local.rfind("qv-", 0), 0u);
  EXPECT_EQ(local, _prompt_cache_key());
  {
    auto other = std::make_shared<app::session::Session>("0123456789abcdef0123456789abcdef", dir_->path());
    app::session::Bind as(other);
    EXPECT_NE(_prompt_cache_key(), local);
  }

  qvtest::TempDir dumps;
  const std::string key = "sk-ant-secret-0123456789";
  settings({{"anthropicApiKey", key}});
  _debug_dump_payload({{"model", "m"}, {"note", "é"}});  // unset: nothing written
  ScopedEnv folder("QV_LLM_DEBUG_PAYLOADS", dumps.path().c_str());
  _debug_dump_payload({{"model", "m"}, {"note", "é " + key}});
  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dumps.path()), {});
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(app::compat::regex::Regex(R"(payload-\d+\.\d{3}\.json)").fullmatch(name).has_value()) << name;
  EXPECT_EQ(qvtest::read_file(files[0]), R"({"model": "m", "note": "é ***"})");
  struct stat st{};
  ::stat(files[0].c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ScopedEnv missing("QV_LLM_DEBUG_PAYLOADS", (dumps.path() / "nope").c_str());
  EXPECT_NO_THROW(_debug_dump_payload({{"x", 1}}));
}

}  // namespace
}  // namespace llmtest
