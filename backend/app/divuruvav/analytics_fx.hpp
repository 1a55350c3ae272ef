#pragma once
// The currency effect: the portfolio's time-weighted return over the last year (the whole history
// when shorter) split into what the holdings earned in their own currencies and what exchange-rate
// moves against the display currency added, with the currency that moved the result most.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

inline constexpr long FX_WINDOW_DAYS = 365;
inline constexpr double FX_INSIGHT_MIN_EFFECT = 0.02;

// The value in the display currency of one unit of a currency on each calendar day; none when no
// rates can be had (that currency is then left out).
using UnitValueFn = std::function<std::optional<std::vector<double>>(const std::string& ccy)>;

// {"window", "startDate", "actual", "local", "fx", "topCurrency", "topFx", "base"}, or null.
// `exposure` holds each foreign currency's daily holdings value on the calendar of `in.V`.
Json fx_answer(const std::optional<Engine::TwrInputs>& in, const std::vector<std::pair<std::string, DaySeries>>& exposure,
               const UnitValueFn& unit_value, const std::string& base);
// The engine's currency effect, kept until the next build (a null answer too).
Json fx_attribution(Engine& e);

}  // namespace app::divuruvav
