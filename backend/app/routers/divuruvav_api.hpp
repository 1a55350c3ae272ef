#pragma once
// The HTTP face of the owner's built portfolio: the portfolio router and the handlers of its route
// families. Every handler is a plain function acting for the running owner (other modules call
// them in-process for the same answer); the routes only read parameters and serialise.
//
// Families, each in its own source file with its adder, registered in this order by `router()`:
//  - summary: build progress and the portfolio summary (divuruvav_summary.cpp);
//  - history: value history, history by holding, returns, contributions, return history, inflation and
//    real returns (divuruvav_history.cpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/routers/divuruvav_common.hpp"

namespace app::routers::divuruvav_api {

// ---- Summary and build status ------------------------------------------------------------------------

// What the summary asks of holding classification. Members left empty take the defaults: the
// categories recorded on the owner's assets overlaid by the settings map "holdingCategories", no
// sectors, no suggestions, no categorisation ever started.
struct HoldingClassification {
  // The owner's map from holding key to category.
  std::function<Json()> load;
  // The sector of a holding row (null when unknown).
  std::function<Json(const Json& row)> sector;
  // The fixed list of suggested category names.
  std::function<Json()> suggestions;
  // The engine's categorisation progress {pending, done, total}.
  std::function<Json(const EnginePtr& e)> status;
  // May start, once per engine, the background categorisation of uncategorised holdings; returns at once.
  std::function<void(const EnginePtr& e, const Json& holdings)> schedule;
};
void set_holding_classification(HoldingClassification hc);

// The holding key of a summary row in every category map: `key`, else `symbol`, else `name`.
std::string holding_key(const Json& row);

// Progress of the engine build the owner waits for. Runs on the I/O thread: never builds or waits.
Json divuruvav_build_status();
// The portfolio summary (as of a past day when `asOf` names one), completed with the owner's
// holding categories, account names and account platforms.
Json divuruvav_summary(const std::optional<std::string>& asOf = std::nullopt);
// The route's answer: the same JSON text as `divuruvav_summary`, written from the stored summary's
// text (kept per stored summary) without copying the summary.
web::Response summary_response(const std::optional<std::string>& asOf = std::nullopt);
// The engine's summary page with the per-holding risk and drawdown figures of the analytics; the
// summary a past day's view keeps (the as-of module limits it to the accounts open by that day).
Json engine_summary(Engine& e);

void add_summary_routes(web::Router& r);

// ---- History and returns -------------------------------------------------------------------------------

inline constexpr int HISTORY_TOP_MAX = 30;

Answer divuruvav_history();
// `top` is held to 1..30; the held value is the key and the argument.
Answer divuruvav_history_by_asset(std::int64_t top = 20);
Answer divuruvav_performance(const std::optional<std::string>& asOf = std::nullopt);
// The bridge from money put in to the portfolio's value.
Answer divuruvav_contributions(const std::optional<std::string>& asOf = std::nullopt);
// The return history chart from `start` (absent, unreadable or on or before the first day: from
// the first day; after the last day: the last day). Live engine only.
Answer divuruvav_performance_history(const std::optional<std::string>& start = std::nullopt);
// The consumer-price line and inflation hurdle of the display currency, from `start` as above.
Answer divuruvav_inflation(const std::optional<std::string>& start = std::nullopt);
// The returns net of inflation (as of a past day when `asOf` names one).
Answer divuruvav_real_returns(const std::optional<std::string>& asOf = std::nullopt);

void add_history_routes(web::Router& r);

// ---- The router ------------------------------------------------------------------------------------------

// Every portfolio route, in matching order, at its absolute path (mounted flat).
web::Router router();

}  // namespace app::routers::divuruvav_api
