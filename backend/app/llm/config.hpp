#pragma once
// The language-model gateway's fixed tables: the five providers with their labels and settings
// keys, the model catalogue, the reasoning-effort scale, the context-window and reply-reserve
// figures, the probe lifetimes, the model-name hints the capability rules read, and the base URLs
// of the providers. The public API bases are settings read at each use (QV_OPENAI_BASE_URL,
// QV_ANTHROPIC_BASE_URL, QV_OPENROUTER_BASE_URL), so tests point them at local fakes; the two
// local model servers' defaults (OLLAMA_URL, LMSTUDIO_URL) are read once, when first asked.
// Every log line of the gateway goes to the logger "app.llm" and begins with "[llm] ".
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace app::llm {

using Json = nlohmann::ordered_json;

// ---- Providers --------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 5> LLM_PROVIDERS = {"openai", "anthropic", "open_router", "ollama",
                                                                  "lmstudio"};
inline constexpr std::array<std::string_view, 3> _CLOUD_PROVIDERS = {"openai", "anthropic", "open_router"};

bool is_provider(std::string_view id);
// Display label of a provider id ("OpenAI", "LM Studio", ...); the id itself when unknown.
std::string provider_label(std::string_view id);
// Settings key of the provider's main and fast model ("openaiModel", "openaiFastModel", ...); ""
// for an unknown id.
std::string_view model_field(std::string_view provider);
std::string_view fast_model_field(std::string_view provider);

// ---- Model catalogue --------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> OPENAI_MODELS = {"gpt-5.6-luna", "gpt-5.6-sol", "gpt-5.6-terra",
                                                                  "gpt-5.5"};
inline constexpr std::array<std::string_view, 4> OPENAI_FAST_MODELS = OPENAI_MODELS;
inline constexpr std::string_view DEFAULT_OPENAI_FAST_MODEL = "gpt-5.6-luna";
inline constexpr std::array<std::string_view, 4> ANTHROPIC_MODELS = {"claude-opus-5", "claude-fable-5-1",
                                                                     "claude-fable-5", "claude-sonnet-5"};
inline constexpr std::array<std::string_view, 2> ANTHROPIC_FAST_MODELS = {"claude-haiku-4-5-20251001",
                                                                          "claude-sonnet-5"};
inline constexpr std::string_view DEFAULT_ANTHROPIC_FAST_MODEL = "claude-haiku-4-5-20251001";
inline constexpr std::string_view DEFAULT_OPENROUTER_MODEL = "openai/gpt-5.2";

struct SuggestedModel {
  std::string_view name;
  std::string_view size;
};
inline constexpr std::array<SuggestedModel, 6> OLLAMA_SUGGESTED = {{{"qwen3:14b", "\u22489.3 GB"},
                                                                    {"qwen3:8b", "\u22485.2 GB"},
                                                                    {"llama3.1:8b", "\u22484.9 GB"},
                                                                    {"gemma3:12b", "\u22488.1 GB"},
                                                                    {"deepseek-r1:14b", "\u22489.0 GB"},
                                                                    {"mistral-small3.1:24b", "\u224815 GB"}}};

bool is_openai_model(std::string_view model);

// ---- Reasoning effort -------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 8> EFFORT_ORDER = {"none", "minimal", "low",  "medium",
                                                                 "high", "xhigh",   "max", "ultra"};
inline constexpr std::array<std::string_view, 6> LLM_EFFORTS = {"low", "medium", "high", "xhigh", "max", "ultra"};
// Position of an effort name on the scale, -1 when it is none of them.
int effort_rank(std::string_view effort);

inline constexpr std::int64_t ANTHROPIC_MAX_TOKENS = 8192;
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 4> ANTHROPIC_THINKING_BUDGETS = {
    {{"low", 2048}, {"medium", 8192}, {"high", 16384}, {"xhigh", 32768}}};
inline constexpr std::int64_t ANTHROPIC_BUDGET_HEADROOM = 4096;
inline constexpr std::array<std::string_view, 8> _ANTHROPIC_ADAPTIVE = {
    "claude-opus-5",   "claude-fable-5",  "claude-sonnet-5", "claude-mythos",
    "claude-opus-4-6", "claude-opus-4-7", "claude-opus-4-8", "claude-sonnet-4-6"};

// ---- Context windows and budgets --------------------------------------------------------------

inline constexpr std::int64_t DEFAULT_CONTEXT_WINDOW = 128000;
inline constexpr std::int64_t ANTHROPIC_CONTEXT_WINDOW = 200000;
inline constexpr std::int64_t ANTHROPIC_LONG_CONTEXT_WINDOW = 1000000;
inline constexpr std::int64_t OPENAI_SHORT_CONTEXT_LIMIT = 272000;
inline constexpr std::int64_t OPENAI_SHORT_CONTEXT_MARGIN = 12000;
inline constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> OPENAI_CONTEXT_WINDOWS = {
    {{"gpt-5", OPENAI_SHORT_CONTEXT_LIMIT},
     {"gpt-4.1", OPENAI_SHORT_CONTEXT_LIMIT},
     {"gpt-4o", 128000},
     {"gpt-4-turbo", 128000},
     {"o1-mini", 128000},
     {"o1", 200000},
     {"o3", 200000},
     {"o4", 200000}}};
