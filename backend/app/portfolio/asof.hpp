#pragma once
// The portfolio as it stood at the close of a past day. A past day is answered on a view: the
// owner's live engine cut at that day (no second build), cached per engine revision and day, at
// most four per engine. `resolve_day` turns the requested day into a calendar day and refuses days
// that cannot be answered; `Scope` makes the engine cache hand out the view for a block of work;
// `selectable_range` tells the picker which days can be chosen and where price data is thin.
//
// `state` answers the portfolio views for a day: a past day through one process-wide memo of at
// most 24 answers (one computation per key at a time), the latest day afresh on the live engine.
//
// Every refusal is an `AsOfError`: status 400, its text the detail alone.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/divuruvav/engine.hpp"
#include "app/portfolio/engines.hpp"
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
inline constexpr std::size_t CACHE_MAX = 24;
inline constexpr double _QTY_TOL = 1e-9;
inline constexpr std::string_view SNAP_NOTE =
    "Each holding is valued at its last close on or before the chosen day, so a weekend or an exchange holiday "
    "shows the previous trading day's close; 24/7 crypto moves every day. Currencies convert at that day's ECB "
    "reference rate (the previous fixing on days without one).";

// What an as-of answer still shows as of today: {classification, names, fees, notices, notInPayload}.
const Json& CURRENT_ONLY();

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

// ---- Day summary and open accounts ---------------------------------------------------------------

// Labels of the accounts with any ledger activity up to the view's day, in the order of its sources.
std::vector<std::string> accounts_open(const Engine& src);
// The view's summary limited to the accounts open on its day and the manual assets acquired by
// then; a new map over the view's shared one, which stays unchanged.
Json day_summary(Engine& src);
// A breakdown answer without the fair values of its asset classes, marked "classification": "current".
Json strip_fair_value(const Json& b);

// ---- Answers -------------------------------------------------------------------------------------

using Answer = std::shared_ptr<const Json>;

// What an as-of answer asks of its neighbours. Each part function answers for the engine the engine
// cache hands out (the view while a past day is computed). Members left empty keep the defaults:
// the summary view without neighbours, the category map of the owner's assets, rows decorated with
// "category" ("Other" for none), performance, contributions, risk and dividends from the analytics
// memoised on the engine, no classification scheduling, and a null breakdown (no allocation module yet).
struct Neighbours {
  // The engine's summary page (on a view computed once and kept on the view).
  std::function<Json(Engine& e)> summary;
  // The owner's holding categories (holding key -> category).
  std::function<Json()> categories;
  // `s` decorated with the categories and the classification progress of `live` (none: a past day).
  std::function<Json(const Json& s, const EnginePtr& live)> decorate;
  std::function<void(const EnginePtr& e)> schedule;
  std::function<Json()> performance, contributions, breakdown, risk, dividends;
};
void set_neighbours(Neighbours n);

// The as-of answer of `day` (none or empty: the latest day, live) with `parts` (names of PARTS in
// PARTS order). A past day's answer is memoised and shared: never modify it.
Answer state(const EnginePtr& e, const std::optional<std::string>& day,
             const std::vector<std::string>& parts = {DEFAULT_PARTS.begin(), DEFAULT_PARTS.end()});
// One answer assembled on `e` (live) or on its view of `d`.
Json _compute(const EnginePtr& e, Day d, bool live, const std::vector<std::string>& parts);
// The memo operation: the stored answer of `key`, or `compute()` stored as the newest (the least
// recently used beyond CACHE_MAX evicted). One computation per key at a time; a failure stores nothing.
Answer _memoized(const Json& key, const std::function<Answer()>& compute);
// Keys that hold a lock (for checks that none is left behind).
std::size_t _memo_lock_count();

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
// `selectable_range` memoised per engine revision in the as-of memo.
Answer cached_range(const EnginePtr& e);
// Forgets every memoised answer and key lock.
void clear_cache();

}  // namespace app::asof
