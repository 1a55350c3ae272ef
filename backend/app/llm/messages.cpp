#include "app/llm/messages.hpp"

#include "app/llm/tool_calls.hpp"

namespace app::llm {

namespace {

Json wire(std::string_view role, Json content) {
  Json m = Json::object();
  m["role"] = std::string(role);
  m["content"] = std::move(content);
  return m;
}

std::string args_text(const ToolCall& c) {
  return json_text(c.args.is_object() && !c.args.empty() ? c.args : Json::object());
}

}  // namespace

Json _chatml_messages(const std::vector<LlmMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "tool") {
      Json t = Json::object();
      t["role"] = "tool";
      t["tool_call_id"] = m.toolCallId.value_or("");
      t["content"] = m.content;
      out.push_back(std::move(t));
      continue;
    }
    auto calls = _openai_tool_calls_msg(m);
    Json w;
    if (m.images.empty()) {
      w = wire(m.role, m.content);
    } else {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push_back({{"type", "text"}, {"text", m.content}});
      for (const auto& image : m.images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image}}}});
      w = wire(m.role, std::move(parts));
    }
    if (calls && !calls->empty()) w["tool_calls"] = std::move(*calls);
    out.push_back(std::move(w));
  }
  return out;
}

Json _responses_input(const std::vector<LlmMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "tool") {
      Json t = Json::object();
      t["type"] = "function_call_output";
      t["call_id"] = m.toolCallId.value_or("");
      t["output"] = m.content;
      out.push_back(std::move(t));
      continue;
    }
    static const std::vector<ToolCall> none;
    const auto& calls = m.role == "assistant" ? m.toolCalls : none;
    if (m.images.empty()) {
      if (!m.content.empty() || calls.empty()) out.push_back(wire(m.role, m.content));
    } else {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push_back({{"type", "input_text"}, {"text", m.content}});
      for (const auto& image : m.images) parts.push_back({{"type", "input_image"}, {"image_url", image}});
      out.push_back(wire(m.role, std::move(parts)));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Json item = Json::object();
      item["type"] = "function_call";
      item["call_id"] = calls[i].id.empty() ? "call_" + std::to_string(i) : calls[i].id;
      item["name"] = calls[i].name;
      item["arguments"] = args_text(calls[i]);
      out.push_back(std::move(item));
    }
  }
  return out;
}

Json _ollama_messages(const std::vector<LlmMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "tool") {
      Json t = Json::object();
      t["role"] = "tool";
      t["content"] = m.content;
      t["tool_name"] = m.name.value_or("");
      out.push_back(std::move(t));
      continue;
    }
    Json w = wire(m.role, m.content);
    Json payloads = Json::array();
    for (const auto& image : m.images) {
      auto comma = image.find(',');
      if (comma != std::string::npos) payloads.push_back(image.substr(comma + 1));
    }
    if (!payloads.empty()) w["images"] = std::move(payloads);
    if (!m.toolCalls.empty() && m.role == "assistant") {
      Json calls = Json::array();
      for (const auto& c : m.toolCalls) {
        Json fn = Json::object();
        fn["name"] = c.name;
        fn["arguments"] = c.args.is_object() && !c.args.empty() ? c.args : Json::object();
        calls.push_back({{"function", std::move(fn)}});
      }
      w["tool_calls"] = std::move(calls);
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace app::llm
