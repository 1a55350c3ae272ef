#pragma once
// The portfolio as it stood at the close of a past day. A past day is answered on a view: the
// owner's live engine cut at that day (no second build), cached per engine revision and day, at
// most four per engine. `resolve_day` turns the requested day into a calendar day and refuses days
// that cannot be answered; `Scope` makes the engine cache hand out the view for a block of work;
// `selectable_range` tells the picker which days can be chosen and where price data is thin.
//
// Every refusal is an `AsOfError`: status 400, its text the detail alone.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/divuruvav/engine.hpp"
#include "app/engines.hpp"
#include "app/web/http.hpp"

namespace app::asof {

using divuruvav::Day;
using divuruvav::Engine;
using divuruvav::Json;
using EnginePtr = std::shared_ptr<Engine>;

inline constexpr std::array<std::string_view, 6> PARTS{"summary",   "performance", "contributions",
                                                       "breakdown", "risk",        "dividends"};
inline constexpr std::array<std::string_view, 4> DEFAULT_PARTS{"summary", "performance", "contributions", "breakdown"};
inline constexpr std::string_view GRANULARITY = "1d";
inline constexpr std::size_t VIEW_CACHE_MAX = 4;
inline constexpr double _QTY_TOL = 1e-9;
inline constexpr std::string_view SNAP_NOTE =
    "Each holding is valued at its last close on or before the chosen day, so a weekend or an exchange holiday "
    "shows the previous trading day's close; 24/7 crypto moves every day. Currencies convert at that day's ECB "
    "reference rate (the previous fixing on days without one).";

class AsOfError : public web::HttpError {
 public:
  explicit AsOfError(const std::string& detail) : web::HttpError(400, detail) {}
};

// Known part names asked in a comma-separated list, in PARTS order; DEFAULT_PARTS when none is
// given. Throws AsOfError naming the unknown ones.
std::vector<std::string> parse_parts(const std::optional<std::string>& text);

// The day of the engine's earliest transaction (the calendar's second day; its only day when it
// has one). The engine must be built.
Day first_transaction_day(const Engine& e);

// ---- Views ------------------------------------------------------------------------------------------

// A new view of `e` cut at `d`; AsOfError for a day outside the calendar.
EnginePtr engine_view(const EnginePtr& e, Day d);
// The cached view of `e` for `d`, cut and cached on a miss (least recently used of 4 evicted).
EnginePtr view_for(const EnginePtr& e, Day d);
// The views cached on `e` for its current revision, least recently used first.
std::vector<std::pair<std::string, EnginePtr>> cuts_of(const EnginePtr& e);

// ---- Day resolution and scope ----------------------------------------------------------------------

struct Resolved {
  Day day;
  bool live;
};
// Builds `e` when needed. No day (or an empty one) is the calendar's last day, live.
Resolved resolve_day(const EnginePtr& e, const std::optional<std::string>& text);

// Runs a block as of a past day: while alive, the engine cache hands out that day's view in this
// context. No day, or a day answered live, changes nothing. Refusals throw from the constructor.
class Scope {
 public:
  explicit Scope(const std::optional<std::string>& day);
  std::optional<Day> day() const { return day_; }

 private:
  std::optional<Day> day_;
  std::optional<engines::Viewing> viewing_;
};

// ---- Price basis --------------------------------------------------------------------------------------

// The six price bases of a holding, weakest first.
inline constexpr std::array<std::string_view, 6> _BASIS_RANK{"none",    "back-filled", "trade-price",
                                                             "carried", "model",       "close"};
// The price basis of one holding on `d` and the day of its price, if any.
std::pair<std::string, std::optional<Day>> _basis(const divuruvav::Component& c, Day d);
// {"holdings": symbol -> {"basis", "priceDay"}, "estimatedShare"} of the engine on `d` (the live
// engine on its last day, or a view cut at `d`).
Json price_basis(const Engine& src, Day d);

// ---- Selectable range -------------------------------------------------------------------------------

// Stretches of consecutive true entries of a daily mask starting at `first`, as (first, last) days.
std::vector<std::pair<Day, Day>> _runs(Day first, const std::vector<bool>& mask);
Json selectable_range(const EnginePtr& e);
// `selectable_range` memoised per engine revision, process-wide.
Json cached_range(const EnginePtr& e);
void clear_cache();

}  // namespace app::asof
