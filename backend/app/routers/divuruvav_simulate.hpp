#pragma once
// The two simulations of the portfolio page, both computed afresh on every call and storing
// nothing of the owner's: the what-if of buying or selling market symbols today (one trade, or up
// to 25 applied together: every sell first, then every buy, a buy spending the cash at hand before
// new money) and the savings plan (regular purchases and withdrawals projected forward from the
// owner's portfolio, compared with chosen benchmarks).
//
// Client symbols reach the market-data road only when they are market symbols; amounts, goals and
// months that are not finite numbers are refused (what-if) or dropped (savings plan, whose loosely
// typed body is cleaned rather than refused). Both are heavy and run on the bounded compute pool.
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/routers/divuruvav_common.hpp"

namespace app::routers::divuruvav_api {
inline constexpr double DCA_DEFAULT_LOOKBACK_MONTHS = 60.0;
inline constexpr double DCA_DEFAULT_HORIZON_MONTHS = 24.0;

// The analyses the simulations hand their results to. Start-up installs the allocation analytics;
// until then the what-if snapshot carries the totals and weights with `diversification` and
// `metrics` null, and the savings plan answers without diversification scores.
struct SimulationNeighbours {
  // The figures of a portfolio of these holding rows and cash (writes `weight` into the kept rows);
  // `focus` is a symbol text or a list of symbols.
  std::function<Json(std::vector<Json>& holdings, double cash, const Json& focus)> whatif_snapshot;
  // Adds `divScore` to the plan's series rows and removes `dcaByAsset`, in place; may throw.
  std::function<void(Json& record)> dca_diversification;
};
void set_simulation_neighbours(SimulationNeighbours n);

// The snapshot without classification: rows above 0.005 kept and weighted, totals and focus weights.
Json _whatif_snapshot_basic(std::vector<Json>& holdings, double cash, const Json& focus);

// {symbol, action, m, priceUsd, amountEur} of one valid trade; HttpError for a malformed trade,
// _LeftOut for one that cannot be priced.
Json _whatif_leg(const Json& trade, double usd_per_base);
// {trades, leftOut, newMoneyEur, before, after}.
Json _whatif_apply(const Json& trades, bool single);
Json divuruvav_whatif(const Json& trade);

Json divuruvav_dca(const Json& body);

void add_dca_routes(web::Router& r);
void add_whatif_routes(web::Router& r);

}  // namespace app::routers::divuruvav_api
