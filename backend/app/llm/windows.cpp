#include "app/llm/windows.hpp"

#include <charconv>
#include <cmath>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/llm/bounded_map.hpp"
#include "app/llm/models.hpp"
#include "app/llm/keys.hpp"

namespace app::llm {

namespace {

using Pair = std::pair<std::string, std::string>;

BoundedStampMap<Pair, std::int64_t>& last_window() {
  static BoundedStampMap<Pair, std::int64_t> m(STATE_CAP);
  return m;
}

BoundedStampMap<Pair, bool>& window_said() {
  static BoundedStampMap<Pair, bool> m(STATE_CAP);
  return m;
}

// A window LM Studio reports counts only as a positive integer.
std::optional<std::int64_t> positive_int(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned() || it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v > 0) return v;
  }
  return std::nullopt;
}

std::optional<std::int64_t> lmstudio_window(const std::string& model) {
  const std::string base = _lmstudio_url();
  const Pair pair{base, model};
  JsonPtr list = _probe_json(base + "/api/v0/models");
  if (!list || !list->is_object()) {
    auto last = last_window().get(pair);
    if (!window_said().contains(pair)) {
      window_said().put(pair, true);
      std::string what = last && last->value != 0
                             ? "fitting " + model + " to the last window it reported (" + std::to_string(last->value) + ")"
                             : "no window known for " + model + " \u2014 sent unfitted";
      logger()->warn("[llm] LM Studio did not answer its model list; {}", what);
    }
    if (!last) return std::nullopt;
    return last->value;
  }
  const Json* e = _listed_model(list, model);
  if (!e) return std::nullopt;
  auto window = positive_int(*e, "loaded_context_length");
  if (!window) window = positive_int(*e, "max_context_length");
  if (window) {
    last_window().put(pair, *window);
    window_said().erase(pair);
  }
  return window;
}

std::int64_t ollama_window(const std::string& model) {
  JsonPtr show = _ollama_show(model);
  const Json* info = show ? given(*show, "model_info") : nullptr;
  if (info && info->is_object()) {
    for (auto it = info->begin(); it != info->end(); ++it) {
      const std::string& k = it.key();
      static const std::string suffix = ".context_length";
      if (k.size() < suffix.size() || k.compare(k.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      if (auto n = _int_of(it.value())) return std::min(OLLAMA_NUM_CTX, *n);
      break;
    }
  }
  return OLLAMA_NUM_CTX;
}

std::optional<std::int64_t> positive_size(const Json* v) {
  if (!v || v->is_boolean() || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
  auto n = static_cast<std::int64_t>(std::trunc(d));
  return n;
}

std::int64_t openrouter_window(const std::string& model, bool probe) {
  if (const Json* e = _listed_model(_openrouter_models(!probe), model)) {
    auto own = positive_size(e->contains("context_length") ? &(*e)["context_length"] : nullptr);
    std::optional<std::int64_t> top;
    if (const Json* tp = given(*e, "top_provider"); tp && tp->is_object())
      top = positive_size(tp->contains("context_length") ? &(*tp)["context_length"] : nullptr);
    if (own && top) return std::min(*own, *top);
    if (own) return *own;
    if (top) return *top;
  }
  return DEFAULT_CONTEXT_WINDOW;
}

}  // namespace

std::optional<std::int64_t> _int_of(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string s = app::compat::text::strip(value.get<std::string>());
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return out;
  }
  return std::nullopt;
}

std::optional<std::int64_t> _context_window_for(const std::string& provider, const std::string& model, bool probe) {
  if (model.empty()) return std::nullopt;
  if (provider == "lmstudio") return lmstudio_window(model);
  if (provider == "ollama") return ollama_window(model);
  const std::string m = lower(model);
  if (provider == "anthropic")
    return starts_with_any(m, _ANTHROPIC_ADAPTIVE) ? ANTHROPIC_LONG_CONTEXT_WINDOW : ANTHROPIC_CONTEXT_WINDOW;
  if (provider == "open_router") return openrouter_window(model, probe);
  for (const auto& [prefix, window] : OPENAI_CONTEXT_WINDOWS)
    if (m.substr(0, prefix.size()) == prefix) return std::min(window, OPENAI_SHORT_CONTEXT_LIMIT);
  return DEFAULT_CONTEXT_WINDOW;
}

std::optional<std::int64_t> _llm_context_window() {
  const std::string p = _llm_provider();
  return _context_window_for(p, _llm_model(p), true);
}

JsonPtr _ollama_show(const std::string& model, bool force) {
  const std::string base = _ollama_url();
  const std::string key = "ollama-show:" + base + ":" + model;
  if (!force) {
    auto entry = probe_lookup(key);
    if (_probe_fresh(entry, OLLAMA_SHOW_TTL)) return entry->value ? entry->value : std::make_shared<const Json>(Json::object());
  }
  JsonPtr answer;
  try {
    ProviderOptions o;
    o.timeout = std::chrono::milliseconds(3000);
    o.json = Json{{"model", model}};
    auto r = _provider_request("POST", base + "/api/show", o);
    if (r.status == 200) {
      Json parsed = app::compat::json::loads(r.body);
      if (parsed.is_object()) answer = std::make_shared<const Json>(std::move(parsed));
    }
  } catch (const std::exception&) {
    answer = nullptr;
  }
  if (!answer) answer = std::make_shared<const Json>(Json::object());
  probe_store(key, answer);
  return answer;
}

namespace detail {
void forget_lmstudio_windows() {
  last_window().clear();
  window_said().clear();
}
std::size_t lmstudio_window_count() { return last_window().size(); }
}  // namespace detail

}  // namespace app::llm
