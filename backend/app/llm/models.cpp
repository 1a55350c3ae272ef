#include "app/llm/models.hpp"

#include "app/llm/config.hpp"
#include "app/llm/keys.hpp"
#include "app/llm/listings.hpp"
#include "app/llm/subsidy.hpp"
#include "app/store/settings.hpp"

namespace app::llm {

namespace {

bool has(const std::optional<std::string>& key) { return key && !key->empty(); }
bool has(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }

std::string stored(const Json& settings, std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string first_or_empty(const std::optional<std::vector<std::string>>& list) {
  return has(list) ? list->front() : "";
}

std::vector<std::string> copy(const auto& list) { return std::vector<std::string>(list.begin(), list.end()); }

}  // namespace

bool _llm_ready_own() {
  const std::string p = _llm_provider();
  if (p == "openai") return has(_openai_key());
  if (p == "anthropic") return has(_anthropic_key());
  if (p == "open_router") return has(_openrouter_key());
  if (p == "ollama") return has(_ollama_models());
  if (p == "lmstudio") return has(_lmstudio_models());
  return false;
}

bool _llm_ready() {
  if (_llm_ready_own()) return true;
  return _llm_provider() == "openai" && app::subsidy::enabled();
}

std::optional<std::string> local_provider_down() {
  const std::string p = _llm_provider();
  if (p == "ollama" && !_ollama_models()) return "ollama";
  if (p == "lmstudio" && !_lmstudio_models()) return "lmstudio";
  return std::nullopt;
}

std::string _llm_model(const std::string& provider, bool fast) {
  Json settings = app::store::load_settings();
  const std::string p = provider.empty() ? _llm_provider() : provider;
  if (fast) {
    if (auto v = stored(settings, fast_model_field(p)); !v.empty()) return v;
    if (p == "openai") return std::string(DEFAULT_OPENAI_FAST_MODEL);
    if (p == "anthropic") return std::string(DEFAULT_ANTHROPIC_FAST_MODEL);
    return _llm_model(p, false);
  }
  if (auto v = stored(settings, model_field(p)); !v.empty()) return v;
  if (p == "openai") return std::string(OPENAI_MODELS.front());
  if (p == "anthropic") return std::string(ANTHROPIC_MODELS.front());
  if (p == "open_router") return std::string(DEFAULT_OPENROUTER_MODEL);
  if (p == "ollama") return first_or_empty(_ollama_models());
  if (p == "lmstudio") return first_or_empty(_lmstudio_models());
  return "";
}

std::vector<std::string> _selectable_models(const std::string& provider, bool fast) {
  const std::string p = provider.empty() ? _llm_provider() : provider;
  if (p == "openai") return fast ? copy(OPENAI_FAST_MODELS) : copy(OPENAI_MODELS);
  if (p == "anthropic") return fast ? copy(ANTHROPIC_FAST_MODELS) : copy(ANTHROPIC_MODELS);
  if (p == "ollama") return _ollama_models().value_or(std::vector<std::string>{});
  if (p == "lmstudio") return _lmstudio_models().value_or(std::vector<std::string>{});
  return {};
}

}  // namespace app::llm
