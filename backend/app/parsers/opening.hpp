#pragma once
// Opening balances of exchange and wallet exports. An export often starts after the account
// already held coins, so a coin's first rows can take out units the file never shows arriving.
// The last step of the crypto readers adds, for each such instrument, one synthetic row (flag
// "opening" in `raw`) that brings in the deepest shortfall on the instrument's first day, so the
// running holding never goes below zero.
#include <string_view>
#include <vector>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

// Shortfalls this close to zero are floating-point noise and get no opening row.
inline constexpr double OPENING_TOLERANCE = 1e-9;

// `txs` in date order (records of one day in the order the statement gives them); only "trade"
// rows count. Returns the opening rows (source `label`, broker `broker`, name = key without its
// "XC:" prefix) and all input rows, stably sorted by date: each opening row stands before the
// first row of its instrument, and openings of one day keep the order in which their
// instruments first went short. A "trade" row that would take its instrument's running holding
// beyond the range of finite numbers is left out, as an unreadable row would be.
std::vector<Transaction> with_opening_balances(std::vector<Transaction> txs, std::string_view label,
                                               std::string_view broker);

}  // namespace app::parsers
