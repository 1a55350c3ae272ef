#pragma once
// The Bitvavo exchange's transaction-history CSV: one row per account event (buys, sells,
// deposits, withdrawals, staking rewards). Coins become "XC:" instruments, fiat moves cash
// records, a trade paid in fiat gets its cash leg, and coins spent before the export shows them
// arriving get opening records. Rows with an unfinished status, an unreadable day, no asset or
// amount, or an unknown type are counted in "importSkips"; an export none of whose typed rows
// could be booked is refused.
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/base.hpp"

namespace app::formats::bitvavo {

using parsers::Date;

// Registers the format "bitvavo".
void register_formats(Registry& into);

// Whether a header line is this export's: it names "Quote Price", "Timezone" and
// "Received / Paid Amount".
bool detect(std::string_view first_line);

std::vector<Transaction> parse_bitvavo(std::string_view text, std::string_view label = "bitvavo");

// A number cell: trimmed, a plain decimal with a point (sign and exponent allowed); anything else,
// and any value that is not finite, gives none.
std::optional<double> number(std::string_view cell);

}  // namespace app::formats::bitvavo
