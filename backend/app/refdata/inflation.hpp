#pragma once
// One monthly consumer-price index per display currency, and what the portfolio answers with it:
// the daily index over the portfolio's calendar with the inflation hurdle (the value the money put
// in would have today had it grown exactly with consumer prices), and the portfolio's returns net
// of inflation.
//
// A series is the snapshot shipped with the application (the bundle file data/cpi_static.json,
// read once) with the latest months from FRED laid over it, rescaled onto the snapshot's base when
// the two disagree by more than 0.5 % at their first common month. FRED is reached only through
// the macro data module's cached fetcher, which this module reaches through `MacroSeam`; until a
// macro module is installed there are no live months and every series is the snapshot's.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/divuruvav/engine.hpp"
#include "app/series/calendar.hpp"

namespace app::inflation {

using Json = nlohmann::ordered_json;
using series::Day;
using Months = std::vector<std::pair<std::string, double>>;  // ascending "YYYY-MM" -> level
using MonthMap = std::map<std::string, double>;

struct Series {
  std::string_view currency, fred, label, source, note;
};
// The consumer-price series by currency, in table order.
const std::vector<Series>& SERIES();
const Series* series_of(std::string_view currency);

inline constexpr double _REBASE_TOLERANCE = 0.005;
inline constexpr int _LIVE_YEARS = 5;

// ---- The macro data module, as this module needs it -------------------------------------------------

// FRED observation rows: (day "YYYY-MM-DD", value).
using Rows = std::vector<std::pair<std::string, Json>>;
using Parse = std::function<std::optional<Json>(const Rows& rows)>;
struct MacroSeam {
  // Registers a series id with its parser and years of history, unless the id is registered.
  std::function<void(const std::string& id, Parse parse, int years)> register_series;
  // The cached value of a series; with `block` false never waits on the network.
  std::function<std::optional<Json>(const std::string& id, bool live, bool block)> fred_rate;
};
void set_macro(MacroSeam seam);
// Start-up: registers every series' FRED id with the macro module (when one is installed).
void register_all();

// {"months": [[month, value], ...]} from the usable rows (positive finite numbers), or nothing.
std::optional<Json> _months_from_rows(const Rows& rows);

// ---- The snapshot -----------------------------------------------------------------------------------------

// The bundle file's parsed snapshot (an empty object when unreadable), read once per process.
std::shared_ptr<const Json> _static();
// Puts another snapshot in the file's place (nullptr: the file's again). For tests.
void set_snapshot(std::shared_ptr<const Json> snapshot);
Months _static_months(std::string_view fred_id);

// ---- Series ------------------------------------------------------------------------------------------------

// (months, origin): origin "live", "static" or "none" (no series for the currency).
std::pair<Months, std::string> monthly(const std::string& currency, bool live = true);
std::optional<MonthMap> splice(const MonthMap& snapshot, const MonthMap& live);
// The daily level of each day, log-linear between mid-month anchors, flat outside them.
std::vector<double> daily_index(const Months& months, std::span<const Day> days);
Json _meta_block(const std::string& currency, const Months& months, const std::string& origin);
Json unavailable(const std::string& currency);

// ---- Hurdle and real returns -------------------------------------------------------------------------------

// The hurdle over the calendar: NaN before `start_pos`, then the running sum of each day's flow in
// real units (flow / level; the seed replaces the units of the start day when not 0) times the level.
std::vector<double> hurdle_values(std::span<const double> flows, std::span<const double> cpi, std::size_t start_pos,
                                  double seed);
std::optional<double> real_rate(std::optional<double> nominal, std::optional<double> inflation);

// The answers from the engine's parts (the engine entry points below read them and call these).
Json chart_answer(const std::string& base, const Months& months, const std::string& origin,
                  const std::optional<divuruvav::Engine::TwrInputs>& in,
                  const std::optional<divuruvav::Calendar>& calendar, const std::optional<std::string>& start);
Json real_answer(const std::string& base, const Months& months, const std::string& origin, const Json& perf,
                 const std::optional<divuruvav::Engine::TwrInputs>& in,
                 const std::optional<divuruvav::Calendar>& calendar);

Json chart_payload(divuruvav::Engine& engine, const std::optional<std::string>& start = std::nullopt,
                   bool live = true);
Json real_returns(divuruvav::Engine& engine, bool live = true);

}  // namespace app::inflation
