#include "app/llm/config.hpp"

#include <cstdlib>
#include <mutex>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/core/logging.hpp"

namespace app::llm {

namespace {

struct ProviderRow {
  std::string_view id, label, model_key, fast_key;
};
constexpr std::array<ProviderRow, 5> PROVIDER_TABLE = {{
    {"openai", "OpenAI", "openaiModel", "openaiFastModel"},
    {"anthropic", "Anthropic", "anthropicModel", "anthropicFastModel"},
    {"open_router", "OpenRouter", "openrouterModel", "openrouterFastModel"},
    {"ollama", "Ollama", "ollamaModel", "ollamaFastModel"},
    {"lmstudio", "LM Studio", "lmstudioModel", "lmstudioFastModel"},
}};

const ProviderRow* row_of(std::string_view id) {
  for (const auto& r : PROVIDER_TABLE)
    if (r.id == id) return &r;
  return nullptr;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string setting_url(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return without_trailing_slashes(v && *v ? v : fallback);
}

std::mutex defaults_mu;
std::optional<std::string> ollama_override, lmstudio_override;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

}  // namespace

bool is_provider(std::string_view id) { return row_of(id) != nullptr; }

std::string provider_label(std::string_view id) {
  const auto* r = row_of(id);
  return std::string(r ? r->label : id);
}

std::string_view model_field(std::string_view provider) {
  const auto* r = row_of(provider);
  return r ? r->model_key : std::string_view{};
}

std::string_view fast_model_field(std::string_view provider) {
  const auto* r = row_of(provider);
  return r ? r->fast_key : std::string_view{};
}

bool is_openai_model(std::string_view model) {
  for (auto m : OPENAI_MODELS)
    if (m == model) return true;
  return false;
}

int effort_rank(std::string_view effort) {
  for (std::size_t i = 0; i < EFFORT_ORDER.size(); ++i)
    if (EFFORT_ORDER[i] == effort) return static_cast<int>(i);
  return -1;
}

std::string openai_url() { return setting_url("QV_OPENAI_BASE_URL", "https://api.openai.com"); }
std::string anthropic_url() { return setting_url("QV_ANTHROPIC_BASE_URL", "https://api.anthropic.com/v1"); }
std::string OPENROUTER_URL() { return setting_url("QV_OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1"); }

std::string OLLAMA_URL() {
  static const std::string from_env = env_or("OLLAMA_URL", "http://localhost:11434");
  std::lock_guard lk(defaults_mu);
  return ollama_override ? *ollama_override : from_env;
}

std::string LMSTUDIO_URL() {
  static const std::string from_env = env_or("LMSTUDIO_URL", "http://localhost:1234");
  std::lock_guard lk(defaults_mu);
  return lmstudio_override ? *lmstudio_override : from_env;
}

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = app::logging::get("app.llm");
  return log;
}

std::string lower(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return app::compat::text::lower(text);
  return std::string(text);
}

const Json* given(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !app::compat::text::truthy(*it)) return nullptr;
  return &*it;
}

std::string text_of(const Json& object, std::string_view key) {
  const Json* v = given(object, key);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  return json_text(*v);
}

std::string json_text(const Json& value) {
  app::compat::json::DumpOptions o;
  o.ensure_ascii = false;
  return app::compat::json::dumps(value, o);
}

namespace detail {
void set_server_defaults(std::optional<std::string> ollama, std::optional<std::string> lmstudio) {
  std::lock_guard lk(defaults_mu);
  ollama_override = std::move(ollama);
  lmstudio_override = std::move(lmstudio);
}
}  // namespace detail

}  // namespace app::llm
