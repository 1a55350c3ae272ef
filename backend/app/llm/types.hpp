#pragma once
// The provider-neutral records every caller of a language model passes and receives, whatever the
// provider: one chat message (`LlmMessage`), one tool call the model asked for (`ToolCall`) and the
// token usage of a call (`LlmUsage`). They cross the HTTP boundary as JSON with their keys in a
// fixed order; `message_from_json` refuses a message without its role or (except a tool result)
// without its content, so a conversion never guesses them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/llm/config.hpp"

namespace app::llm {

struct ToolCall {
  std::string id;
  std::string name;
  Json args = Json::object();
};

struct LlmMessage {
  std::string role;                       // "system", "user", "assistant" or "tool"
  std::string content;                    // "" when there is no text
  std::vector<std::string> images;        // data URLs
  std::vector<ToolCall> toolCalls;        // read on assistant messages only
  std::optional<std::string> toolCallId;  // tool results: the call answered
  std::optional<std::string> name;        // tool results: the tool's name
  bool pin = false;                       // never left out by context fitting; never sent
};

struct LlmUsage {
  std::int64_t in = 0;
  std::int64_t out = 0;
  std::int64_t cached = 0;       // written only when not 0
  std::int64_t cache_write = 0;  // written only when not 0
  bool operator==(const LlmUsage&) const = default;
};

// {"id", "name", "args"}.
Json to_json(const ToolCall& call);
// {"role", "content", then "images", "toolCalls", "toolCallId", "name", "pin" when given}.
Json to_json(const LlmMessage& message);
// {"in", "out", then "cached" and "cache_write" when not 0}.
Json to_json(const LlmUsage& usage);

// Throws std::invalid_argument for a message that is no object, or lacks "role", or (unless it is
// a tool result) "content"; a content that is no text is kept as its JSON text.
LlmMessage message_from_json(const Json& value);
std::vector<LlmMessage> messages_from_json(const Json& list);
ToolCall tool_call_from_json(const Json& value);

}  // namespace app::llm
