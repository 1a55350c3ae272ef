#pragma once
// The owner's investing strategy (settings key "strategy"): a thesis text, a horizon in years and
// a risk level, with a ready-made preset text per risk level that stands in for the thesis until
// the owner writes one.
#include <optional>
#include <string>

#include "app/store/foundation.hpp"

namespace app::store {

const Json& STRATEGY_PRESETS();  // "low", "medium", "high" -> preset text
const Json& DEFAULT_STRATEGY();  // {text: the "medium" preset, horizonYears: 10, risk: "medium"}

// The running owner's strategy {text, horizonYears, risk} with every gap filled.
Json _active_strategy();
// True when the trimmed text is empty or exactly one of the preset texts.
bool thesis_follows_risk(const std::optional<std::string>& text);
// The preset of exactly "low", "medium" or "high", else nullopt.
std::optional<std::string> preset_text_for(const std::string& risk);

}  // namespace app::store
