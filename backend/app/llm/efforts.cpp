#include "app/llm/efforts.hpp"

#include <algorithm>

#include "app/compat/json.hpp"
#include "app/llm/keys.hpp"
#include "app/llm/probe.hpp"
#include "app/llm/subsidy.hpp"
#include "app/llm/thinking_support.hpp"
#include "app/llm/windows.hpp"
#include "app/net/url.hpp"
#include "app/store/settings.hpp"

namespace app::llm {

namespace {

const std::map<std::string, EffortList, std::less<>>& OPENAI_EFFORTS_KNOWN() {
  static const std::map<std::string, EffortList, std::less<>> known = {
      {"gpt-5.6-sol", {"none", "low", "medium", "high", "xhigh", "max", "ultra"}}};
  return known;
}

const EffortList LOW_TO_HIGH = {"low", "medium", "high"};

bool qualifies(const Json& list) {
  if (!list.is_array() || list.size() < 2) return false;
  for (const auto& item : list) {
    if (!item.is_string()) return false;
    if (effort_rank(lower(item.get<std::string>())) < 0) return false;
  }
  return true;
}

const Json* walk(const Json& node) {
  if (node.is_array()) {
    if (qualifies(node)) return &node;
    for (const auto& item : node)
      if (const Json* hit = walk(item)) return hit;
  } else if (node.is_object()) {
    for (const auto& value : node)
      if (const Json* hit = walk(value)) return hit;
  }
  return nullptr;
}

Json list_json(const EffortList& l) { return Json(l); }

std::optional<EffortList> list_from(const JsonPtr& v) {
  if (!v || !v->is_array()) return std::nullopt;
  EffortList out;
  for (const auto& i : *v) out.push_back(i.get<std::string>());
  return out;
}

EffortList openrouter_levels(const std::string& model) {
  JsonPtr list = _openrouter_models();
  if (const Json* item = _listed_model(list, model))
    if (auto found = _known_efforts_from(*item)) return *found;
  return LOW_TO_HIGH;
}

}  // namespace

std::string _llm_effort(bool fast) {
  Json settings = app::store::load_settings();
  auto it = settings.find(fast ? "llmFastEffort" : "llmEffort");
  if (it != settings.end() && it->is_string()) {
    const std::string& v = it->get_ref<const std::string&>();
    for (auto e : LLM_EFFORTS)
      if (e == v) return v;
  }
  return fast ? "low" : "high";
}

bool _llm_thinking(bool fast) {
  if (fast) return false;
  Json settings = app::store::load_settings();
  auto it = settings.find("llmThinking");
  return !(it != settings.end() && it->is_boolean() && !it->get<bool>());
}

std::optional<EffortList> _known_efforts_from(const Json& data) {
  const Json* hit = walk(data);
  if (!hit) return std::nullopt;
  std::vector<bool> present(EFFORT_ORDER.size(), false);
  for (const auto& item : *hit) present[static_cast<std::size_t>(effort_rank(lower(item.get<std::string>())))] = true;
  EffortList out;
  for (std::size_t i = 0; i < EFFORT_ORDER.size(); ++i)
    if (present[i]) out.emplace_back(EFFORT_ORDER[i]);
  return out;
}

std::optional<EffortList> _openai_model_efforts(const std::string& model) {
  const std::string key = "openai-efforts:" + model;
  if (auto entry = probe_lookup(key); entry && _probe_time() - entry->stamp < OPENAI_EFFORTS_TTL)
    return list_from(entry->value);
  std::optional<std::string> credential = _openai_key();
  if (!credential || credential->empty()) credential = app::subsidy::enabled() ? app::subsidy::subsidy_key() : std::nullopt;
  std::optional<EffortList> result;
  if (credential && !credential->empty()) {
    try {
      ProviderOptions o;
      o.timeout = std::chrono::milliseconds(3000);
      o.headers.set("Authorization", "Bearer " + *credential);
      // The id is one path segment whatever it holds: "o1/../../x" must not reach another path
      // under the owner's or the operator's key.
      auto r = _provider_request("GET", app::net::build_url(openai_url(), {"v1", "models", model}), o);
      if (r.status == 200) result = _known_efforts_from(app::compat::json::loads(r.body));
    } catch (const std::exception&) {
      result = std::nullopt;
    }
  }
  probe_store(key, result ? std::make_shared<const Json>(list_json(*result)) : nullptr);
  return result;
}

EffortList _effort_levels(const std::string& provider, const std::string& model) {
  const std::string m = lower(model);
  if (provider == "openai") {
    if (!is_openai_model(model) && !starts_with_any(m, std::array<std::string_view, 3>{"o1", "o3", "o4"})) return {};
    if (auto meta = _openai_model_efforts(model); meta && !meta->empty()) return *meta;
    if (auto it = OPENAI_EFFORTS_KNOWN().find(model); it != OPENAI_EFFORTS_KNOWN().end() && !it->second.empty())
      return it->second;
    if (starts_with_any(m, std::array<std::string_view, 3>{"gpt-5.4", "gpt-5.6", "gpt-6"}))
      return {"none", "low", "medium", "high", "xhigh"};
    return {"minimal", "low", "medium", "high"};
  }
  if (provider == "anthropic") return {"low", "medium", "high", "xhigh"};
  if (provider == "open_router") {
    if (!contains_any(m, _OPENROUTER_THINKING_HINTS)) return {};
    return openrouter_levels(model);
  }
  if (provider == "ollama") {
    if (m.find("gpt-oss") == std::string::npos) return {};
    JsonPtr show = _ollama_show(model);
    if (auto found = show ? _known_efforts_from(*show) : std::nullopt) return *found;
    return LOW_TO_HIGH;
  }
  return {};
}

EffortList _selectable_efforts(const std::string& provider, const std::string& model) {
  EffortList out;
  for (auto& e : _effort_levels(provider, model))
    if (e != "none" && e != "minimal") out.push_back(std::move(e));
  return out;
}

std::string _effort_for(const std::string& provider, const std::string& model, bool fast) {
  const std::string wanted = _llm_effort(fast);
  const EffortList levels = _selectable_efforts(provider, model);
  if (levels.empty() || std::find(levels.begin(), levels.end(), wanted) != levels.end()) return wanted;
  const int w = effort_rank(wanted);
  std::string best;
  int best_distance = 1 << 20;
  for (const auto& level : levels) {
    int d = std::abs(effort_rank(level) - w);
    if (d < best_distance) {  // levels are in scale order, so the weaker wins a tie
      best_distance = d;
      best = level;
    }
  }
  return best;
}

}  // namespace app::llm
