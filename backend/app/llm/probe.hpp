#pragma once
// Provider endpoint probes and requests. The two local model servers' base URLs (the owner's
// setting, else the operator's default), whether owner-set URLs must pass the outbound URL guard
// (hosted deployments), the one entry point every request to a provider endpoint goes through
// (`_provider_request`, `_provider_stream`), and the cached JSON probe with the process-wide probe
// cache and its freshness rule, shared by every capability probe of the gateway.
//
// The cache maps a text key (a probed URL, or a key beginning "ollama-show:", "tools-capability:"
// or "openai-efforts:") to (stamp, answer); the answer is shared and immutable, null when the probe
// failed. It is capped at `STATE_CAP` entries, the oldest stamp going first.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/llm/config.hpp"
#include "app/net/client.hpp"

namespace app::llm {

using JsonPtr = std::shared_ptr<const Json>;

struct ProbeEntry {
  double stamp = 0.0;
  JsonPtr value;  // null: no answer
};

// ---- The probe cache --------------------------------------------------------------------------

std::optional<ProbeEntry> probe_lookup(const std::string& key);
// Stores (`_probe_time()`, value) under the key, replacing the earlier entry.
void probe_store(const std::string& key, JsonPtr value);
void probe_erase(const std::string& key);
void probe_clear();
std::vector<std::string> probe_keys();
std::size_t probe_size();

// The probe clock: wall-clock seconds with fractions.
double _probe_time();

// ---- Server URLs and the guard decision -------------------------------------------------------

bool _llm_urls_guarded();
std::string _local_llm_url(const std::optional<std::string>& stored, const std::string& fallback);
std::string _ollama_url();
std::string _lmstudio_url();

// ---- Requests ---------------------------------------------------------------------------------

struct ProviderOptions {
  std::chrono::milliseconds timeout{30'000};
  std::optional<Json> json;  // sent as the body, with Content-Type application/json
  net::Headers headers;
  std::size_t max_body = 32u << 20;
  std::shared_ptr<net::CancelToken> cancel;
};

// One request to a provider endpoint. Guarded deployments send a URL of another origin than the
// operator's two local servers through the outbound URL guard (its refusal becomes
// net::Unreachable "Provider URL blocked by outbound policy"); everything else is sent directly
// and a redirect answer is returned unfollowed. Transport errors pass to the caller.
net::Response _provider_request(const std::string& method, const std::string& url, const ProviderOptions& options);
// The same, the answer read as a stream.
net::Stream _provider_stream(const std::string& method, const std::string& url, const ProviderOptions& options);

// ---- Probes -----------------------------------------------------------------------------------

double _probe_timeout(const std::string& url);
bool _probe_fresh(const std::optional<ProbeEntry>& entry, double ttl, std::optional<double> fail_ttl = std::nullopt);

struct ProbeOptions {
  std::optional<double> timeout;  // seconds; `_probe_timeout(url)` when absent
  double ttl = PROBE_TTL;
  std::optional<double> fail_ttl;
  bool cached_only = false;
};
// The JSON document the URL answers (status 200), remembered per URL; null for any failure.
JsonPtr _probe_json(const std::string& url, const ProbeOptions& options = {});

// The first entry of a model list's "data" whose "id" is exactly `model`; null when the list is
// absent, of another shape, or does not hold the model.
const Json* _listed_model(const JsonPtr& list, const std::string& model);
// OpenRouter's public model list ("/models", 8 s, kept an hour; `fail_ttl` shortens a failure's
// life; `cached_only` sends nothing).
JsonPtr _openrouter_models(bool cached_only = false, std::optional<double> fail_ttl = std::nullopt);

namespace detail {
// Tests drive the probe clock (nullptr: the wall clock again).
void set_probe_clock(std::function<double()> clock);
}  // namespace detail

}  // namespace app::llm
