#pragma once
// Provider choice and API keys: the owner's provider id (with the desktop or hosted default), the
// owner's own key of each cloud provider (the settings, else the environment and the root .env file
// where environment keys are allowed), the key of an OpenAI call (own key, else the operator's
// deployment key after its budget check), the per-context flag that tells later code whether the
// last answer ran on the deployment key, and the masked display form of a key. Keys are read
// only from the settings (kept encrypted by the store), the environment or .env, and never appear in
// an answer other than masked, nor in a log line, a fault record or a payload dump (`_scrub_keys`).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/llm/config.hpp"

namespace app::llm {

std::string _llm_provider();
std::optional<std::string> _openai_key();
std::optional<std::string> _anthropic_key();
std::optional<std::string> _openrouter_key();

// (key, on the deployment key). Throws web::HttpError 400 when there is none, or the budget's 402.
std::pair<std::string, bool> _resolve_openai_key();

bool answered_on_deployment_key();
// Sets the running context's flag (`qv_llm_on_deployment_key`); a fresh context reads false.
void _set_on_deployment_key(bool value);

bool _env_llm_key_allowed();
std::optional<std::string> _env_llm_key(const std::string& name);
std::optional<std::string> _dotenv_var(const std::string& name);

std::optional<std::string> _masked_key(const std::optional<std::string>& key);

// Every key the running owner has configured (settings, environment, .env, the deployment key).
std::vector<std::string> _configured_keys();
// The text (or every text inside a JSON value) with each of those keys replaced by "***".
std::string _scrub_keys(std::string text, const std::vector<std::string>& keys);
Json _scrub_keys(const Json& value, const std::vector<std::string>& keys);

}  // namespace app::llm
