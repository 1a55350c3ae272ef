#pragma once
// Prices of market instruments and benchmarks on the engine's daily calendar, in the owner's
// display currency: the filled unit price every comparison reads, the component price that stays
// empty before the first quote (so a blend can tell when each part starts), and the chart start
// day the analytics answers are keyed by. Nothing here caches: histories come from the market
// data caches on every call and callers keep their finished answers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

// A daily price on the engine's calendar; `since` is set for a blend: its first day with real data.
struct PriceSeries {
  DaySeries values;
  std::optional<Day> since;
};

// How the analytics obtain a price by symbol; tests hand in literal series.
using PriceFn = std::function<std::optional<PriceSeries>(const std::string& symbol)>;

// Whether a request may ask for this symbol's price: a clean market symbol (as it stands) or a
// well-formed "blend:" symbol. Checked before any fetch.
bool acceptable_price_symbol(std::string_view symbol);

// The filled unit price in the display currency, or nothing: a history that cannot be fetched, is
// empty, or whose listing currency has no exchange rates (logged; one symbol without rates must
// not sink a whole answer). A blend answers its level with `since`. The engine must be built.
std::optional<PriceSeries> price_base(Engine& e, const std::string& symbol);
// The same price left empty before the instrument's first quote; nothing when no calendar day has one.
std::optional<PriceSeries> component_price(Engine& e, const std::string& symbol);
// The public entry: placeholders ("UNPRICED:", "MANUAL:") answer nothing without building; so does
// a symbol that is neither a market symbol nor a well-formed blend.
std::optional<PriceSeries> price_series(Engine& e, const std::string& symbol);
// The start day a chart is computed under: "" for none, for a text that is no date, or for a day on
// or before the calendar's first day; else the earlier of that day and the calendar's last day.
std::string chart_start(Engine& e, const std::optional<std::string>& start);

// The price function over one engine.
PriceFn engine_prices(Engine& e);

bool is_blend(std::string_view symbol);

}  // namespace app::divuruvav
