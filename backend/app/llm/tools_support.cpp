#include "app/llm/tools_support.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "app/compat/text.hpp"
#include "app/llm/probe.hpp"
#include "app/llm/windows.hpp"

namespace app::llm {

namespace {

std::mutex said_mu;
std::set<std::string> override_said;

constexpr std::array<std::string_view, 6> VENDOR_PREFIXES = {"openai/", "anthropic/", "google/",
                                                             "x-ai/",   "mistralai/", "cohere/"};

Json record(bool supported, const char* source) {
  Json r = Json::object();
  r["supported"] = supported;
  r["source"] = source;
  return r;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void _warn_tools_override(const std::string& value) {
  {
    std::lock_guard lk(said_mu);
    if (!override_said.insert(value).second) return;
  }
  logger()->warn(
      "[llm] QV_LLM_TOOLS={} overrides every provider's tool-calling capability report: tools are forced {} for "
      "every provider and model on this process (toolsSource='env'). Unset it to go back to what the servers and "
      "the model families say.",
      value, value == "1" ? "ON" : "OFF");
}

std::optional<double> _name_version(const std::string& model, const std::string& family) {
  const std::string m = lower(model);
  for (std::size_t at = m.find(family); at != std::string::npos; at = m.find(family, at + 1)) {
    std::size_t i = at + family.size();
    if (i < m.size() && (m[i] == '-' || m[i] == '_' || m[i] == ' ' || m[i] == '.') && i + 1 < m.size() &&
        is_digit(m[i + 1]))
      ++i;
    if (i >= m.size() || !is_digit(m[i])) continue;
    std::size_t end = i;
    while (end < m.size() && is_digit(m[end])) ++end;
    if (end + 1 < m.size() && m[end] == '.' && is_digit(m[end + 1])) {
      ++end;
      while (end < m.size() && is_digit(m[end])) ++end;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(m.data() + i, m.data() + end, v);
    if (ec != std::errc()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool _local_tools_support(const std::string& m) {
  for (const auto& [family, minimum] : _TOOL_MIN_VERSION) {
    auto v = _name_version(m, std::string(family));
    if (v && *v >= minimum) return true;
  }
  return contains_any(m, _TOOL_NAME_HINTS);
}

std::optional<bool> _capability_words(const Json& caps) {
  if (!caps.is_array()) return std::nullopt;
  for (const auto& c : caps) {
    std::string word = lower(app::compat::text::strip(c.is_string() ? c.get<std::string>() : json_text(c)));
    for (auto w : _TOOL_CAPABILITY_WORDS)
      if (w == word) return true;
  }
  return false;
}

std::optional<bool> _ollama_tools_capability(const std::string& model, bool force) {
  JsonPtr show = _ollama_show(model, force);
  if (!show || !show->is_object()) return std::nullopt;
  auto it = show->find("capabilities");
  if (it == show->end()) return std::nullopt;
  return _capability_words(*it);
}

std::optional<bool> _lmstudio_tools_capability(const std::string& model, bool force) {
  ProbeOptions o;
  o.ttl = force ? 0.0 : 15.0;
  const Json* item = _listed_model(_probe_json(_lmstudio_url() + "/api/v0/models", o), model);
  if (!item) return std::nullopt;
  if (item->contains("capabilities"))
    if (auto words = _capability_words((*item)["capabilities"])) return words;
  std::string type;
  if (auto t = item->find("type"); t != item->end() && !t->is_null())
    type = lower(app::compat::text::strip(t->is_string() ? t->get<std::string>() : json_text(*t)));
  if (type.empty() || type == "llm" || type == "vlm") return std::nullopt;
  return false;
}

std::optional<Json> _tools_capability(const std::string& provider, const std::string& model, bool probe) {
  if (provider != "ollama" && provider != "lmstudio") return std::nullopt;
  const std::string base = provider == "ollama" ? _ollama_url() : _lmstudio_url();
  const std::string key = "tools-capability:" + provider + ":" + base + ":" + model;
  if (!probe) {
    auto entry = probe_lookup(key);
    if (_probe_fresh(entry, TOOLS_CAPABILITY_TTL, PROBE_FAIL_TTL) && entry->value) return *entry->value;
    return std::nullopt;
  }
  auto answer = provider == "ollama" ? _ollama_tools_capability(model, true) : _lmstudio_tools_capability(model, true);
  std::optional<Json> rec;
  if (answer) rec = record(*answer, "capabilities");
  probe_store(key, rec ? std::make_shared<const Json>(*rec) : nullptr);
  return rec;
}

Json tools_support_detail(const std::string& provider, const std::string& model, bool probe) {
  if (const char* v = std::getenv("QV_LLM_TOOLS"); v && (std::string_view(v) == "0" || std::string_view(v) == "1")) {
    _warn_tools_override(v);
    return record(std::string_view(v) == "1", "env");
  }
  const std::string m = lower(model);
  if (provider == "anthropic" || provider == "openai") return record(true, "heuristic");
  if (provider == "open_router") {
    JsonPtr list = _openrouter_models(!probe, probe ? std::optional<double>(PROBE_FAIL_TTL) : std::nullopt);
    if (const Json* item = _listed_model(list, model)) {
      const Json* params = given(*item, "supported_parameters");
      if (params && params->is_array())
        return record(std::find(params->begin(), params->end(), Json("tools")) != params->end(), "capabilities");
    }
    if (starts_with_any(m, VENDOR_PREFIXES)) return record(true, "heuristic");
    return record(_local_tools_support(m), "heuristic");
  }
  if (provider == "ollama" || provider == "lmstudio") {
    if (auto cap = _tools_capability(provider, model, probe)) return *cap;
    return record(_local_tools_support(m), "heuristic");
  }
  return record(false, "heuristic");
}

bool tools_support(const std::string& provider, const std::string& model) {
  return tools_support_detail(provider, model, false)["supported"].get<bool>();
}

namespace detail {
void forget_override_warnings() {
  std::lock_guard lk(said_mu);
  override_said.clear();
}
}  // namespace detail

}  // namespace app::llm
