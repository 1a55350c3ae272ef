#pragma once
// What the funds an owner holds cost: whether a holding is a fund, a fund's total expense ratio
// (TER, a fraction of the held value per year: 0.0022 is 0.22 %), the yearly cost of the fund
// sleeve and a clearly cheaper fund of the same asset class. Pure functions over the records the
// callers pass in (holding rows with "symbol" and "valueEur", per-symbol metrics records); no state,
// so any thread may call them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::fees {

using Json = nlohmann::ordered_json;

// Quote types that make a holding a fund.
inline constexpr std::string_view _FUND_TYPES[] = {"ETF", "MUTUALFUND"};
// Smallest TER difference for which a cheaper fund is proposed (0.15 percentage points).
inline constexpr double CHEAPER_MIN_DIFF = 0.0015;
// Base symbol -> TER, used when the metrics record reports none.
const std::vector<std::pair<std::string, double>>& TER_OVERRIDES();
// The TER of the base symbol's row, or null.
Json _override_ter(std::string_view base_symbol);

// True when the quote type of the listing is a fund type. `metrics` may be null.
bool is_fund(const Json& metrics, const std::string& symbol = {});
// The fund's TER (the reported one, else the table's), or null when not a fund or unknown.
Json fund_ter(const std::string& symbol, const Json& metrics);
// {"weightedTer", "annualCostEur", "fundValueEur", "unknownTerFunds"}, or null without fund value.
Json sleeve_summary(const Json& holdings, const Json& mets);
// {"held", "heldTer", "alt", "altTer", "cls", "savingEur"}, or null.
Json cheaper_line_for(const std::string& sym, const Json& metrics, const Json& value, std::string_view base_currency);
// The line with the largest saving over all holdings (the first on a tie), or null.
Json cheaper_shortlist_line(const Json& holdings, const Json& mets, std::string_view base_currency);

}  // namespace app::fees
