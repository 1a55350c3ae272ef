#pragma once
// The blocking road of the gateway: one complete answer per call. `_llm_call` resets the
// deployment-key flag, refuses the demo owner and a switched-off assistant (403), refuses cloud
// providers while Offline mode blocks "cloud-ai" (503), fits the messages into the model's window
// (413), calls the owner's provider, records the usage once and returns (text, usage, model, tool
// calls). Each provider call bounds its request in total by its time limit.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/llm/types.hpp"
#include "app/net/client.hpp"

namespace app::llm {

struct Completion {
  std::string text;
  LlmUsage usage;
  std::string model;
  std::vector<ToolCall> calls;
};

void _refuse_mcp_demo();
void _cloud_gate(std::string_view provider);

Completion _llm_call(std::vector<LlmMessage> messages, bool response_json = false, bool fast = false,
                     std::string_view call_type = "chat", Json tools = Json::array());
Completion llm_complete_tools(std::vector<LlmMessage> messages, Json tools, bool fast = false,
                              std::string_view call_type = "chat");
// The text-only form: `calls` stays empty.
Completion _llm_complete(std::vector<LlmMessage> messages, bool response_json = false, bool fast = false,
                         std::string_view call_type = "chat");

// The provider calls (the text-only forms are these with no tools).
Completion _ollama_call(const std::vector<LlmMessage>& messages, bool response_json, bool fast = false,
                        const Json& tools = Json::array());
Completion _lmstudio_call(const std::vector<LlmMessage>& messages, bool response_json, bool fast = false,
                          const Json& tools = Json::array());
Completion _openrouter_call(const std::vector<LlmMessage>& messages, bool response_json, bool fast = false,
                            const Json& tools = Json::array());
Completion _openai_style_call(const std::string& base_url, const std::optional<std::string>& key,
                              const std::string& model, const std::vector<LlmMessage>& messages, bool response_json,
                              const std::string& label, const std::string& unreachable_hint = "",
                              const net::Headers& extra_headers = {}, const std::optional<Json>& reasoning = std::nullopt,
                              const Json& tools = Json::array(),
                              std::chrono::milliseconds limit = std::chrono::milliseconds(0));
Completion _openai_call(const std::vector<LlmMessage>& messages, bool response_json = false, bool fast = false,
                        std::string_view call_type = "chat", const Json& tools = Json::array());
Completion _openai_complete_raw(const std::string& key, const std::vector<LlmMessage>& messages,
                                bool response_json = false, bool fast = false, const Json& tools = Json::array());
Completion _anthropic_call(const std::vector<LlmMessage>& messages, bool response_json = false, bool fast = false,
                           const Json& tools = Json::array());

}  // namespace app::llm
