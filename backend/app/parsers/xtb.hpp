#pragma once
// XTB "Cash Operations" reports: every cash movement of the account, one row each, with no
// currency column (amounts are in the account's currency, a stored option). Share trades carry
// their quantity and price only in the comment ("OPEN BUY 5 @ 170.50"), dividends their amount per
// share and withholding taxes their rate. Rows that cannot be dated or typed are counted on the
// first record; a file whose every dated row is undatable is refused.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

// The records of a report, sorted by day (file order within a day). `currency` is the account's
// currency (blank: EUR). Throws std::invalid_argument when no record was made and a row had an
// unreadable date.
std::vector<Transaction> parse_xtb(std::string_view text, std::string_view label, std::string_view currency = "EUR");

// parse_xtb behind the common reader signature: the option "currency".
std::vector<Transaction> read_xtb(std::string_view text, std::string_view label, const ParserOptions& options);

// The kind of a row: "buy", "sell", "dividend", "wht", "interest", "interest_tax", "deposit",
// "withdrawal", "transfer", "derivative", "fee", or "" when neither its type nor its comment tells.
std::string xtb_kind(std::string_view type, std::string_view comment);

// An XTB symbol as a market symbol, and whether it names an instrument ("VOD.UK" -> "VOD.L";
// "EURUSD" and "US500.cash" are no instruments).
std::pair<std::string, bool> xtb_symbol(std::string_view symbol);

}  // namespace app::parsers
