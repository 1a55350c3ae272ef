#pragma once
// Interactive Brokers Flex query CSV files: one or more tables one below the other (trades, cash
// transactions, several accounts), each under its own header line. Equity trades become trade
// records, cash rows dividend or cash records; rows passed over are counted on the first record,
// and a file whose rows cannot be dated is refused with advice on the query's date format.
//
// The date and number cell readers and the per-share pattern are shared with the activity
// statement reader, so they behave the same for both and must not be tuned for one of them.
#include <optional>
#include <string_view>
#include <vector>

#include "app/compat/regex.hpp"
#include "app/parsers/transaction.hpp"

namespace app::parsers {

// The records of a Flex file, sorted by day (file order within a day). Throws
// std::invalid_argument when no record was made and some row had no readable date.
std::vector<Transaction> parse_ibkr(std::string_view text, std::string_view label = "ibkr");

// parse_ibkr behind the common reader signature (the format takes no options).
std::vector<Transaction> read_ibkr(std::string_view text, std::string_view label, const ParserOptions& options);

// A date cell: year-first layouts only ("20240315", "20240315;142201", "2024-03-15 14:22:01",
// "2024/3/5"); whatever follows the date is ignored. None for anything else; never throws.
std::optional<Date> ibkr_date(std::optional<std::string_view> value);

// A number cell: commas are thousands separators and dropped, a point is the decimal mark.
// None for blank or unreadable text and for non-finite values ("nan", "inf", "1e999"): such a
// value must never become a quantity or a price. Never throws.
std::optional<double> ibkr_float(std::optional<std::string_view> value);

// "DIVIDEND <CCY> <amount> PER SHARE" in a description, any letter case: group 1 the currency,
// group 2 the amount per share (point decimals).
const compat::regex::Regex& ibkr_per_share_re();

}  // namespace app::parsers
