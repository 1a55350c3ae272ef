#pragma once
// A symbol's market state and latest pre- and post-market price, change and time, kept for two
// minutes in a cache of at most 300 symbols (evicted by first insertion). The metrics fetch stores
// them from every summary it gets; `get_prepost` asks the quote service itself when the cache has
// nothing fresh (counted as "prepost"); `prepost_fields` shapes them for payloads.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/market/foundation.hpp"

namespace app::market {

inline constexpr double _PREPOST_TTL = 120;
inline constexpr std::size_t _PREPOST_MAX = 300;
inline constexpr std::array<std::string_view, 7> _PREPOST_KEYS{
    "marketState", "preMarketPrice", "preMarketChangePercent", "preMarketTime",
    "postMarketPrice", "postMarketChangePercent", "postMarketTime"};

// Builds the seven-key record from a summary record, caches it and returns it. Takes `_lock()`.
Shared _prepost_store(const std::string& symbol, const nlohmann::ordered_json& info);
// The installed hook; the module's own function.
Shared get_prepost(const std::string& symbol);
Shared own_get_prepost(const std::string& symbol);
// {"marketState", then each side's price (converted by `original_currency`'s dollar rate, 4
// decimals), change and time}; {} without a market state.
nlohmann::ordered_json prepost_fields(const std::string& symbol,
                                      const std::optional<std::string>& original_currency = std::nullopt);

// Cache state (`_lock()` held).
std::optional<std::pair<double, Shared>> _prepost_get_locked(const std::string& symbol);
std::size_t _prepost_size_locked();
void _clear_prepost();

}  // namespace app::market
