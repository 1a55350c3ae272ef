#pragma once
// Past earnings of a symbol from the quote service: the days it reported, the reports with actual
// and expected EPS, the per-quarter history, and the EPS reported at each earnings date. Four
// caches of six hours each (`_PAST_EARN_TTL`), filled through `_remember_earnings`, which keeps the
// last good rows (back-dated three hours) when a fetch comes back empty. Placeholder symbols answer
// an empty list without a request or an entry.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"

namespace app::market {

inline constexpr double _PAST_EARN_TTL = 21600;
// An empty reported-EPS answer is asked again after this many seconds.
inline constexpr double _REPORTED_EPS_EMPTY_TTL = 600;

enum class EarningsCache { past, results, history, reported };

struct EarningsEntry {
  double stamp = 0;
  Shared rows;  // a list, never changed after the store
};

// Stores `rows` as the symbol's entry, except that empty rows over non-empty ones keep those,
// stamped half a lifetime ago. Takes `_lock()`; answers the stored entry.
EarningsEntry _remember_earnings(EarningsCache cache, const std::string& symbol, Shared rows);
std::optional<EarningsEntry> _earnings_get_locked(EarningsCache cache, const std::string& symbol);
// A number from a cell: numbers as they are, text parsed as a decimal, booleans as 1 and 0; null
// for anything else and for not-a-number.
std::optional<double> _num_or_none(const nlohmann::ordered_json& v);

// The installed hooks.
nlohmann::ordered_json get_past_earnings(const std::string& symbol, int days = 28);
nlohmann::ordered_json get_earnings_results(const std::string& symbol, int days = 42);
Shared get_earnings_history(const std::string& symbol);
// The module's own functions.
nlohmann::ordered_json own_get_past_earnings(const std::string& symbol, int days);
nlohmann::ordered_json own_get_earnings_results(const std::string& symbol, int days);
Shared own_get_earnings_history(const std::string& symbol);
// Not a hook.
Shared get_reported_eps(const std::string& symbol);
// The results entry (stamp, rows) whatever its age, or nothing; never fetches.
std::optional<std::pair<double, Shared>> peek_earnings_results(const std::string& symbol);

std::pair<std::size_t, double> _earn_results_revision_locked();
void _clear_earnings();

}  // namespace app::market
