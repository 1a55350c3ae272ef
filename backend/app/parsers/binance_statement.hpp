#pragma once
// Binance account-statement exports: one row per balance change of one coin ("UTC_Time" or
// "Time", "Operation", "Coin", "Change"), with no trade records of their own. Rows that share a time
// form a group; groups of the same shape that follow each other within a minute are one order;
// the rows of one coin and one kind (trade or fee) in an order fold into one record, priced
// against the other side of the order. Fiat currencies are booked as cash, fees and income are
// flagged, and an "Asset Recovery" answered by a distribution of a clearly different amount
// starts a new generation of the coin ("#2" keys). Unreadable rows are skipped silently, and so
// are records whose folded change or price would leave the range of finite numbers; a statement
// whose rows hold data but yield no record at all is refused with ImportRefused.
#include <optional>
#include <string_view>
#include <vector>

#include "app/compat/dates.hpp"
#include "app/parsers/transaction.hpp"

namespace app::parsers {

// Whether a header line is an account statement's (it names "Operation" and "Change").
bool detect_binance_statement(std::string_view header_line);

// The first 19 characters of `time` read as "%Y-%m-%d %H:%M:%S", or else its first 17 as
// "%y-%m-%d %H:%M:%S" (a two-digit year); none when neither matches.
std::optional<compat::dates::DateTime> bn_time(std::string_view time);

// Whether an operation name marks income (reward, interest, airdrop, rebate, cashback, ...).
bool bn_is_income(std::string_view op);

// The statement's records sorted by date (within a day, the file order of their first rows),
// with opening rows for coins given up before they arrive. Throws ImportRefused when rows hold
// data and none of them yields a record; the message says what the first of them lacked.
std::vector<Transaction> parse_binance_statement(std::string_view text, std::string_view label = "binance");

std::vector<Transaction> read_binance_statement(std::string_view text, std::string_view label,
                                                const ParserOptions& options);

}  // namespace app::parsers
