#include "app/llm/thinking_support.hpp"

#include <algorithm>

#include "app/llm/efforts.hpp"
#include "app/llm/probe.hpp"

namespace app::llm {

namespace {

constexpr std::array<std::string_view, 3> OPENAI_REASONING = {"o1", "o3", "o4"};
constexpr std::array<std::string_view, 6> OPENAI_VISION = {"gpt-4o", "gpt-4.1", "gpt-5", "o3", "o4", "chatgpt"};
constexpr std::array<std::string_view, 5> OPENROUTER_VISION = {"gpt-4o", "gpt-4.1", "gpt-5", "claude", "gemini"};

bool openrouter_vision(const std::string& model, const std::string& m) {
  JsonPtr list = _openrouter_models();
  if (const Json* item = _listed_model(list, model)) {
    const Json* arch = given(*item, "architecture");
    const Json empty = Json::object();
    const Json& a = arch && arch->is_object() ? *arch : empty;
    const Json* modalities = given(a, "input_modalities");
    if (modalities && modalities->is_array() && !modalities->empty())
      return std::find(modalities->begin(), modalities->end(), Json("image")) != modalities->end();
    return text_of(a, "modality").find("image") != std::string::npos;
  }
  return contains_any(m, OPENROUTER_VISION) || contains_any(m, _VISION_NAME_HINTS);
}

}  // namespace

bool _vision_support(const std::string& provider, const std::string& model) {
  const std::string m = lower(model);
  if (provider == "openai") return is_openai_model(model) || starts_with_any(m, OPENAI_VISION);
  if (provider == "anthropic") return true;
  if (provider == "open_router") return openrouter_vision(model, m);
  if (provider == "ollama" || provider == "lmstudio") return contains_any(m, _VISION_NAME_HINTS);
  return false;
}

Json _thinking_support(const std::string& provider, const std::string& model) {
  const bool vision = _vision_support(provider, model);
  const std::string m = lower(model);
  bool thinking = false, effort = false;
  if (provider == "openai") {
    thinking = effort = is_openai_model(model) || starts_with_any(m, OPENAI_REASONING);
  } else if (provider == "anthropic") {
    thinking = effort = true;
  } else if (provider == "open_router") {
    thinking = effort = contains_any(m, _OPENROUTER_THINKING_HINTS);
  } else if (provider == "ollama") {
    if (m.find("gpt-oss") != std::string::npos) {
      thinking = effort = true;
    } else {
      thinking = contains_any(m, _OLLAMA_THINKING_HINTS);
    }
  }
  Json out = Json::object();
  out["thinking"] = thinking;
  out["effort"] = effort;
  out["vision"] = vision;
  return out;
}

Json thinking_support(const std::string& provider, const std::string& model) {
  Json out = _thinking_support(provider, model);
  out["efforts"] = out["effort"].get<bool>() ? Json(_selectable_efforts(provider, model)) : Json::array();
  return out;
}

}  // namespace app::llm
