#pragma once
// Readers of the owner's hand-entered holdings. The per-owner store hands its manual assets and
// market positions to the engine as synthetic sources of the kinds "manual" and "market", one per
// asset group, whose text is the JSON list of that group's entries; these readers turn such a list
// into import records, so hand-entered holdings run through the same ledger, pricing and valuation
// as imported ones:
// - a manual asset is one purchase of a single unit at its value, or a cash deposit of its value
//   when its class is cash;
// - a market position is one purchase of its quantity at its price, or a deposit of that quantity
//   of the pair's base currency when its symbol is a currency-pair quote.
//
// Both are pure: text that is not a JSON list gives no record, an entry the store could not have
// written (required member missing, unreadable or not finite) is skipped, nothing is raised.
#include <string_view>
#include <vector>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

std::vector<Transaction> parse_manual_assets(std::string_view text, std::string_view label);
std::vector<Transaction> parse_market_assets(std::string_view text, std::string_view label);

}  // namespace app::parsers
