#pragma once
// A symbol's next earnings dates and next ex-dividend and payment days from the quote service,
// as ISO days, cached for six hours per symbol (a failed fetch too, with what it got).
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"

namespace app::market {

inline constexpr double _CAL_TTL = 21600;

// {"earnings": [...], "exDividend": day or null, "dividendPay": day or null}.
Shared get_calendar(const std::string& symbol);
Shared own_get_calendar(const std::string& symbol);
// The cached entry whatever its age, or nothing; never fetches.
std::optional<std::pair<double, Shared>> peek_calendar(const std::string& symbol);
// The ISO day of a point in time given as epoch seconds or as text; nothing when unreadable.
std::optional<std::string> _cal_iso(const nlohmann::ordered_json& v);

// (entries, newest stamp), `_lock()` held.
std::pair<std::size_t, double> _cal_revision_locked();
void _cal_set_locked(const std::string& symbol, double stamp, Shared record);
void _clear_calendar();

}  // namespace app::market
