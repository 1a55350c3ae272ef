#pragma once
// Provider reasoning and thinking parameters: Ollama's "think", Anthropic's "thinking" block with
// its "output_config" and "max_tokens", OpenRouter's "reasoning", OpenAI's "reasoning_effort". For
// OpenAI reasoning models, thinking off means the model's floor ("none" or "minimal"), learned per
// model from rejections; tool calls of some models must go to the Responses API, also learned.
// Both memories are process-wide and capped like every map of the gateway.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/llm/config.hpp"

namespace app::llm {

// true, false, an effort name, or nothing (no "think" field).
using OllamaThink = std::variant<std::monostate, bool, std::string>;
OllamaThink _ollama_think(const std::string& model, bool fast = false);

struct AnthropicThinking {
  std::optional<Json> thinking;
  std::optional<Json> output_config;
  std::int64_t max_tokens = ANTHROPIC_MAX_TOKENS;
};
AnthropicThinking _anthropic_thinking(const std::string& model, bool fast = false);

std::optional<Json> _openrouter_reasoning(const std::string& model, bool fast = false);
std::optional<std::string> _openai_reasoning_effort(const std::string& model, bool fast = false);
std::string _openai_effort_floor(const std::string& model);
std::string _flip_effort_floor(const std::string& model, const std::string& current);
bool _is_unsupported_effort(const std::optional<std::string>& text);
bool _is_tools_effort_conflict(const std::optional<std::string>& text);
bool _openai_tools_need_responses(const std::string& model, const std::optional<std::string>& effort);
// The call routines add a model whose chat-completions tool calls were refused with an effort.
void _remember_tools_need_responses(const std::string& model);

// The process-wide switch of every OpenAI request to the Responses API (a key that may only use it).
bool _openai_use_responses();
void _set_openai_use_responses(bool value);

namespace detail {
void forget_openai_memories();
std::size_t effort_floor_count();
std::size_t tools_need_responses_count();
}  // namespace detail

}  // namespace app::llm
