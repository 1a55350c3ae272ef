#pragma once
// Risk of the whole portfolio (volatility, return-to-risk ratios, drawdowns, best and worst day,
// each chosen benchmark's beta and correlation, the trailing-year series and the currency effect)
// and of every held instrument (volatility, drawdown, beta against a world index, a 0-100 score).
// Both work on daily series of the engine's calendar and keep their answer beside the engine for
// the current quotes.
#include <memory>
#include <optional>
#include <string>

#include "app/divuruvav/analytics_prices.hpp"
#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

inline constexpr double RISK_ANN = 19.11151485361639;  // sqrt(365.25)
inline constexpr std::size_t ROLLING_WINDOW_DAYS = 365;
inline constexpr std::size_t ROLLING_MIN_DAYS = 395;
inline constexpr std::size_t ROLLING_STEP_DAYS = 7;
inline constexpr double BENCH_MIN_VOL = 1e-06;
inline constexpr std::size_t RISK_MIN_POINTS = 30;

// Trailing-year return and volatility every 7th day counted back from the last, oldest first:
// [{"date", "ret", "vol"}]; empty below ROLLING_MIN_DAYS values. `r` holds daily returns.
Json rolling_12m(const DaySeries& r);

// The risk answer from return inputs, benchmark descriptors ([{"key", "symbol", "label"}...] or
// null), a price function, the display currency and the currency effect to attach.
Json risk_answer(const std::optional<Engine::TwrInputs>& in, const Json& benchmarks, const PriceFn& prices,
                 const std::string& base, Json fx);
// The engine's risk answer, kept per descriptor list until new quotes or a new build.
std::shared_ptr<const Json> risk(Engine& e, const Json& benchmarks = Json());

// Per symbol {"volatility", "maxDrawdown", "beta", "riskScore"} from a list of held symbols.
Json holdings_risk_answer(const std::vector<std::string>& symbols, const PriceFn& prices);
std::shared_ptr<const Json> holdings_risk(Engine& e);


}  // namespace app::divuruvav
