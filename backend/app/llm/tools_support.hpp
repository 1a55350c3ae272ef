#pragma once
// Tool-calling support detection: whether a provider's model can call tools, and where the answer
// came from — "env" (QV_LLM_TOOLS "0" or "1" forces it), "capabilities" (the provider's server
// said), or "heuristic" (provider and model-name rules). Probing mode may ask the servers and
// stores what they answer; cache-only mode (`tools_support`, every assistant turn) never sends a
// request.
#include <optional>
#include <string>

#include "app/llm/config.hpp"

namespace app::llm {

// {"supported", "source"}; a new record on every call.
Json tools_support_detail(const std::string& provider, const std::string& model, bool probe = true);
bool tools_support(const std::string& provider, const std::string& model);
std::optional<Json> _tools_capability(const std::string& provider, const std::string& model, bool probe);
std::optional<bool> _ollama_tools_capability(const std::string& model, bool force = false);
std::optional<bool> _lmstudio_tools_capability(const std::string& model, bool force = false);
std::optional<bool> _capability_words(const Json& caps);
bool _local_tools_support(const std::string& m);
std::optional<double> _name_version(const std::string& model, const std::string& family);
void _warn_tools_override(const std::string& value);

namespace detail {
void forget_override_warnings();
}  // namespace detail

}  // namespace app::llm
