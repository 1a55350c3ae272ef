#pragma once
// The monthly trade planner's two records in the settings document: the planner settings
// ("tradePlanning": company weight cap, allocation mode, target percentages of funds, crypto,
// stocks and cash) with their strict validation and its user-facing messages, and the trade plan
// ("monthlyBudget": buy and sell amounts, order counts and smallest orders).
#include "app/store/foundation.hpp"

namespace app::store {

// The planner's default planning settings (taken over from the trade planner).
const Json& DEFAULT_TRADE_PLANNING();
const Json& DEFAULT_TRADE_PLAN();

// Lenient reading of the running owner's planner settings; never raises for stored values.
Json trade_planning();
// Strict mode raises std::invalid_argument carrying the first failing check's message; lenient
// mode falls back part by part.
Json _clamped_trade_planning(const Json& raw, bool strict = false);

Json trade_plan_settings();
Json _clamped_plan(const Json& b);

}  // namespace app::store
