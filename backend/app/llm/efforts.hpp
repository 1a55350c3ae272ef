#pragma once
// Reasoning effort levels: the owner's effort for each slot and the thinking switch of the main
// slot, the levels a provider's model accepts (built-in tables, the provider's model metadata, the
// local server's model description) and the nearest accepted level to the wanted one (ties go to
// the weaker level).
#include <optional>
#include <string>
#include <vector>

#include "app/llm/config.hpp"

namespace app::llm {

using EffortList = std::vector<std::string>;

std::string _llm_effort(bool fast = false);
bool _llm_thinking(bool fast = false);
EffortList _effort_levels(const std::string& provider, const std::string& model);
EffortList _selectable_efforts(const std::string& provider, const std::string& model);
std::string _effort_for(const std::string& provider, const std::string& model, bool fast = false);
// The levels the OpenAI model endpoint names for the model (remembered an hour, a miss too).
std::optional<EffortList> _openai_model_efforts(const std::string& model);
// The first effort list anywhere in a JSON document, lower-cased, without repeats, in scale order.
std::optional<EffortList> _known_efforts_from(const Json& data);

}  // namespace app::llm
