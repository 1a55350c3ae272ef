#pragma once
// Context windows: how many tokens one request to a provider's model may hold. LM Studio and Ollama
// are asked about the model (model list, model description), OpenRouter's public model list gives
// its routed models' windows, Anthropic and OpenAI windows follow fixed rules on the model name.
// Network answers, failed ones included, are remembered in the probe cache. LM Studio's last
// reported window per (server, model) stands in while the server does not answer; that memory is
// capped like every process-wide map of the gateway.
#include <cstdint>
#include <optional>
#include <string>

#include "app/llm/probe.hpp"

namespace app::llm {

std::optional<std::int64_t> _context_window_for(const std::string& provider, const std::string& model,
                                                bool probe = true);
std::optional<std::int64_t> _llm_context_window();
// Ollama's description of the model ("/api/show"), or an empty object.
JsonPtr _ollama_show(const std::string& model, bool force = false);

// The integer of a number (truncated toward zero) or of a text holding a decimal integer.
std::optional<std::int64_t> _int_of(const Json& value);

namespace detail {
void forget_lmstudio_windows();
std::size_t lmstudio_window_count();
}  // namespace detail

}  // namespace app::llm
