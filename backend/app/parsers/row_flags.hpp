#pragma once
// What a ledger row's flags say. Every special meaning of an import record (synthetic correction,
// transfer between the owner's own accounts, income or cost paid in units, corporate action, cash
// movement) lives in its raw map; a flag counts as set when its value is truthy. The portfolio
// engine asks these predicates and never reads the flags itself.
#include <array>
#include <string_view>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

// Broker-aggregator activity types that move cash into or out of an account (exact text).
inline constexpr std::array<std::string_view, 5> ST_CASH_MOVES{
    "CONTRIBUTION", "WITHDRAWAL", "TRANSFER", "INTERNAL_CASH_TRANSFER_IN", "INTERNAL_CASH_TRANSFER_OUT"};

// Whether raw[key] is set (a raw map that is null or not a map has no flags).
bool flag_set(const Transaction& t, std::string_view key);

bool is_correction(const Transaction& t);         // "synthetic", "opening" or "closing"
bool is_in_kind_cost(const Transaction& t);       // "fee"
bool is_income(const Transaction& t);             // "reward"
bool is_internal_transfer(const Transaction& t);  // "internalTransfer"
bool is_corporate_action(const Transaction& t);   // "corporateAction"

// A corporate action, or else whatever `near_split(t.date)` answers (the market data's test for a
// split event within its fold window); near_split is not asked for a corporate action.
template <class NearSplit>
bool is_split_credit(const Transaction& t, NearSplit&& near_split) {
  return is_corporate_action(t) || static_cast<bool>(near_split(t.date));
}

// The money movement a cash row stands for: "" (none: also every cost or income paid in units),
// "correction", "internal" (a move between the owner's accounts) or "transfer".
std::string_view cash_flow_kind(const Transaction& t);

}  // namespace app::parsers
