#include "app/llm/keys.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include "app/compat/text.hpp"
#include "app/core/ctx.hpp"
#include "app/core/envfile.hpp"
#include "app/llm/subsidy.hpp"
#include "app/session/record.hpp"
#include "app/store/settings.hpp"
#include "app/web/http.hpp"

namespace app::llm {

namespace {

const char* const DEPLOYMENT_FLAG_SLOT = "qv_llm_on_deployment_key";
// Outside any bound context the flag lives with the thread.
thread_local bool unbound_flag = false;

struct KeySource {
  const char* setting;
  const char* env;
};
constexpr KeySource OPENAI{"openaiApiKey", "OPENAI_API_KEY"};
constexpr KeySource ANTHROPIC{"anthropicApiKey", "ANTHROPIC_API_KEY"};
constexpr KeySource OPENROUTER{"openrouterApiKey", "OPENROUTER_API_KEY"};

std::optional<std::string> own_key(const Json& settings, const KeySource& source) {
  auto it = settings.find(source.setting);
  if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  return _env_llm_key(source.env);
}

std::optional<std::string> own_key(const KeySource& source) { return own_key(app::store::load_settings(), source); }

// Shorter texts are no provider key, and replacing them would maim ordinary words.
constexpr std::size_t MIN_SCRUBBED_KEY = 8;

void replace_all(std::string& text, const std::string& what) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 3)) text.replace(pos, what.size(), "***");
}

}  // namespace

std::string _llm_provider() {
  const char* desktop = std::getenv("QV_DESKTOP");
  const std::string fallback = desktop && *desktop ? "ollama" : "openai";
  Json settings = app::store::load_settings();
  auto it = settings.find("llmProvider");
  if (it == settings.end() || !it->is_string()) return fallback;
  const std::string& v = it->get_ref<const std::string&>();
  return !v.empty() && is_provider(v) ? v : fallback;
}

std::optional<std::string> _openai_key() { return own_key(OPENAI); }
std::optional<std::string> _anthropic_key() { return own_key(ANTHROPIC); }
std::optional<std::string> _openrouter_key() { return own_key(OPENROUTER); }

std::pair<std::string, bool> _resolve_openai_key() {
  if (auto own = _openai_key(); own && !own->empty()) return {*own, false};
  if (auto deployment = app::subsidy::subsidy_key()) {
    app::subsidy::precheck();
    return {*deployment, true};
  }
  throw app::web::HttpError(400, "No OpenAI API key configured \u2014 add one under Settings.");
}

bool answered_on_deployment_key() {
  if (!app::ctx::bound()) return unbound_flag;
  auto flag = app::ctx::current().slot<bool>(DEPLOYMENT_FLAG_SLOT);
  return flag && *flag;
}

void _set_on_deployment_key(bool value) {
  if (auto* c = app::ctx::bound()) {
    // A new cell, not a write into the shared one: contexts copied to other threads keep theirs.
    c->slots[DEPLOYMENT_FLAG_SLOT] = std::make_shared<bool>(value);
    return;
  }
  unbound_flag = value;
}

bool _env_llm_key_allowed() {
  if (app::session::owner_machine()) return true;
  const char* v = std::getenv("ALLOW_ENV_LLM_KEY");
  if (!v) return false;
  std::string s = lower(v);
  return s == "1" || s == "true" || s == "yes";
}

std::optional<std::string> _env_llm_key(const std::string& name) {
  if (!_env_llm_key_allowed()) return std::nullopt;
  if (const char* v = std::getenv(name.c_str()); v && *v) return std::string(v);
  return _dotenv_var(name);
}

std::optional<std::string> _dotenv_var(const std::string& name) {
  try {
    std::string v = app::envfile::get(name);
    if (v.empty()) return std::nullopt;
    return v;
  } catch (const app::envfile::DecodeError&) {
    return std::nullopt;
  }
}

std::optional<std::string> _masked_key(const std::optional<std::string>& key) {
  if (!key || key->empty()) return std::nullopt;
  std::u32string k = app::compat::text::to_u32(*key);
  if (k.size() <= 12) return std::string("\u2022\u2022\u2022");
  return app::compat::text::to_utf8(k.substr(0, 5)) + "\u2026" + app::compat::text::to_utf8(k.substr(k.size() - 4));
}

std::vector<std::string> _configured_keys() {
  std::vector<std::string> keys;
  try {
    Json settings = app::store::load_settings();
    for (const auto* s : {&OPENAI, &ANTHROPIC, &OPENROUTER})
      if (auto k = own_key(settings, *s)) keys.push_back(*k);
  } catch (const std::exception&) {
    // No settings to read (no database): the environment's keys are still scrubbed.
    for (const auto* s : {&OPENAI, &ANTHROPIC, &OPENROUTER})
      if (const char* v = std::getenv(s->env); v && *v) keys.emplace_back(v);
  }
  if (auto d = app::subsidy::subsidy_key()) keys.push_back(*d);
  std::erase_if(keys, [](const std::string& k) { return k.size() < MIN_SCRUBBED_KEY; });
  return keys;
}

std::string _scrub_keys(std::string text, const std::vector<std::string>& keys) {
  for (const auto& k : keys) replace_all(text, k);
  return text;
}

Json _scrub_keys(const Json& value, const std::vector<std::string>& keys) {
  if (value.is_string()) return _scrub_keys(value.get<std::string>(), keys);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(_scrub_keys(v, keys));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = _scrub_keys(it.value(), keys);
    return out;
  }
  return value;
}

}  // namespace app::llm
