#pragma once
// Allocation and diversification of the owner's portfolio: region and size buckets of one
// instrument, the six allocation dimensions of the holdings (with fund look-through, manual
// classes, crypto and cash rules and the holdings still awaiting market metadata), the segments
// served per dimension, the diversification score with its notes and check rows, the asset-class
// mix against the owner's targets, the allocation breakdown, the value history by class, the
// diversification history and the diversification effect of a savings plan.
//
// Amounts are in the engine's display currency although their keys end in "Eur". Weights and
// shares are fractions of 1. Every answer is an ordered_json in a fixed key order; mappings keep
// the order in which their labels were first credited, and ties are decided by that order.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/custom_benchmarks/builtin.hpp"

namespace app::divuruvav {
struct Published;
}

namespace app::analytics {

using Json = nlohmann::ordered_json;

// ---- tables and thresholds ------------------------------------------------------------------

using custom_benchmarks::BENCHMARKS;

const std::set<std::string>& _EUROPE();
const std::set<std::string>& _ASIA();
// (lower-case name keyword, region); the first keyword found in a fund's name wins.
const std::vector<std::pair<std::string, std::string>>& _ETF_REGIONS();

inline constexpr double TOP_POSITION_SHARE = 0.15;
inline constexpr double SECTOR_SHARE = 0.4;
inline constexpr double REGION_SHARE = 0.7;
inline constexpr double CAP_SHARE = 0.6;
inline constexpr double CURRENCY_SHARE = 0.7;
inline constexpr double ETF_HELPS_SHARE = 0.25;
inline constexpr double FEW_POSITIONS = 3.0;
inline constexpr double CLASS_GAP_NOTE = 0.5;
inline constexpr double CLASS_GAP_BAD_PP = 10.0;
inline constexpr int _NAME_TAIL_MAX = 28;

inline constexpr int CORR_DEFAULT_SYMBOLS = 20;
inline constexpr int CORR_MAX_SYMBOLS = 40;
inline constexpr int CORR_MIN_DAYS = 60;
inline constexpr int CORR_WINDOW_DAYS = 365;
inline constexpr int STALE_SOURCE_DAYS = 30;
inline constexpr std::string_view _PRE_STATES[] = {"PRE", "PREPRE"};
inline constexpr std::string_view _POST_STATES[] = {"POST", "POSTPOST", "CLOSED"};
// Format id -> display label, read from the format registry at first use (after `register_all`).
const std::vector<std::pair<std::string, std::string>>& _SOURCE_KIND_NAMES();

// ---- neighbours not built here --------------------------------------------------------------

// Fund look-through, fair values and the sector tilt. An empty member means "none": no
// look-through and no name match, no fair value, a null tilt.
struct Neighbours {
  // Look-through record {"regions", "sectors", "caps", "source"} of a fund, or null.
  std::function<Json(const std::string& symbol, const Json& metrics, const std::string& name)> breakdown;
  std::function<Json(const std::string& symbol)> cached_breakdown;
  std::function<bool(const std::string& name)> looks_like_fund;
  std::function<Json(const Json& metrics, const std::string& symbol)> fair_value;
  std::function<Json(const Json& record, const Json& metrics)> in_listing_currency;
  std::function<Json(const Json& sectors)> tilt_vs_benchmarks;
};
void set_neighbours(Neighbours n);
Neighbours neighbours();

// ---- region and size buckets ----------------------------------------------------------------

std::string _region_of(const Json& m, const std::string& name, const std::optional<std::string>& symbol = std::nullopt);
std::string _cap_bucket(const Json& m, const std::optional<std::string>& symbol = std::nullopt);

// ---- classification -------------------------------------------------------------------------

// The eleven parts, in this order. Each mapping is a JSON object in first-credit order.
struct HoldingClassification {
  Json regions = Json::object();
  Json sectors = Json::object();
  Json caps = Json::object();
  Json types = Json::object();
  Json currencies = Json::object();
  Json classes = Json::object();
  Json cons = Json::object();  // dimension -> label -> [{"symbol", "weight"}]
  Json mets = Json::object();  // symbol -> metrics record
  Json days = Json::object();  // dimension -> label -> day change
  Json by_symbol = Json::object();  // holding id -> {"sector", "type", "class", ...}
  Json pending = Json::array();     // [{"symbol", "name", "valueEur", "missing"}]
};

// Spreads the holdings (and a positive cash amount) over the six dimensions. Outside cache-only
// mode the metrics and look-through are fetched on a pool of 8 threads owned by the call, which is
// joined before anything is classified, also when a fetch throws. `day_bases`, when given,
// receives dimension -> label -> previous-close value.
HoldingClassification _classify_holdings(const Json& holdings, double cash, bool cache_only = false,
                                         Json* day_bases = nullptr);
// "MANUAL:<id>" -> the owner-set asset class; empty on any error.
std::map<std::string, std::string> _manual_class_map();

// ---- segments, score, class mix -------------------------------------------------------------

Json _segments(const Json& bucket_values, double total, const Json* constituents = nullptr, int limit = 6,
               const Json* day_changes = nullptr, const Json* day_bases = nullptr);

double _effective_n(const std::vector<double>& weights);
Json _check(const std::string& id, const std::string& tone, const std::string& headline, const std::string& tail,
            const std::string& text, const std::string& target, const Json& extra = Json::object());
std::string _short(const std::string& name, int n = _NAME_TAIL_MAX);
Json _diversification(const Json& holdings, const Json& regions, const Json& sectors, const Json& caps,
                      const Json& currencies, const Json& types, const std::set<std::string>& fund_syms = {});

// (note or null, checks).
std::pair<Json, Json> _class_mix(const Json& classes);
Json _class_mix_note(const Json& classes);
std::set<std::string> _broad_fund_syms(const Json& mets);

// ---- answers --------------------------------------------------------------------------------

// The allocation breakdown from an engine summary's "holdings" and "cashEur".
Json breakdown_from_summary(const Json& summary);
// The same for the engine of the current request.
Json _divuruvav_breakdown_uncached();

// (type label, sector label) of one component for the value history by class.
std::pair<std::string, std::string> _history_class_of(const std::string& sym, const std::string& name, bool estimated);
Json _divuruvav_history_by_class_uncached(const std::map<std::string, std::string>& categories = {});

// {"series": [{"date", "score"}]}: the diversification score of every day of a published state,
// each holding classified once from today's metrics and look-through.
Json diversification_history_data(const divuruvav::Published& s);
// The same for the engine of the current request (built first).
Json diversification_history_data();

// Adds "divScore" to the rows of a savings-plan simulation and removes "dcaByAsset", in place;
// `history` gives an answer of diversification_history_data and `summary` the engine's summary;
// each is asked only when needed, in that order.
void dca_diversification_with(Json& res, const std::function<Json()>& history, const std::function<Json()>& summary);
// The same with the current engine's history and summary. Errors are not caught.
void _dca_diversification(Json& res);

}  // namespace app::analytics
