#pragma once
// Thinking and vision support: whether a provider's model can think, whether a reasoning effort can
// be chosen for it, and whether it accepts images. Everything but OpenRouter vision follows from
// the provider and the model id alone; OpenRouter vision reads the provider's model list (shared,
// kept an hour).
#include <string>

#include "app/llm/config.hpp"

namespace app::llm {

// {"thinking", "effort", "vision"}.
Json _thinking_support(const std::string& provider, const std::string& model);
// The same with "efforts": the selectable levels when "effort" is true, else [].
Json thinking_support(const std::string& provider, const std::string& model);
bool _vision_support(const std::string& provider, const std::string& model);

}  // namespace app::llm
