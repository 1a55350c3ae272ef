#include "app/llm/anthropic_format.hpp"

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/llm/faults.hpp"
#include "app/llm/keys.hpp"
#include "app/llm/reasoning.hpp"
#include "app/llm/tool_definitions.hpp"
#include "app/llm/windows.hpp"
#include "app/web/http.hpp"

namespace app::llm {

namespace {

Json text_block(const std::string& text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = text;
  return b;
}

void mark(Json& block) { block["cache_control"] = Json{{"type", "ephemeral"}}; }

std::int64_t count(const Json& u, const char* key) {
  const Json* v = given(u, key);
  if (!v) return 0;
  auto n = _int_of(*v);
  if (!n) throw std::invalid_argument(std::string("usage count '") + key + "' is no integer");
  return *n;
}

}  // namespace

std::string _resolve_anthropic_key() {
  auto key = _anthropic_key();
  if (!key || key->empty())
    throw app::web::HttpError(400, "No Anthropic API key configured \u2014 add one under Settings.");
  return *key;
}

net::Headers _anthropic_headers(const std::string& key) {
  net::Headers h;
  h.add("x-api-key", key);
  h.add("anthropic-version", std::string(ANTHROPIC_VERSION));
  return h;
}

Json _anthropic_blocks(const LlmMessage& m) {
  Json blocks = Json::array();
  if (m.role == "tool") {
    Json b = Json::object();
    b["type"] = "tool_result";
    b["tool_use_id"] = m.toolCallId.value_or("");
    b["content"] = m.content;
    blocks.push_back(std::move(b));
    return blocks;
  }
  if (!m.content.empty()) blocks.push_back(text_block(m.content));
  if (m.role == "assistant") {
    for (std::size_t i = 0; i < m.toolCalls.size(); ++i) {
      const auto& c = m.toolCalls[i];
      Json b = Json::object();
      b["type"] = "tool_use";
      b["id"] = c.id.empty() ? "call_" + std::to_string(i) : c.id;
      b["name"] = c.name;
      b["input"] = c.args.is_object() ? c.args : Json::object();
      blocks.push_back(std::move(b));
    }
  }
  for (const auto& image : m.images) {
    auto comma = image.find(',');
    std::string head = image.substr(0, comma);
    std::string data = comma == std::string::npos ? "" : image.substr(comma + 1);
    if (head.rfind("data:", 0) == 0) head.erase(0, 5);
    std::string media = head.substr(0, head.find(';'));
    if (data.empty() || media.rfind("image/", 0) != 0) continue;
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = media;
    source["data"] = data;
    Json b = Json::object();
    b["type"] = "image";
    b["source"] = std::move(source);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::pair<Json, Json> _anthropic_wire(const std::vector<LlmMessage>& messages, bool response_json) {
  Json system = Json::array();
  for (const auto& m : messages)
    if (m.role == "system" && !m.content.empty()) system.push_back(text_block(m.content));
  if (response_json) system.push_back(text_block(std::string(_JSON_ONLY_NOTE)));
  if (!system.empty()) mark(system.back());

  std::vector<const LlmMessage*> conversation;
  for (const auto& m : messages)
    if (m.role != "system") conversation.push_back(&m);
  std::size_t cut = conversation.size();
  bool pinned = false;
  for (std::size_t i = 0; i < conversation.size(); ++i)
    if (conversation[i]->pin) {
      cut = i;
      pinned = true;
      break;
    }
  if (!pinned)
    for (std::size_t i = conversation.size(); i-- > 0;)
      if (conversation[i]->role == "user") {
        cut = i;
        break;
      }

  Json turns = Json::array();
  std::optional<std::size_t> stable_last;
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    Json blocks = _anthropic_blocks(*conversation[i]);
    if (blocks.empty()) continue;
    const std::string role = conversation[i]->role == "assistant" ? "assistant" : "user";
    if (!turns.empty() && turns.back()["role"] == role) {
      Json& content = turns.back()["content"];
      if (blocks.front()["type"] == "tool_result") {
        std::size_t at = 0;
        while (at < content.size() && content[at]["type"] == "tool_result") ++at;
        Json merged = Json::array();
        for (std::size_t k = 0; k < at; ++k) merged.push_back(std::move(content[k]));
        for (auto& b : blocks) merged.push_back(std::move(b));
        for (std::size_t k = at; k < content.size(); ++k) merged.push_back(std::move(content[k]));
        content = std::move(merged);
      } else {
        for (auto& b : blocks) content.push_back(std::move(b));
      }
    } else {
      Json turn = Json::object();
      turn["role"] = role;
      turn["content"] = std::move(blocks);
      turns.push_back(std::move(turn));
    }
    if (i < cut) stable_last = turns.size() - 1;
  }
  if (stable_last) mark(turns[*stable_last]["content"].back());
  if (!turns.empty() && turns.front()["role"] != "user") {
    Json cont = Json::object();
    cont["role"] = "user";
    cont["content"] = Json::array({text_block("(continue)")});
    turns.insert(turns.begin(), std::move(cont));
  }
  return {std::move(system), std::move(turns)};
}

Json _anthropic_payload(const std::string& model, const std::vector<LlmMessage>& messages, bool response_json,
                        bool fast, bool stream, const Json& tools) {
  auto [system, turns] = _anthropic_wire(messages, response_json);
  AnthropicThinking t = _anthropic_thinking(model, fast);
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = t.max_tokens;
  body["messages"] = std::move(turns);
  if (tools.is_array() && !tools.empty()) body["tools"] = _tools_anthropic(tools);
  if (!system.empty()) body["system"] = std::move(system);
  if (t.thinking) body["thinking"] = *t.thinking;
  if (t.output_config) body["output_config"] = *t.output_config;
  if (stream) body["stream"] = true;
  return body;
}

LlmUsage _anthropic_usage(const Json& u) {
  LlmUsage usage;
  const std::int64_t input = count(u, "input_tokens");
  usage.cached = count(u, "cache_read_input_tokens");
  usage.cache_write = count(u, "cache_creation_input_tokens");
  usage.in = input + usage.cached + usage.cache_write;
  usage.out = count(u, "output_tokens");
  return usage;
}

void _anthropic_fail(const net::Response& r, const Json& where) {
  throw _rejected(where, "Anthropic error (" + std::to_string(r.status) + "): " + _quoted(_error_detail(r.body)), &r);
}

}  // namespace app::llm
