#pragma once
// Where the portfolio's value came from: a bridge from zero to today's value through the money
// deposited and withdrawn, the income received in cash (dividends, interest and rewards), the cash
// fees, the securities transferred in and out, the income received in units, the profit or loss of
// the open and of the closed holdings, and a balancing remainder that makes the items add up
// exactly (before rounding) to the value. Beside the bridge: the money put into the holdings, the
// flows into and out of them, the fees in units and in total, and the headline returns.
//
// The work is split into a pure part over the figures it reads (the holdings summary, the
// performance summary, the components, the cash rows with their converted amounts and the
// accounts) and the engine entry point, which keeps its answer beside the engine for the current
// quotes.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/divuruvav/engine.hpp"

namespace app::divuruvav {

// A component counts as closed when its last quantity and its last value are both below these (strict).
inline constexpr double CLOSED_QTY_TOL = 1e-06;
inline constexpr double CLOSED_VALUE_TOL = 0.5;

// What the bridge reads besides the two summaries.
struct ContribInputs {
  const Components* components = nullptr;
  const std::vector<const Transaction*>* cash_rows = nullptr;  // the cash rows of every account
  // A cash row's amount in the display currency on its own day; none when it cannot be converted.
  std::function<std::optional<double>(const Transaction&)> amount;
  // The fee a row carries beside its amount (raw "feeAmt"), positive when paid, in the display
  // currency on the row's day; none when it carries none or it cannot be converted.
  std::function<std::optional<double>(const Transaction&)> carried_fee;
  const std::vector<Source>* sources = nullptr;
  const std::map<std::string, std::string>* conn_exchange = nullptr;  // labels fed by an exchange connection
};

// The 30-key answer from the holdings summary `summary`, the performance summary `perf` and the
// inputs: {"asOf", "base", "value", "securities", "cash", "deposits", "withdrawals", "netDeposits",
// "dividends", "interest", "feesCash", "feesInKind", "feesTotal", "buys", "sells", "transfersIn",
// "transfersOut", "incomeInKind", "openPl", "closedPl", "otherCash", "grossInvestedOpen",
// "netInvestedOpen", "grossInvestedAll", "twr", "twrAnnual", "irr", "years", "startDate",
// "cashHistory"}.
Json contributions_answer(const Json& summary, const Json& perf, const ContribInputs& in);

// The engine's value bridge: builds the engine when needed, then reads its published state; kept
// beside the engine until new quotes or a new build. Errors of the build or of either summary propagate.
std::shared_ptr<const Json> contributions(Engine& e);

}  // namespace app::divuruvav
