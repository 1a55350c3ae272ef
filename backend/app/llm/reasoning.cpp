#include "app/llm/reasoning.hpp"

#include <atomic>

#include "app/llm/bounded_map.hpp"
#include "app/llm/efforts.hpp"
#include "app/llm/thinking_support.hpp"

namespace app::llm {

namespace {

BoundedStampMap<std::string, std::string>& effort_floor() {
  static BoundedStampMap<std::string, std::string> m(STATE_CAP);
  return m;
}

BoundedStampMap<std::string, bool>& tools_need_responses() {
  static BoundedStampMap<std::string, bool> m(STATE_CAP);
  return m;
}

std::atomic<bool> use_responses{false};

constexpr std::array<std::string_view, 3> NONE_FLOOR_FAMILIES = {"gpt-5.4", "gpt-5.6", "gpt-6"};

bool flag(const Json& support, const char* key) { return support[key].get<bool>(); }

}  // namespace

OllamaThink _ollama_think(const std::string& model, bool fast) {
  Json support = _thinking_support("ollama", model);
  if (!flag(support, "thinking")) return std::monostate{};
  if (!_llm_thinking(fast)) return false;
  if (flag(support, "effort")) return _effort_for("ollama", model, fast);
  return true;
}

AnthropicThinking _anthropic_thinking(const std::string& model, bool fast) {
  const bool adaptive = starts_with_any(lower(model), _ANTHROPIC_ADAPTIVE);
  AnthropicThinking out;
  if (!_llm_thinking(fast)) {
    if (adaptive) out.output_config = Json{{"effort", "low"}};
    return out;
  }
  const std::string effort = _effort_for("anthropic", model, fast);
  if (adaptive) {
    out.thinking = Json{{"type", "adaptive"}};
    out.output_config = Json{{"effort", effort}};
    return out;
  }
  std::int64_t budget = 16384;
  for (const auto& [name, tokens] : ANTHROPIC_THINKING_BUDGETS)
    if (name == effort) budget = tokens;
  Json thinking = Json::object();
  thinking["type"] = "enabled";
  thinking["budget_tokens"] = budget;
  out.thinking = std::move(thinking);
  out.max_tokens = budget + ANTHROPIC_BUDGET_HEADROOM;
  return out;
}

std::optional<Json> _openrouter_reasoning(const std::string& model, bool fast) {
  if (!flag(_thinking_support("open_router", model), "thinking")) return std::nullopt;
  if (_llm_thinking(fast)) return Json{{"effort", _effort_for("open_router", model, fast)}};
  return Json{{"enabled", false}};
}

std::optional<std::string> _openai_reasoning_effort(const std::string& model, bool fast) {
  if (!flag(_thinking_support("openai", model), "thinking")) {
    if (lower(model).substr(0, 5) == "gpt-5") return _openai_effort_floor(model);
    return std::nullopt;
  }
  if (_llm_thinking(fast)) return _effort_for("openai", model, fast);
  return _openai_effort_floor(model);
}

std::string _openai_effort_floor(const std::string& model) {
  if (auto e = effort_floor().get(model)) return e->value;
  return starts_with_any(lower(model), NONE_FLOOR_FAMILIES) ? "none" : "minimal";
}

std::string _flip_effort_floor(const std::string& model, const std::string& current) {
  std::string next = current == "minimal" ? "none" : "minimal";
  effort_floor().put(model, next);
  return next;
}

bool _is_unsupported_effort(const std::optional<std::string>& text) {
  const std::string t = lower(text.value_or(""));
  return t.find("unsupported value") != std::string::npos && t.find("reasoning") != std::string::npos;
}

bool _is_tools_effort_conflict(const std::optional<std::string>& text) {
  const std::string t = lower(text.value_or(""));
  const bool tools = t.find("function tool") != std::string::npos || t.find("function calling") != std::string::npos;
  const bool effort = t.find("reasoning_effort") != std::string::npos || t.find("/v1/responses") != std::string::npos;
  return tools && effort;
}

bool _openai_tools_need_responses(const std::string& model, const std::optional<std::string>& effort) {
  if (tools_need_responses().contains(model)) return true;
  if (lower(model).substr(0, 5) == "gpt-6") return true;
  return effort.has_value();
}

void _remember_tools_need_responses(const std::string& model) { tools_need_responses().put(model, true); }

bool _openai_use_responses() { return use_responses.load(); }
void _set_openai_use_responses(bool value) { use_responses.store(value); }

namespace detail {
void forget_openai_memories() {
  effort_floor().clear();
  tools_need_responses().clear();
  use_responses.store(false);
}
std::size_t effort_floor_count() { return effort_floor().size(); }
std::size_t tools_need_responses_count() { return tools_need_responses().size(); }
}  // namespace detail

}  // namespace app::llm
