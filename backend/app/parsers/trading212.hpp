#pragma once
// Trading 212 history exports: trades, dividends, splits and distributions, share transfers,
// deposits, withdrawals, interest and currency conversions, one row each, amounts in the
// account's currency. Fees are booked on the row they belong to: a EUR fee as `fee_eur`, a fee in
// another currency as `feeAmt`/`feeCcy`. The file is never refused; a trade row whose total or
// share count is written but unreadable is counted under "numbers" rather than booked at zero.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/parsers/transaction.hpp"

namespace app::parsers {

// The records of a history file, sorted by day (file order within a day).
std::vector<Transaction> parse_trading212(std::string_view text, std::string_view label = "trading212");

// parse_trading212 behind the common reader signature (the format takes no options).
std::vector<Transaction> read_trading212(std::string_view text, std::string_view label, const ParserOptions& options);

// A number cell: point decimals only, optional sign and exponent; blank or anything else gives
// none (so do non-finite values).
std::optional<double> t212_float(std::string_view value);

}  // namespace app::parsers
