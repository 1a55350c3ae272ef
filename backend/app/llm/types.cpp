#include "app/llm/types.hpp"

#include <stdexcept>

namespace app::llm {

Json to_json(const ToolCall& call) {
  Json j = Json::object();
  j["id"] = call.id;
  j["name"] = call.name;
  j["args"] = call.args.is_object() ? call.args : Json::object();
  return j;
}

Json to_json(const LlmMessage& m) {
  Json j = Json::object();
  j["role"] = m.role;
  j["content"] = m.content;
  if (!m.images.empty()) j["images"] = m.images;
  if (!m.toolCalls.empty()) {
    Json calls = Json::array();
    for (const auto& c : m.toolCalls) calls.push_back(to_json(c));
    j["toolCalls"] = std::move(calls);
  }
  if (m.toolCallId) j["toolCallId"] = *m.toolCallId;
  if (m.name) j["name"] = *m.name;
  if (m.pin) j["pin"] = true;
  return j;
}

Json to_json(const LlmUsage& u) {
  Json j = Json::object();
  j["in"] = u.in;
  j["out"] = u.out;
  if (u.cached != 0) j["cached"] = u.cached;
  if (u.cache_write != 0) j["cache_write"] = u.cache_write;
  return j;
}

ToolCall tool_call_from_json(const Json& v) {
  if (!v.is_object()) throw std::invalid_argument("a tool call must be an object");
  ToolCall c;
  c.id = text_of(v, "id");
  c.name = text_of(v, "name");
  if (const Json* a = given(v, "args"); a && a->is_object()) c.args = *a;
  return c;
}

LlmMessage message_from_json(const Json& v) {
  if (!v.is_object()) throw std::invalid_argument("a message must be an object");
  LlmMessage m;
  auto role = v.find("role");
  if (role == v.end() || !role->is_string()) throw std::invalid_argument("message without 'role'");
  m.role = role->get<std::string>();
  auto content = v.find("content");
  if (content == v.end() && m.role != "tool") throw std::invalid_argument("message without 'content'");
  if (content != v.end() && !content->is_null()) {
    m.content = content->is_string() ? content->get<std::string>() : json_text(*content);
  }
  if (const Json* images = given(v, "images")) {
    if (!images->is_array()) throw std::invalid_argument("'images' must be a list");
    for (const auto& i : *images) {
      if (!i.is_string()) throw std::invalid_argument("an image must be a text");
      m.images.push_back(i.get<std::string>());
    }
  }
  if (const Json* calls = given(v, "toolCalls")) {
    if (!calls->is_array()) throw std::invalid_argument("'toolCalls' must be a list");
    for (const auto& c : *calls) m.toolCalls.push_back(tool_call_from_json(c));
  }
  if (const Json* id = given(v, "toolCallId")) m.toolCallId = id->is_string() ? id->get<std::string>() : json_text(*id);
  if (const Json* n = given(v, "name")) m.name = n->is_string() ? n->get<std::string>() : json_text(*n);
  m.pin = given(v, "pin") != nullptr;
  return m;
}

std::vector<LlmMessage> messages_from_json(const Json& list) {
  if (!list.is_array()) throw std::invalid_argument("messages must be a list");
  std::vector<LlmMessage> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(message_from_json(m));
  return out;
}

}  // namespace app::llm
