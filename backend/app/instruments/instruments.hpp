#pragma once
// Instrument resolution: turns the instrument keys of statements and connections (ISINs, broker
// tickers, "XC:" + a coin code) into the market symbols the market data core prices, and
// remembers every answer.
//
// Answers live in two process-wide memory maps (found symbols, and the start of each current
// miss) and in the shared `instruments` table, which has no owner column and survives restarts.
// A found symbol is kept for good; a miss is believed for `_MISS_TTL` seconds, a miss of the US
// listing of a key (cache key: the key followed by "@USD") for `_US_MISS_TTL`. A miss is stored
// only when the quote provider's symbol search answered: a provider outage leaves nothing behind,
// so the key is searched again at the next call.
//
// The search tries the override maps first, then the key itself as a symbol (only when it has the
// shape of a market symbol, so nothing else from an upload reaches a provider URL), a coin's
// "-USD" pair, and the provider's symbol search; every symbol it answers has recent prices.
//
// Thread-safe: the one mutex guards only the memory maps and is never held across a table access
// or a search. There is no single flight per key: threads that miss the same key each search and
// each write the row.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/series/calendar.hpp"

namespace app::instruments {

inline constexpr double _MISS_TTL = 900;
inline constexpr double _US_MISS_TTL = 604800;
inline constexpr double _US_PRICE_GAP = 0.15;

// Instrument key (or coin code) -> symbols in order of preference; the maps keep their order.
using OverrideMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
const OverrideMap& OVERRIDES();
const OverrideMap& CRYPTO_OVERRIDES();
// The symbols a map lists for `key`, or nothing when the key is not in it.
const std::vector<std::string>* override_symbols(const OverrideMap& map, std::string_view key);
// Whether the quote provider's exchange code is one of the seven US exchanges.
bool is_us_exchange(std::string_view code);

// The market symbol of an instrument key, or nothing when none is known. `currency` is the trade
// currency hint (compared upper-cased with "USD"). Database errors propagate.
std::optional<std::string> resolve(const std::string& key, const std::string& name = "",
                                   const std::string& exchange_hint = "", const std::string& currency = "");

// Instrument key -> currency hint ("" or nothing: no hint), in the caller's order.
using Hints = std::vector<std::pair<std::string, std::optional<std::string>>>;
// The symbol each key of `hints` is known by (the US listing where one applies), in the order of
// `hints`. Reads memory and the table only; never searches, never writes.
std::vector<std::pair<std::string, std::optional<std::string>>> cached_symbols(const Hints& hints);

// "USD" for a key all of whose rows trade in USD, "" for every other key; distinct non-empty keys
// in order of first sight. Rows are any records with `instrument_key` and `currency` (text or
// optional text).
using CurrencyHints = std::vector<std::pair<std::string, std::string>>;
struct HintRow {
  std::string_view instrument_key;
  std::optional<std::string_view> currency;
};
CurrencyHints currency_hints_of(const std::vector<HintRow>& rows);
template <class Rows>
CurrencyHints currency_hints(const Rows& rows) {
  std::vector<HintRow> view;
  for (const auto& r : rows) {
    HintRow h{r.instrument_key, std::nullopt};
    if constexpr (std::is_same_v<std::decay_t<decltype(r.currency)>, std::optional<std::string>>) {
      if (r.currency) h.currency = *r.currency;
    } else {
      h.currency = r.currency;
    }
    view.push_back(h);
  }
  return currency_hints_of(view);
}

// Start-up: deletes the rows of override keys that contradict the override maps and logs each;
// answers the number of rows deleted.
std::size_t purge_stale_overrides();

// ---- the parts the resolver is made of ----

// What a search found, and whether the provider's symbol searches it asked all answered.
struct Found {
  std::optional<std::string> symbol;
  bool answered = true;
};
using Compute = std::function<Found()>;

// The two-level cache around one search; a `miss_ttl` of 0 stands for `_MISS_TTL`.
std::optional<std::string> _resolve_cached(const std::string& key, const Compute& compute, double miss_ttl = 0);
bool _wants_us_listing(std::string_view key, std::string_view currency, const std::optional<std::string>& plain);
bool _is_us_listing(std::string_view symbol);
// Whether a candidate may be sent to the quote provider: it has the shape of a market symbol as it
// stands (upper case, no blanks, no placeholder prefix).
bool _sendable_symbol(std::string_view symbol);

// Search of one key (override maps, the key itself, the coin pair, the provider's search).
Found _resolve_uncached(const std::string& key, const std::string& name, const std::string& exchange_hint);
// The US listing of a US ISIN whose plain answer `foreign` is listed abroad.
Found _resolve_us_listing(const std::string& isin, const std::string& name, const std::string& foreign);
// The latest daily close of `symbol` in euros, or nothing.
std::optional<double> _eur_close(const std::string& symbol);

// Company-name matching.
std::string _clean_name(std::string_view name);
std::string _strip_legal_form(std::string_view cleaned);
std::vector<std::string> _name_words(std::string_view name);
std::vector<std::string> _name_variants(std::string_view name);
bool _names_match(const std::vector<std::string>& words, std::string_view hit_name);

// Units of `currency` per euro on `day`; throws when no rate is found. The market FX rates serve
// unless another source is set (tests set fixed rates).
using RateOn = std::function<double(const std::string& currency, series::Day day)>;
void set_rate_on(RateOn rate_on);

// Empties both memory maps (tests).
void _clear_memory();

}  // namespace app::instruments
