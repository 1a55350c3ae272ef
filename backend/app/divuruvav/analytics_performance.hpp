#pragma once
// The portfolio's return over time, measured two ways: time-weighted (the chain-linked daily
// returns, blind to when money arrived) and money-weighted (the internal rate of return of the
// owner's own dated flows). The daily history carries percent with 2 decimals; the all-time
// summary carries fractions with 4 decimals. Both read the engine's published return inputs only,
// so they run beside any other reader; the work is split into a pure part over the inputs (which
// the tests feed tiny literal series) and a thin engine entry point.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/divuruvav/engine.hpp"
#include "app/divuruvav/xirr.hpp"

namespace app::divuruvav {

// A span shorter than this gets no annualised figure.
inline constexpr long ANNUALIZE_MIN_DAYS = 365;
// A young range shows no since-start money-weighted return before this share of its gross inflow arrived.
inline constexpr double IRR_MIN_INFLOW_FRAC = 0.1;
// Ranges at least this old are never thin.
inline constexpr long IRR_THIN_MAX_DAYS = 730;

// A start day as the routes hand it: "YYYY-MM-DD", optionally followed by a time of day (after "T"
// or a space) which is dropped. nullopt for a text that is no date.
std::optional<Day> parse_start_day(std::string_view text);

// {"series": [...]} from the return inputs (none: the empty series).
Json performance_history(const std::optional<Engine::TwrInputs>& in, const std::optional<std::string>& start);
// The eight-key all-time record from the return inputs (none: the empty record).
Json performance_summary(const std::optional<Engine::TwrInputs>& in);

// The engine entry points: build when needed, then read the published inputs.
Json performance_history(Engine& e, const std::optional<std::string>& start = std::nullopt);
Json performance(Engine& e);

}  // namespace app::divuruvav
