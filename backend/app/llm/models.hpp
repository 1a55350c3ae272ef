#pragma once
// Provider readiness and model choice: whether an AI feature can get an answer now (on the owner's
// own provider, or also on the operator's deployment key), which local server is down, the model id
// of each slot (main or fast), and the model ids the owner may choose for a provider and slot.
// Missing keys, stopped servers and empty listings are answers (false, nullopt, "", an empty list),
// never errors.
#include <optional>
#include <string>
#include <vector>

namespace app::llm {

bool _llm_ready();
bool _llm_ready_own();
std::optional<std::string> local_provider_down();
// `provider` empty: the owner's provider.
std::string _llm_model(const std::string& provider = "", bool fast = false);
std::vector<std::string> _selectable_models(const std::string& provider = "", bool fast = false);

}  // namespace app::llm
