#include "app/llm/probe.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/compat/json.hpp"
#include "app/compat/text.hpp"
#include "app/limits/identity.hpp"
#include "app/llm/bounded_map.hpp"
#include "app/security/urlguard.hpp"
#include "app/store/settings.hpp"

namespace app::llm {

namespace {

BoundedStampMap<std::string, JsonPtr>& cache() {
  static BoundedStampMap<std::string, JsonPtr> c(STATE_CAP);
  return c;
}

std::mutex clock_mu;
std::function<double()> clock_override;
std::atomic<bool> clock_overridden{false};  // spares every probe the lock while no test drives the clock

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool switch_on(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s = lower(v);
  return s == "1" || s == "true" || s == "yes";
}

// (scheme lower-cased, network location as written); both empty when the text has no "://".
std::pair<std::string, std::string> origin_of(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return {};
  std::string scheme = lower(url.substr(0, colon));
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  return {scheme, rest.substr(0, end)};
}

bool operator_origin(const std::string& url) {
  auto o = origin_of(url);
  if (o.first.empty()) return false;
  return o == origin_of(OLLAMA_URL()) || o == origin_of(LMSTUDIO_URL());
}

std::optional<std::string> setting_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole answer is bounded in total by the limit; a stream by the limit on each wait for data
// (plus the body cap), so a long answer may take as long as it keeps coming.
security::urlguard::Options guard_options(const std::string& method, const ProviderOptions& o, bool stream = false) {
  security::urlguard::Options g;
  g.method = method;
  g.headers = o.headers;
  if (o.json) {
    g.body = json_text(*o.json);
    if (!g.headers.contains("Content-Type")) g.headers.set("Content-Type", "application/json");
  }
  g.timeout = stream ? std::chrono::milliseconds(0) : o.timeout;
  g.idle_timeout = stream ? o.timeout : std::chrono::milliseconds(0);
  g.total_timeout = o.timeout;
  g.max_body = o.max_body;
  g.max_redirects = 3;
  return g;
}

net::Request direct_request(const std::string& method, const std::string& url, const ProviderOptions& o,
                            bool stream = false) {
  net::Request r;
  r.method = method;
  r.url = url;
  r.headers = o.headers;
  if (o.json) {
    r.body = json_text(*o.json);
    if (!r.headers.contains("Content-Type")) r.headers.set("Content-Type", "application/json");
  }
  r.timeout = stream ? std::chrono::milliseconds(0) : o.timeout;
  r.idle_timeout = stream ? o.timeout : std::chrono::milliseconds(0);
  r.connect_timeout = std::min(r.connect_timeout, o.timeout);
  r.max_body = o.max_body;
  r.max_redirects = 0;
  r.cancel = o.cancel;
  return r;
}

[[noreturn]] void blocked() {
  throw net::Unreachable("Provider URL blocked by outbound policy", std::current_exception(), true);
}

}  // namespace

std::optional<ProbeEntry> probe_lookup(const std::string& key) {
  auto e = cache().get(key);
  if (!e) return std::nullopt;
  return ProbeEntry{e->stamp, e->value};
}

void probe_store(const std::string& key, JsonPtr value) { cache().put(key, std::move(value), _probe_time()); }
void probe_erase(const std::string& key) { cache().erase(key); }
void probe_clear() { cache().clear(); }
std::vector<std::string> probe_keys() { return cache().keys(); }
std::size_t probe_size() { return cache().size(); }

double _probe_time() {
  if (clock_overridden.load(std::memory_order_acquire)) {
    std::lock_guard lk(clock_mu);
    if (clock_override) return clock_override();
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool _llm_urls_guarded() {
  return app::limits::identity::ephemeral() && !switch_on("ALLOW_LLM_URL_OVERRIDE");
}

std::string _local_llm_url(const std::optional<std::string>& stored, const std::string& fallback) {
  std::string s = strip_trailing_slashes(stored.value_or(""));
  if (s.empty()) return strip_trailing_slashes(fallback);
  if (!_llm_urls_guarded()) return s;
  try {
    security::urlguard::check(s);
  } catch (const security::urlguard::BlockedURL&) {
    return strip_trailing_slashes(fallback);
  }
  return s;
}

std::string _ollama_url() {
  return _local_llm_url(setting_text(store::load_settings(), "ollamaUrl"), OLLAMA_URL());
}

std::string _lmstudio_url() {
  return _local_llm_url(setting_text(store::load_settings(), "lmstudioUrl"), LMSTUDIO_URL());
}

net::Response _provider_request(const std::string& method, const std::string& url, const ProviderOptions& options) {
  if (_llm_urls_guarded() && !operator_origin(url)) {
    try {
      return security::urlguard::safe_request(guard_options(method, options), url);
    } catch (const security::urlguard::BlockedURL&) {
      blocked();
    }
  }
  return net::request(direct_request(method, url, options));
}

net::Stream _provider_stream(const std::string& method, const std::string& url, const ProviderOptions& options) {
  if (_llm_urls_guarded() && !operator_origin(url)) {
    try {
      return security::urlguard::safe_stream(guard_options(method, options, true), url);
    } catch (const security::urlguard::BlockedURL&) {
      blocked();
    }
  }
  return net::open_stream(direct_request(method, url, options, true));
}

double _probe_timeout(const std::string& url) {
  std::string host;
  try {
    host = net::parse_url(url).host;
  } catch (const std::exception&) {
    host.clear();
  }
  for (std::string_view local : {"localhost", "127.0.0.1", "::1", "host.docker.internal"})
    if (host == local) return 0.4;
  return 2.5;
}

bool _probe_fresh(const std::optional<ProbeEntry>& entry, double ttl, std::optional<double> fail_ttl) {
  if (!entry) return false;
  const double age = _probe_time() - entry->stamp;
  const bool empty = !entry->value || !app::compat::text::truthy(*entry->value);
  if (empty && fail_ttl) return age < std::min(ttl, *fail_ttl);
  return age < ttl;
}

JsonPtr _probe_json(const std::string& url, const ProbeOptions& options) {
  auto entry = probe_lookup(url);
  if (_probe_fresh(entry, options.ttl, options.fail_ttl)) return entry->value;
  if (options.cached_only) return entry ? entry->value : nullptr;
  JsonPtr value;
  try {
    ProviderOptions o;
    const double seconds = options.timeout.value_or(_probe_timeout(url));
    o.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
    o.max_body = 16u << 20;
    auto r = _provider_request("GET", url, o);
    if (r.status == 200) {
      auto parsed = app::compat::json::loads(r.body);
      if (!parsed.is_null()) value = std::make_shared<const Json>(std::move(parsed));
    }
  } catch (const std::exception&) {
    value = nullptr;
  }
  probe_store(url, value);
  return value;
}

const Json* _listed_model(const JsonPtr& list, const std::string& model) {
  if (!list || !list->is_object()) return nullptr;
  auto data = list->find("data");
  if (data == list->end() || !data->is_array()) return nullptr;
  for (const auto& item : *data)
    if (item.is_object() && item.contains("id") && item["id"] == model) return &item;
  return nullptr;
}

JsonPtr _openrouter_models(bool cached_only, std::optional<double> fail_ttl) {
  ProbeOptions o;
  o.timeout = OPENROUTER_MODELS_TIMEOUT;
  o.ttl = OPENROUTER_MODELS_TTL;
  o.fail_ttl = fail_ttl;
  o.cached_only = cached_only;
  return _probe_json(OPENROUTER_URL() + "/models", o);
}

namespace detail {
void set_probe_clock(std::function<double()> clock) {
  std::lock_guard lk(clock_mu);
  clock_override = std::move(clock);
  clock_overridden.store(static_cast<bool>(clock_override), std::memory_order_release);
}
}  // namespace detail

}  // namespace app::llm
