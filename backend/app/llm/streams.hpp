#pragma once
// Streamed answers. Every stream is a pull object (`Frames`): creating it sends nothing; the gates,
// the key, the request and every read run when the consumer asks for the next frame, on its thread
// and in its context; dropping it closes the provider's response where it waits. A stream yields
// text frames {"delta"} and, when it ends without error, one final frame {"usage", "model"} with
// "toolCalls" only when the model asked for tools (and "contextTrimmed" when the dispatcher left
// old messages out). Failures are raised from `next()`, possibly after text frames. Read errors of
// the client while a body is read pass unchanged.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/llm/gen.hpp"
#include "app/llm/types.hpp"
#include "app/net/client.hpp"

namespace app::llm {

using Frames = Gen<Json>;

// The chat-completions event-stream reader of an accepted (status 200) response.
Frames _iter_chat_sse(net::Stream response, std::string model, Json where = Json::object());

Frames _ollama_stream(std::vector<LlmMessage> messages, bool fast = false, Json tools = Json::array());
Frames _openai_style_stream(std::string base_url, std::optional<std::string> key, std::string model,
                            std::vector<LlmMessage> messages, std::string label, std::string unreachable_hint = "",
                            net::Headers extra_headers = {}, std::optional<Json> reasoning = std::nullopt,
                            Json tools = Json::array(), std::chrono::milliseconds limit = std::chrono::milliseconds(0));
Frames _openai_stream(std::vector<LlmMessage> messages, bool fast = false, std::string call_type = "chat",
                      Json tools = Json::array());
Frames _openai_stream_raw(std::string key, std::vector<LlmMessage> messages, bool fast = false,
                          Json tools = Json::array());
Frames _anthropic_stream(std::vector<LlmMessage> messages, bool fast = false, Json tools = Json::array());

// The stream dispatcher: gates, provider choice and context fitting, then the provider's frames.
Frames _llm_stream(std::vector<LlmMessage> messages, bool fast = false, std::string call_type = "chat",
                   Json tools = Json::array());
Frames llm_stream_tools(std::vector<LlmMessage> messages, Json tools, bool fast = false,
                        std::string call_type = "chat");

// The OpenRouter request headers.
net::Headers openrouter_headers();
inline constexpr std::string_view LMSTUDIO_HINT = "Open LM Studio and start the local server (Developer \u2192 Start server).";

}  // namespace app::llm
