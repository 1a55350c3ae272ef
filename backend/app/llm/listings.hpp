#pragma once
// Local model server listings. Three outcomes the callers tell apart: nullopt (the server could not
// be reached, answered another status, or sent no JSON object of the expected shape), an empty list
// (it answered and offers no usable model), or the sorted model ids. Both go through the cached
// JSON probe, so a server is asked at most once per URL every 15 seconds.
#include <optional>
#include <string>
#include <vector>

namespace app::llm {

// Ollama "/api/tags": every installed model's name.
std::optional<std::vector<std::string>> _ollama_models();
// LM Studio "/api/v0/models" (loaded chat models only), else "/v1/models" (every id).
std::optional<std::vector<std::string>> _lmstudio_models();

}  // namespace app::llm