inline constexpr std::int64_t OLLAMA_NUM_CTX = 32768;
inline constexpr std::int64_t REPLY_RESERVE_MIN = 1024;
inline constexpr std::int64_t REPLY_RESERVE_MAX = 8192;
inline constexpr std::int64_t _IMAGE_TOKEN_EST = 1600;
inline constexpr std::array<std::string_view, 1> _QUIET_REFUSALS = {"chat_fast"};
// The call-type registry's default call type.
inline constexpr std::string_view DEFAULT_CALL_TYPE = "chat";

// ---- Capability probes ------------------------------------------------------------------------

inline constexpr double PROBE_TTL = 15.0;
inline constexpr double PROBE_FAIL_TTL = 60.0;
inline constexpr double TOOLS_CAPABILITY_TTL = 3600.0;
inline constexpr double OLLAMA_SHOW_TTL = 300.0;
inline constexpr double OPENROUTER_MODELS_TTL = 3600.0;
inline constexpr double OPENROUTER_MODELS_TIMEOUT = 8.0;
inline constexpr double OPENAI_EFFORTS_TTL = 3600.0;
// Every process-wide map of the gateway keeps at most this many entries, the oldest stamp going
// first: a hosted owner can name any number of server URLs and model ids.
inline constexpr std::size_t STATE_CAP = 4096;

inline constexpr std::array<std::string_view, 7> _TOOL_CAPABILITY_WORDS = {
    "function-calling", "functions", "tool_calling", "tool_use", "tools", "tool-use", "function_calling"};
inline constexpr std::array<std::string_view, 2> _LMSTUDIO_CHAT_TYPES = {"llm", "vlm"};
inline constexpr std::array<std::string_view, 20> _TOOL_NAME_HINTS = {
    "mistral", "mixtral",   "ministral",   "magistral",   "devstral",      "gpt-oss",     "command-r",
    "command-a", "firefunction", "hermes", "nemotron",    "granite",       "watt-tool",   "functionary",
    "phi-4",   "deepseek-v3", "deepseek-chat", "deepseek-r1", "glm-4",     "kimi-k2"};
inline constexpr std::array<std::pair<std::string_view, double>, 3> _TOOL_MIN_VERSION = {
    {{"llama", 3.1}, {"qwen", 2.5}, {"gemma", 3.0}}};
inline constexpr std::array<std::string_view, 15> _VISION_NAME_HINTS = {
    "llava",   "bakllava",  "vision",   "-vl",      "vl-",       "moondream",      "minicpm-v", "gemma3",
    "gemma-3", "pixtral",   "internvl", "qwen2.5vl", "qwen2-vl", "mistral-small3", "smolvlm"};
inline constexpr std::array<std::string_view, 12> _OPENROUTER_THINKING_HINTS = {
    "gpt-5", "o1", "o3", "o4", "claude", "gemini", "deepseek-r1", "qwq", "qwen3", "grok", "thinking", "reason"};
inline constexpr std::array<std::string_view, 4> _OLLAMA_THINKING_HINTS = {"deepseek-r1", "qwen3", "magistral",
                                                                           "cogito"};

// ---- Fixed texts ------------------------------------------------------------------------------

inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr std::string_view _JSON_ONLY_NOTE = "Respond with a single valid JSON object and nothing else.";

// ---- Base URLs --------------------------------------------------------------------------------

// The OpenAI API base (QV_OPENAI_BASE_URL, default "https://api.openai.com"); paths "/v1/..." follow.
std::string openai_url();
// The Anthropic Messages API base (QV_ANTHROPIC_BASE_URL, default "https://api.anthropic.com/v1").
std::string anthropic_url();
// The OpenRouter API base (QV_OPENROUTER_BASE_URL, default "https://openrouter.ai/api/v1").
std::string OPENROUTER_URL();

// The operator's local server addresses: OLLAMA_URL (default "http://localhost:11434") and
// LMSTUDIO_URL (default "http://localhost:1234"), read on first use and fixed from then on.
std::string OLLAMA_URL();
std::string LMSTUDIO_URL();

// ---- Small helpers shared by the gateway ------------------------------------------------------

std::shared_ptr<spdlog::logger> logger();

// Python's str.lower() of a model id.
std::string lower(std::string_view text);
bool starts_with_any(std::string_view text, const auto& prefixes) {
  for (std::string_view p : prefixes)
    if (text.substr(0, p.size()) == p) return true;
  return false;
}
bool contains_any(std::string_view text, const auto& parts) {
  for (std::string_view p : parts)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}
// A JSON member that counts as given: present and not null, false, 0, "", [] or {}.
const Json* given(const Json& object, std::string_view key);
// The text of a given member (a non-text value as its JSON text); "" when not given.
std::string text_of(const Json& object, std::string_view key);
// JSON text with ", " and ": " and characters outside ASCII written as they are.
std::string json_text(const Json& value);

namespace detail {
// Tests stand local fakes in for the operator's server defaults (nullopt: back to the environment).
void set_server_defaults(std::optional<std::string> ollama, std::optional<std::string> lmstudio);
}  // namespace detail

}  // namespace app::llm
