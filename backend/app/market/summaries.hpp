#pragma once
// Three read-only summaries of a symbol's recent daily closes (the split-adjusted `close`), each
// from one history read: changes over a week, a month and four months; a thinned sparkline of the
// last months; week-by-week closes and changes. Changes are fractions (0.0523 is 5.23 %). A symbol
// without a usable history, or a read that fails, gives the empty answer, never an error.
#include <optional>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"

namespace app::market {

// {"change1w", "change1m", "change4m"}, each rounded to 4 decimals or null; {} when fewer than two
// closes.
nlohmann::ordered_json get_period_changes(const std::string& symbol);
// {"points", "min", "max", "changePct", "months"} or nothing.
std::optional<nlohmann::ordered_json> get_price_sparkline(const std::string& symbol,
                                                          int months = SPARK_MONTHS_DEFAULT, int points = 40);
// [{"week": "05 Dec", "change", "price"}, ...], oldest first; [] when nothing.
nlohmann::ordered_json get_weekly_price_changes(const std::string& symbol, int weeks = 16);

}  // namespace app::market
