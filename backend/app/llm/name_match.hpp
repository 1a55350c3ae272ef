#pragma once
// Model name matching: a loosely typed model name ("luna", "GPT 5.6 sol", "qwen3 8b") against the
// ids that may be chosen, answering one id only when the name picks out one model, or one family
// of models that differ only in numbers; nullopt when nothing or more than one model fits.
#include <optional>
#include <string>
#include <vector>

namespace app::llm {

std::optional<std::string> _resolve_model_name(const std::optional<std::string>& query,
                                               const std::vector<std::string>& available);

}  // namespace app::llm
