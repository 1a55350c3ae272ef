#pragma once
// Three small questions about a market symbol: the currency its listing is quoted in, what the
// listing is called, and whether a daily history can be had for it. Answers are remembered for
// every owner: a found one for the life of the process, a miss for `_MISS_TTL` seconds. No failure
// of the provider reaches a caller: it is remembered and answered as a miss.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace app::market {

// (stamp, currency or nothing for a miss) and (stamp, metadata record, empty for a miss).
using CurrencyEntry = std::pair<double, std::optional<std::string>>;
using MetaEntry = std::pair<double, nlohmann::ordered_json>;

// Entries of the two caches, under `_lock()`.
std::optional<CurrencyEntry> _currency_cache_get_locked(const std::string& symbol);
void _currency_cache_set_locked(const std::string& symbol, CurrencyEntry entry);
std::optional<MetaEntry> _meta_cache_get_locked(const std::string& symbol);
void _meta_cache_set_locked(const std::string& symbol, MetaEntry entry);
void _clear_listing_caches();

// True when a cached answer may be served: a found value whatever its age, a miss while younger
// than `_MISS_TTL`.
bool _cached_answer(const std::optional<CurrencyEntry>& hit);
bool _cached_answer(const std::optional<MetaEntry>& hit);

// The installed hooks, looked up at the call.
std::optional<std::string> get_currency(const std::string& symbol, bool force = false);
nlohmann::ordered_json _history_meta(const std::string& symbol);

// The module's own functions behind those hooks.
std::optional<std::string> own_get_currency(const std::string& symbol, bool force);
nlohmann::ordered_json own_history_meta(const std::string& symbol);

// The listing currency, else `fallback` when not empty, else nothing.
std::optional<std::string> quote_currency(const std::string& symbol,
                                          const std::optional<std::string>& fallback = std::nullopt);
// The short name, else the long name, else nothing.
std::optional<std::string> get_shortname(const std::string& symbol);
// True when the daily history read from 30 days before today has rows.
bool validate_symbol(const std::string& symbol);

}  // namespace app::market
